#include "reporttool/dialog/usage_window.h"

#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QDateTime>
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
#include <span>

#include "reporttool/core/chart_axes.h"
#include "reporttool/core/usage_columns.h"
#include "reporttool/dialog/dialog_resources.h"
#include "reporttool/dialog/widen_text.h"

namespace pellory {

namespace {

constexpr std::int64_t kDay = 86400;

// A moment as the chart's x: milliseconds since 1970 of the local time.
qreal ChartX(const LogTime& time) {
    return static_cast<qreal>(QDateTime(QDate(time.year, time.month, time.day),
                                        QTime(time.hour, time.minute, time.second))
                                  .toMSecsSinceEpoch());
}

template <typename Row>
QTableWidget* MakeTable(const QString& name, std::span<const UsageColumn<Row>> columns) {
    QStringList labels;
    for (const UsageColumn<Row>& column : columns) {
        if (column.shown_in(kWindowView)) labels << QString::fromUtf8(column.label);
    }
    auto* table = new QTableWidget(0, static_cast<int>(labels.size()));
    table->setObjectName(name);
    table->setHorizontalHeaderLabels(labels);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setStretchLastSection(true);
    return table;
}

// Appends a row of cells: stored text decoded, numbers right-aligned.
template <typename Row>
void AddRow(QTableWidget* table, std::span<const UsageColumn<Row>> columns, const Row& row) {
    const int at = table->rowCount();
    table->insertRow(at);
    int column_index = 0;
    for (const UsageColumn<Row>& column : columns) {
        if (!column.shown_in(kWindowView)) continue;
        const UsageCell cell = column.cell(row);
        auto* item = new QTableWidgetItem(cell.kind == UsageCell::Kind::kText
                                              ? WidenText(cell.text)
                                              : QString::fromStdString(ShownText(cell)));
        if (IsNumberCell(cell)) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        table->setItem(at, column_index++, item);
    }
}

// The count axis: the chart's round steps (chart_axes.h), the top a whole tick.
void SetCountAxis(QValueAxis* axis, int most) {
    const CountAxis ticks = CountAxisFor(most);
    axis->setRange(0, static_cast<qreal>(ticks.top()));
    axis->setTickCount(static_cast<int>(ticks.steps) + 1);
    axis->setLabelFormat(QStringLiteral("%d"));
}

// The time axis: from the period's first second to its end, with a labelled tick at the
// chart's round steps (chart_axes.h), so always on whole hours or days. (A label with both
// date and hour would not fit at the axis's start.)
void SetTimeAxis(QCategoryAxis* axis, const UsageReport& report) {
    for (const QString& label : axis->categoriesLabels()) axis->remove(label);
    const std::int64_t start = report.period_start.wall_seconds();
    const std::int64_t end = report.period_end.wall_seconds() + 1;  // the next midnight
    const std::int64_t interval = TimeTickSeconds(report.period_start, report.period_end);
    const QString format = end - start == kDay ? QStringLiteral("hh:mm") : QStringLiteral("d.M.");
    // Each label stands at the end of its category: the first, of no width, at the start.
    axis->setStartValue(ChartX(report.period_start) - 1);
    for (std::int64_t tick = start; tick < end; tick += interval) {
        const LogTime time = LogTime::from_wall_seconds(tick);
        const QDateTime local(QDate(time.year, time.month, time.day),
                              QTime(time.hour, time.minute, time.second));
        axis->append(local.toString(format), ChartX(time));
    }
    axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    axis->setRange(ChartX(report.period_start), ChartX(LogTime::from_wall_seconds(end)));
}

}  // namespace

CUsageWnd::CUsageWnd(ReportSource source, PickerValue start, PickerValue finish,
                     UserPrompts& prompts, UsageOptions options, QWidget* parent)
    : QDialog(parent),
      prompts_(prompts),
      job_(std::make_unique<CUsageJob>(std::move(source), start, finish, std::move(options))) {
    setWindowTitle(QStringLiteral("Usage"));
    setWindowIcon(ProgramIcon());
    setModal(false);
    resize(900, 640);

    title_ =
        new QLabel(QStringLiteral("Usage of %1 from %2 to %3")
                       .arg(WidenText(job_->LogPath()), QString::fromStdString(DisplayDate(start)),
                            QString::fromStdString(DisplayDate(finish))));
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
    auto* time_axis = new QCategoryAxis;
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

    peaks_ = MakeTable(QStringLiteral("peaksTable"), DayColumns());
    signed_in_ = MakeTable(QStringLiteral("signedInTable"), SignedInColumns());
    clients_ = MakeTable(QStringLiteral("clientsTable"), ClientColumns());
    auto* tabs = new QTabWidget;
    tabs->setObjectName(QStringLiteral("usageTabs"));
    tabs->addTab(peaks_, QStringLiteral("Daily peaks"));
    const std::optional<LogTime>& at = job_->Options().at;
    tabs->addTab(signed_in_,
                 at ? QStringLiteral("Signed in at %1").arg(QString::fromStdString(at->text()))
                    : QStringLiteral("Signed in now"));
    tabs->addTab(clients_, QStringLiteral("Clients"));
    if (job_->Kind() == SourceKind::kSite) {
        // Each node of the site: its sessions, starts, crashes and lost sessions.
        nodes_ = MakeTable(QStringLiteral("nodesTable"), NodeColumns());
        tabs->addTab(nodes_, QStringLiteral("Nodes"));
    }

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

    connect(job_.get(), &CUsageJob::Started, this, &CUsageWnd::WorkStarted);
    connect(job_.get(), &CUsageJob::Progress, this,
            [this](double share) { progress_->setValue(static_cast<int>(share * 1000)); });
    connect(job_.get(), &CUsageJob::Analysed, this, [this](const UsageReport& report) {
        WorkEnded();
        ShowReport(report);
        emit AnalysisShown();
    });
    connect(job_.get(), &CUsageJob::Saved, this, [this] {
        WorkEnded();
        status_->setText(QStringLiteral("Saved as %1.").arg(saving_to_));
    });
    connect(job_.get(), &CUsageJob::Failed, this, [this](const QString& error) {
        const bool saving = saving_;
        WorkEnded();
        if (saving) {
            status_->setText(QString());
            prompts_.ShowMessage(
                this, QStringLiteral("The usage report could not be saved: %1").arg(error),
                QMessageBox::Critical);
        } else {
            status_->setText(QStringLiteral("The log cannot be analysed: %1").arg(error));
            emit AnalysisShown();
        }
    });
}

// The job goes first (a member), so its worker has stopped before the widgets go.
CUsageWnd::~CUsageWnd() = default;

bool CUsageWnd::Busy() const {
    return job_->Busy();
}

void CUsageWnd::WorkStarted() {
    progress_->setValue(0);
    progress_->show();
    save_html_->setEnabled(false);
}

void CUsageWnd::WorkEnded() {
    saving_ = false;
    progress_->hide();
    save_html_->setEnabled(true);
}

void CUsageWnd::OnAnalyse() {
    if (job_->Analyse()) status_->setText(QStringLiteral("Reading the log..."));
}

void CUsageWnd::OnSaveAsHtml() {
    if (Busy()) return;
    const std::optional<QString> chosen =
        prompts_.AskSaveFile(this, QStringLiteral("HTML (*.html)"), QStringLiteral("html"));
    if (!chosen) return;
    saving_ = true;
    saving_to_ = *chosen;
    status_->setText(QStringLiteral("Saving %1...").arg(*chosen));
    job_->SaveHtml(chosen->toStdString());
}

void CUsageWnd::ShowChart(const UsageReport& report) {
    // A step line through the points.
    QList<QPointF> steps;
    int most = 0;
    for (std::size_t i = 0; i < report.concurrency.size(); ++i) {
        const ConcurrencyPoint& point = report.concurrency[i];
        const qreal x = ChartX(point.time);
        if (i > 0) steps.append(QPointF(x, report.concurrency[i - 1].clients));
        steps.append(QPointF(x, point.clients));
        most = std::max(most, point.clients);
    }
    series_->replace(steps);
    SetTimeAxis(qobject_cast<QCategoryAxis*>(series_->attachedAxes().value(0)), report);
    SetCountAxis(qobject_cast<QValueAxis*>(series_->attachedAxes().value(1)), std::max(most, 1));
}

void CUsageWnd::ShowReport(const UsageReport& report) {
    ShowChart(report);
    peaks_->setRowCount(0);
    for (const DayUsage& day : report.days) AddRow(peaks_, DayColumns(), day);
    signed_in_->setRowCount(0);
    for (const UsageSession& session : report.signed_in_at) {
        AddRow(signed_in_, SignedInColumns(), SignedInRow{session, report.at});
    }
    clients_->setRowCount(0);
    for (const ClientUsage& client : report.clients) AddRow(clients_, ClientColumns(), client);
    if (nodes_ != nullptr) {
        nodes_->setRowCount(0);
        for (const NodeUsage& node : report.nodes) AddRow(nodes_, NodeColumns(), node);
    }
    for (QTableWidget* table : {peaks_, signed_in_, clients_, nodes_}) {
        if (table != nullptr) table->resizeColumnsToContents();
    }

    int most = 0;
    for (const ConcurrencyPoint& point : report.concurrency) most = std::max(most, point.clients);
    QString status = QStringLiteral("%1 rows read, %2 sessions, the most signed in at once: %3.")
                         .arg(report.rows_read)
                         .arg(report.sessions)
                         .arg(most);
    if (report.rows_with_bad_time > 0) {
        status += QStringLiteral(" %1 rows were left out because their time cannot be read.")
                      .arg(report.rows_with_bad_time);
    }
    status_->setText(status);
}

}  // namespace pellory
