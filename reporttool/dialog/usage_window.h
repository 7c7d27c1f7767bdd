#pragma once
// Pellory's Usage window: who was signed in when, for the log and the period of the report
// dialog. It shows the concurrency chart (a step line of the signed-in clients over the
// period), the daily peaks, who is signed in now and the per-client table, and saves the
// whole analysis as an HTML page ("Save as HTML").
//
// The analysis and the saving run on a worker thread of the window, with their own read-only
// connection to the log; meanwhile a progress bar shows how far the reading has come, the
// window stays responsive, and closing it stops the work. One piece of work runs at a time.
//
// Object names, for tests: titleLabel, progressBar, statusLabel, chartView (its chart holds one
// QLineSeries "Signed-in clients"), usageTabs with the tables peaksTable, signedInTable and
// clientsTable, saveHtmlButton, closeButton.
//
// GUI thread only.

#include <QDialog>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "reporttool/core/usage_analysis.h"
#include "reporttool/dialog/user_prompts.h"

class QChartView;
class QLabel;
class QLineSeries;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace pellory {

class CUsageWnd : public QDialog {
    Q_OBJECT

public:
    // `log_path` and the period as the report dialog holds them. `prompts` answers the save box
    // and the messages; it is borrowed and must outlive the window. `options` may fix "now" and
    // the moment of the signed-in list (its callbacks are not used).
    CUsageWnd(std::string log_path, PickerValue start, PickerValue finish, UserPrompts& prompts,
              UsageOptions options = {}, QWidget* parent = nullptr);
    // Stops the work in progress and waits for the worker.
    ~CUsageWnd() override;

    // Starts the analysis; the window fills in when it is done.
    void OnAnalyse();
    // Asks for a file and writes the HTML page of the same analysis to it.
    void OnSaveAsHtml();

    // True from the start of a piece of work until it has reported back.
    bool Busy() const { return worker_.joinable(); }

signals:
    // The analysis has been shown (also after a failure, which the status label explains).
    void AnalysisShown();

private:
    // Runs `work` on the worker; `work` gets a progress callback that returns false when the
    // window wants the work to stop. `done` runs on the GUI thread with the error text (empty
    // on success) unless the window is closing.
    void RunInBackground(std::function<void(const std::function<bool(double)>&)> work,
                         std::function<void(const QString& error)> done);
    void JoinWorker();
    void ShowReport(const UsageReport& report);
    void SetProgress(double share);

    std::string log_path_;
    PickerValue start_;
    PickerValue finish_;
    UserPrompts& prompts_;
    UsageOptions options_;

    QLabel* title_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
    QChartView* chart_view_ = nullptr;
    QLineSeries* series_ = nullptr;
    QTableWidget* peaks_ = nullptr;
    QTableWidget* signed_in_ = nullptr;
    QTableWidget* clients_ = nullptr;
    QPushButton* save_html_ = nullptr;

    std::thread worker_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> shown_permille_{-1};
};

}  // namespace pellory
