#include "reporttool/dialog/usage_job.h"

#include <memory>

#include "reporttool/core/local_clock.h"
#include "reporttool/core/usage_analysis.h"
#include "reporttool/core/usage_html.h"
#include "reporttool/dialog/widen_text.h"

namespace pellory {

CUsageJob::CUsageJob(ReportSource source, PickerValue start, PickerValue finish,
                     UsageOptions options, QObject* parent)
    : QObject(parent),
      source_(std::move(source)),
      start_(start),
      finish_(finish),
      options_(std::move(options)) {
    if (!options_.now) options_.now = LocalTimeNow();
    options_.on_session = nullptr;
    options_.progress = nullptr;
}

CUsageJob::~CUsageJob() {
    stopping_ = true;
    if (worker_.joinable()) worker_.join();
}

bool CUsageJob::Analyse() {
    auto result = std::make_shared<UsageReport>();
    return Run(
        [this, result](const std::function<bool(double)>& progress) {
            UsageOptions options = options_;
            options.progress = progress;
            const std::unique_ptr<LogSource> source = source_.open();
            *result = AnalyseUsage(*source, start_, finish_, options);
        },
        [this, result] { emit Analysed(*result); });
}

bool CUsageJob::SaveHtml(const std::filesystem::path& target) {
    return Run(
        [this, target](const std::function<bool(double)>& progress) {
            UsageOptions options = options_;
            options.progress = progress;
            const std::unique_ptr<LogSource> source = source_.open();
            WriteUsageHtml(*source, start_, finish_, options, source_.name(), target);
        },
        [this] { emit Saved(); });
}

bool CUsageJob::Run(std::function<void(const std::function<bool(double)>&)> work,
                    std::function<void()> done) {
    if (Busy()) return false;  // until the last piece of work has reported back
    stopping_ = false;
    shown_permille_ = -1;
    emit Started();
    worker_ = std::thread([this, work = std::move(work), done = std::move(done)]() {
        const auto progress = [this](double share) {
            const int permille = static_cast<int>(share * 1000);
            if (shown_permille_.exchange(permille) != permille) {
                QMetaObject::invokeMethod(
                    this, [this, share] { emit Progress(share); }, Qt::QueuedConnection);
            }
            return !stopping_;
        };
        QString error;
        try {
            work(progress);
        } catch (const std::exception& failure) {
            error = WidenText(failure.what());
        }
        // Back on the GUI thread; dropped by Qt if the job is gone by then.
        QMetaObject::invokeMethod(
            this,
            [this, done, error] {
                worker_.join();
                if (stopping_) return;
                if (error.isEmpty()) {
                    done();
                } else {
                    emit Failed(error);
                }
            },
            Qt::QueuedConnection);
    });
    return true;
}

}  // namespace pellory
