#pragma once
// The Usage window's work on the log: the analysis of the period, and saving it as an HTML
// page. Each runs on a worker thread of the job with its own read-only connection to the log,
// one at a time, so that the window stays responsive; the job reports progress and the end on
// the GUI thread through its signals. Deleting the job stops the work in progress and waits
// for the worker; nothing is reported afterwards.
//
// GUI thread only (the signals are emitted there).

#include <QObject>
#include <QString>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "reporttool/core/period_dates.h"
#include "reporttool/core/report_source.h"
#include "reporttool/core/usage_report.h"

namespace pellory {

class CUsageJob : public QObject {
    Q_OBJECT

public:
    // The source and the period as the report dialog holds them (a path is a Log.db's); each
    // piece of work opens the source anew on the worker. `options` may fix "now" and the
    // moment of the signed-in list (its callbacks are not used); without a "now" the job takes
    // the time of its construction, so that a page it saves shows what its analysis showed.
    CUsageJob(ReportSource source, PickerValue start, PickerValue finish, UsageOptions options,
              QObject* parent = nullptr);
    ~CUsageJob() override;

    // The source as the window's title names it (ReportSource::name, no password).
    std::string LogPath() const { return source_.name(); }
    SourceKind Kind() const { return source_.kind; }
    const UsageOptions& Options() const { return options_; }

    // Starts the analysis; Analysed or Failed follows. False (and nothing starts) while a piece
    // of work is in progress.
    bool Analyse();
    // Starts writing the HTML page of the analysis to `target`; Saved or Failed follows. False
    // while a piece of work is in progress.
    bool SaveHtml(const std::filesystem::path& target);

    // True from the start of a piece of work until it has reported back.
    bool Busy() const { return worker_.joinable(); }

signals:
    void Started();
    // The share of the log read so far, 0 to 1.
    void Progress(double share);
    void Analysed(const pellory::UsageReport& report);
    void Saved();
    // The work failed; `error` says why.
    void Failed(const QString& error);

private:
    // Runs `work` on the worker with a progress callback that returns false once the job is
    // being deleted; `done` then runs on the GUI thread unless it is.
    bool Run(std::function<void(const std::function<bool(double)>&)> work,
             std::function<void()> done);

    const ReportSource source_;
    const PickerValue start_;
    const PickerValue finish_;
    UsageOptions options_;

    std::thread worker_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> shown_permille_{-1};
};

}  // namespace pellory
