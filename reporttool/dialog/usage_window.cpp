#include "reporttool/dialog/usage_window.h"

#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineSeries>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QValueAxis>
#include <memory>

#include "reporttool/core/usage_html.h"
#include "reporttool/dialog/dialog_resources.h"
#include "reporttool/dialog/widen_text.h"

namespace pellory {

namespace {

QDateTime ChartTime(const LogTime& time) {
    return QDateTime(QDate(time.year, time.month, time.day),
                     QTime(time.hour, time.minute, time.second));
}

QString DayText(const LogTime& time) {
    return QString::fromStdString(DisplayDate(PickerValue{time.year, time.month, time.day}));
}

QTableWidget* MakeTable(const QString& name, const QStringList& labels) {
    auto* table = new QTableWidget(0, static_cast<int>(labels.size()));
    table->setObjectName(name);
    table->setHorizontalHeaderLabels(labels);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setStretchLastSection(true);
    return table;
}

// Appends a row of cells: text as it is, numbers right-aligned.
class TableRow {
public:
    explicit TableRow(QTableWidget* table) : table_(table), row_(table->rowCount()) {
        table_->insertRow(row_);
    }
    TableRow& text(const QString& value) {
        table_->setItem(row_, column_++, new QTableWidgetItem(value));
        return *this;
    }
    TableRow& stored(std::string_view value) { return text(WidenText(value)); }
    TableRow& number(std::int64_t value) {
        auto* item = new QTableWidgetItem(QString::number(value));
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        table_->setItem(row_, column_++, item);
        return *this;
    }

private:
    QTableWidget* table_;
    int row_;
    int column_ = 0;
};

QString Duration(std::int64_t seconds) {
    return QString::fromStdString(DurationText(seconds));
}

}  // namespace

CUsageWnd::CUsageWnd(std::string log_path, PickerValue start, PickerValue finish,
                     UserPrompts& prompts, UsageOptions options, QWidget* parent)
    : QDialog(parent),
      log_path_(std::move(log_path)),
      start_(start),
      finish_(finish),
      prompts_(prompts),
      options_(std::move(options)) {
    // One "now" for the window, so that the page it saves shows what it shows.
    if (!options_.now) options_.now = LocalTimeNow();
    options_.on_session = nullptr;
    options_.progress = nullptr;

    setWindowTitle(QStringLiteral("Usage"));
    setWindowIcon(ProgramIcon());
    setModal(false);
    resize(900, 640);

    title_ = new QLabel(QStringLiteral("Usage of %1 from %2 to %3")
                            .arg(WidenText(log_path_), QString::fromStdString(DisplayDate(start_)),
                                 QString::fromStdString(DisplayDate(finish_))));
    title_->setObjectName(QStringLiteral("titleLabel"));
    title_->setWordWrap(true);
    progress_ = new QProgressBar;
    progress_->setObjectName(QStringLiteral("progressBar"));
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    status_ = new QLabel;
    status_->setObjectName(QStringLiteral("statusLabel"));
    status_->setWordWrap(true);

    series_ = new QLineSeries;
    series_->setName(QStringLiteral("Signed-in clients"));
    auto* chart = new QChart;
    chart->addSeries(series_);
    chart->legend()->hide();
    auto* time_axis = new QDateTimeAxis;
    auto* count_axis = new QValueAxis;
    count_axis->setLabelFormat(QStringLiteral("%d"));
    chart->addAxis(time_axis, Qt::AlignBottom);
    chart->addAxis(count_axis, Qt::AlignLeft);
    series_->attachAxis(time_axis);
    series_->attachAxis(count_axis);
    chart_view_ = new QChartView(chart);
    chart_view_->setObjectName(QStringLiteral("chartView"));
    chart_view_->setRenderHint(QPainter::Antialiasing);
    chart_view_->setMinimumHeight(240);

    peaks_ =
        MakeTable(QStringLiteral("peaksTable"),
                  {QStringLiteral("Date"), QStringLiteral("Peak"), QStringLiteral("Reached at"),
                   QStringLiteral("Sign-ins"), QStringLiteral("Refused sign-ins"),
                   QStringLiteral("Unknown commands"), QStringLiteral("Failed handshakes")});
    signed_in_ = MakeTable(QStringLiteral("signedInTable"),
                           {QStringLiteral("Address"), QStringLiteral("Name"),
                            QStringLiteral("Signed in"), QStringLiteral("For")});
    clients_ = MakeTable(QStringLiteral("clientsTable"),
                         {QStringLiteral("Address"), QStringLiteral("Name"),
                          QStringLiteral("Sessions"), QStringLiteral("Signed-in time"),
                          QStringLiteral("Longest session"), QStringLiteral("Refused sign-ins"),
                          QStringLiteral("Keep-alive drops"), QStringLiteral("Network drops"),
                          QStringLiteral("Unknown commands"), QStringLiteral("Failed handshakes")});
    auto* tabs = new QTabWidget;
    tabs->setObjectName(QStringLiteral("usageTabs"));
    tabs->addTab(peaks_, QStringLiteral("Daily peaks"));
    tabs->addTab(
        signed_in_,
        options_.at
            ? QStringLiteral("Signed in at %1").arg(QString::fromStdString(options_.at->text()))
            : QStringLiteral("Signed in now"));
    tabs->addTab(clients_, QStringLiteral("Clients"));

    save_html_ = new QPushButton(QStringLiteral("Save as HTML"));
    save_html_->setObjectName(QStringLiteral("saveHtmlButton"));
    auto* close = new QPushButton(QStringLiteral("Close"));
    close->setObjectName(QStringLiteral("closeButton"));
    connect(save_html_, &QPushButton::clicked, this, &CUsageWnd::OnSaveAsHtml);
    connect(close, &QPushButton::clicked, this, &QDialog::close);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(status_, 1);
    buttons->addWidget(save_html_);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title_);
    layout->addWidget(progress_);
    layout->addWidget(chart_view_, 3);
    layout->addWidget(tabs, 2);
    layout->addLayout(buttons);
    progress_->hide();
}

CUsageWnd::~CUsageWnd() {
    stopping_ = true;
    JoinWorker();
}

void CUsageWnd::JoinWorker() {
    if (worker_.joinable()) worker_.join();
}

void CUsageWnd::SetProgress(double share) {
    progress_->setValue(static_cast<int>(share * 1000));
}

void CUsageWnd::RunInBackground(std::function<void(const std::function<bool(double)>&)> work,
                                std::function<void(const QString&)> done) {
    if (Busy()) return;  // until the last piece of work has reported back
    stopping_ = false;
    shown_permille_ = -1;
    progress_->setValue(0);
    progress_->show();
    save_html_->setEnabled(false);
    worker_ = std::thread([this, work = std::move(work), done = std::move(done)]() {
        const auto progress = [this](double share) {
            const int permille = static_cast<int>(share * 1000);
            if (shown_permille_.exchange(permille) != permille) {
                QMetaObject::invokeMethod(
                    this, [this, share] { SetProgress(share); }, Qt::QueuedConnection);
            }
            return !stopping_;
        };
        QString error;
        try {
            work(progress);
        } catch (const std::exception& failure) {
            error = WidenText(failure.what());
        }
        // Back on the GUI thread; dropped by Qt if the window is gone by then.
        QMetaObject::invokeMethod(
            this,
            [this, done, error] {
                JoinWorker();
                progress_->hide();
                save_html_->setEnabled(true);
                if (!stopping_) done(error);
            },
            Qt::QueuedConnection);
    });
}

void CUsageWnd::OnAnalyse() {
    auto result = std::make_shared<UsageReport>();
    status_->setText(QStringLiteral("Reading the log..."));
    RunInBackground(
        [this, result](const std::function<bool(double)>& progress) {
            UsageOptions options = options_;
            options.progress = progress;
            SQLite::Database database = OpenLogReadOnly(log_path_);
            *result = AnalyseUsage(database, start_, finish_, options);
        },
        [this, result](const QString& error) {
            if (error.isEmpty()) {
                ShowReport(*result);
            } else {
                status_->setText(QStringLiteral("The log cannot be analysed: %1").arg(error));
            }
            emit AnalysisShown();
        });
}

void CUsageWnd::OnSaveAsHtml() {
    const std::optional<QString> chosen =
        prompts_.AskSaveFile(this, QStringLiteral("HTML (*.html)"), QStringLiteral("html"));
    if (!chosen) return;
    const std::filesystem::path target = chosen->toStdString();
    status_->setText(QStringLiteral("Saving %1...").arg(*chosen));
    RunInBackground(
        [this, target](const std::function<bool(double)>& progress) {
            UsageOptions options = options_;
            options.progress = progress;
            SQLite::Database database = OpenLogReadOnly(log_path_);
            WriteUsageHtml(database, start_, finish_, options, log_path_, target);
        },
        [this, chosen](const QString& error) {
            if (error.isEmpty()) {
                status_->setText(QStringLiteral("Saved as %1.").arg(*chosen));
            } else {
                status_->setText(QString());
                prompts_.ShowMessage(
                    this, QStringLiteral("The usage report could not be saved: %1").arg(error),
                    QMessageBox::Critical);
            }
        });
}

void CUsageWnd::ShowReport(const UsageReport& report) {
    // The chart: a step line through the points.
    QList<QPointF> steps;
    int most = 1;
    for (std::size_t i = 0; i < report.concurrency.size(); ++i) {
        const ConcurrencyPoint& point = report.concurrency[i];
        const auto x = static_cast<qreal>(ChartTime(point.time).toMSecsSinceEpoch());
        if (i > 0) steps.append(QPointF(x, report.concurrency[i - 1].clients));
        steps.append(QPointF(x, point.clients));
        most = std::max(most, point.clients);
    }
    series_->replace(steps);
    auto* time_axis = qobject_cast<QDateTimeAxis*>(series_->attachedAxes().value(0));
    auto* count_axis = qobject_cast<QValueAxis*>(series_->attachedAxes().value(1));
    // To the midnight after the last day, so that the ticks fall on round hours.
    time_axis->setRange(ChartTime(report.period_start), ChartTime(report.period_end).addSecs(1));
    time_axis->setFormat(report.days.size() > 1 ? QStringLiteral("d.M. hh:mm")
                                                : QStringLiteral("hh:mm"));
    count_axis->setRange(0, most);
    count_axis->setTickCount(std::min(most, 10) + 1);

    peaks_->setRowCount(0);
    for (const DayUsage& day : report.days) {
        TableRow row(peaks_);
        row.text(DayText(day.date));
        if (day.peak >= 0) {
            row.number(day.peak).text(QString::fromStdString(day.peak_time.text().substr(11)));
        } else {
            row.text(QString()).text(QString());
        }
        row.number(day.sign_ins)
            .number(day.refusals)
            .number(day.unknown_commands)
            .number(day.failed_handshakes);
    }
    signed_in_->setRowCount(0);
    for (const UsageSession& session : report.signed_in_at) {
        TableRow(signed_in_)
            .stored(session.client_ip)
            .stored(session.client_name)
            .text(QString::fromStdString(session.signed_in.text()))
            .text(Duration(session.seconds));
    }
    clients_->setRowCount(0);
    for (const ClientUsage& client : report.clients) {
        TableRow(clients_)
            .stored(client.client_ip)
            .stored(client.client_name)
            .number(client.sessions)
            .text(Duration(client.total_seconds))
            .text(Duration(client.longest_seconds))
            .number(client.refusals)
            .number(client.keep_alive_drops)
            .number(client.network_drops)
            .number(client.unknown_commands)
            .number(client.failed_handshakes);
    }
    for (QTableWidget* table : {peaks_, signed_in_, clients_}) table->resizeColumnsToContents();

    QString status = QStringLiteral("%1 rows read, %2 sessions, the most signed in at once: %3.")
                         .arg(report.rows_read)
                         .arg(report.sessions)
                         .arg(most == 1 && report.concurrency.empty() ? 0 : most);
    if (report.rows_with_bad_time > 0) {
        status += QStringLiteral(" %1 rows were left out because their time cannot be read.")
                      .arg(report.rows_with_bad_time);
    }
    status_->setText(status);
}

}  // namespace pellory
