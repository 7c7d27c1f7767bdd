#pragma once
// Pellory's Usage window: who was signed in when, for the log and the period of the report
// dialog. It shows the concurrency chart (a step line of the signed-in clients over the
// period), the daily peaks, who is signed in now and the per-client table, and saves the
// whole analysis as an HTML page ("Save as HTML").
//
// The analysis and the saving are the window's usage job (usage_job.h), which runs them apart
// from the GUI thread; meanwhile a progress bar shows how far the reading has come, the window
// stays responsive, and closing it stops the work. The tables show the columns of
// usage_columns.h. The chart's count axis has its ticks on whole numbers, its time axis on
// whole hours (a period of one day) or whole days, and ends at the end of the period.
//
// Object names, for tests: titleLabel, progressBar, statusLabel, chartView (its chart holds one
// QLineSeries "Signed-in clients", x in milliseconds since 1970 of the local time, on a
// QCategoryAxis whose labels mark the ticks, and y on a QValueAxis), usageTabs with the tables
// peaksTable, signedInTable and clientsTable, saveHtmlButton, closeButton.
//
// GUI thread only.

#include <QDialog>
#include <memory>
#include <string>

#include "reporttool/core/period_dates.h"
#include "reporttool/core/usage_report.h"
#include "reporttool/dialog/usage_job.h"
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
    // The source (a path is a Log.db's) and the period as the report dialog holds them.
    // `prompts` answers the save box
    // and the messages; it is borrowed and must outlive the window. `options` may fix "now" and
    // the moment of the signed-in list (its callbacks are not used).
    CUsageWnd(ReportSource source, PickerValue start, PickerValue finish, UserPrompts& prompts,
              UsageOptions options = {}, QWidget* parent = nullptr);
    // Stops the work in progress and waits for it.
    ~CUsageWnd() override;

    // Starts the analysis; the window fills in when it is done.
    void OnAnalyse();
    // Asks for a file and writes the HTML page of the same analysis to it.
    void OnSaveAsHtml();

    // True from the start of a piece of work until it has reported back.
    bool Busy() const;

signals:
    // The analysis has been shown (also after a failure, which the status label explains).
    void AnalysisShown();

private:
    void ShowReport(const UsageReport& report);
    void ShowChart(const UsageReport& report);
    void WorkStarted();
    void WorkEnded();

    UserPrompts& prompts_;
    std::unique_ptr<CUsageJob> job_;
    bool saving_ = false;  // the job's work in progress is saving the page

    QLabel* title_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
    QChartView* chart_view_ = nullptr;
    QLineSeries* series_ = nullptr;
    QTableWidget* peaks_ = nullptr;
    QTableWidget* signed_in_ = nullptr;
    QTableWidget* clients_ = nullptr;
    QTableWidget* nodes_ = nullptr;  // a site's only
    QPushButton* save_html_ = nullptr;
    QString saving_to_;
};

}  // namespace pellory
