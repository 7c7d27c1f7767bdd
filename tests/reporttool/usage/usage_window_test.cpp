// The Usage window driven with Qt Test on the offscreen platform, on real Log.db files: its
// chart series and tables for each small log, saving the HTML page, a log that cannot be read,
// progress and closing during a long analysis, and the report dialog's menu entry that opens
// it. The save box and messages are answered by ScriptedPrompts through the window's prompt
// interface.

#include "reporttool/dialog/usage_window.h"

#include <QCategoryAxis>
#include <QChartView>
#include <QLabel>
#include <QLineSeries>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QValueAxis>
#include <QtTest>
#include <deque>

#include "reporttool/dialog/pellory_dlg.h"
#include "tests/reporttool/support/html_check.h"
#include "tests/reporttool/support/usage_cases.h"

using pellory::CPelloryDlg;
using pellory::CUsageWnd;
using pellory::PickerValue;
using pellory::UsageOptions;
using namespace pellory::testing;

namespace {

class ScriptedPrompts : public pellory::UserPrompts {
public:
    std::deque<QString> save_answers;  // cancelled when empty
    QStringList save_filters;
    QStringList messages;

    std::optional<QString> AskOpenFile(QWidget*, const QString&, const QString&,
                                       const QString&) override {
        return std::nullopt;
    }
    std::optional<QString> AskSaveFile(QWidget*, const QString& filter,
                                       const QString& suffix) override {
        save_filters << filter + " ." + suffix;
        if (save_answers.empty()) return std::nullopt;
        const QString answer = save_answers.front();
        save_answers.pop_front();
        return answer;
    }
    void ShowMessage(QWidget*, const QString& text, QMessageBox::Icon) override {
        messages << text;
    }
};

template <typename T>
T* Child(QWidget* parent, const char* name) {
    T* child = parent->findChild<T*>(QLatin1String(name));
    if (child == nullptr) qFatal("no child %s", name);
    return child;
}

QString Cell(QTableWidget* table, int row, int column) {
    const QTableWidgetItem* item = table->item(row, column);
    return item == nullptr ? QString() : item->text();
}

std::int64_t Seconds(const QString& duration) {
    const QStringList parts = duration.split(':');
    return parts[0].toLongLong() * 3600 + parts[1].toLongLong() * 60 + parts[2].toLongLong();
}

qreal ChartX(const std::string& time) {
    const pellory::LogTime t = TimeOf(time);
    return static_cast<qreal>(
        QDateTime(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second))
            .toMSecsSinceEpoch());
}

}  // namespace

class UsageWindowTest : public QObject {
    Q_OBJECT

private:
    // A window for `rows` and the period, analysed; waits until it shows the result.
    std::unique_ptr<CUsageWnd> Analysed(const std::vector<StoredRow>& rows,
                                        const PickerValue& start, const PickerValue& finish,
                                        const UsageOptions& options) {
        std::filesystem::remove(folder_ / "Log.db");
        MakeLogDatabase(folder_ / "Log.db", rows);
        auto window = std::make_unique<CUsageWnd>((folder_ / "Log.db").string(), start, finish,
                                                  prompts_, options);
        window->show();
        QSignalSpy shown(window.get(), &CUsageWnd::AnalysisShown);
        window->OnAnalyse();
        [&] { QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 30000); }();
        return window;
    }

    TempFolder folder_;
    ScriptedPrompts prompts_;

private slots:
    void showsChartAndTablesOfEachLog_data() {
        QTest::addColumn<QString>("name");
        for (const UsageCase& c : UsageCases()) {
            QTest::newRow(c.name.c_str()) << QString::fromStdString(c.name);
        }
    }

    void showsChartAndTablesOfEachLog() {
        QFETCH(QString, name);
        const UsageCase& c = UsageCaseNamed(name.toStdString());
        auto window = Analysed(c.rows, c.start, c.finish, OptionsFor(c));

        // The series runs in steps through the points of the chart.
        auto* series = qobject_cast<QLineSeries*>(
            Child<QChartView>(window.get(), "chartView")->chart()->series().value(0));
        QVERIFY(series != nullptr);
        QList<QPointF> expected;
        for (std::size_t i = 0; i < c.concurrency.size(); ++i) {
            const std::string& point = c.concurrency[i];
            const std::size_t equals = point.find('=');
            const qreal x = ChartX(point.substr(0, equals));
            if (i > 0) expected.append(QPointF(x, expected.last().y()));
            expected.append(QPointF(x, std::stoi(point.substr(equals + 1))));
        }
        QCOMPARE(series->points(), expected);

        auto* peaks = Child<QTableWidget>(window.get(), "peaksTable");
        QCOMPARE(peaks->rowCount(), static_cast<int>(c.peaks.size()));
        for (int row = 0; row < peaks->rowCount(); ++row) {
            const std::string& peak = c.peaks[static_cast<std::size_t>(row)];
            const QString shown = Cell(peaks, row, 1).isEmpty() ? QStringLiteral(" not reached")
                                                                : " peak " + Cell(peaks, row, 1) +
                                                                      " at " + Cell(peaks, row, 2);
            QCOMPARE(shown, QString::fromStdString(peak.substr(10)));
        }

        auto* signed_in = Child<QTableWidget>(window.get(), "signedInTable");
        QStringList listed, wanted;
        for (int row = 0; row < signed_in->rowCount(); ++row) {
            listed << Cell(signed_in, row, 0) + " " + Cell(signed_in, row, 1) + " " +
                          Cell(signed_in, row, 2) + " -> open " +
                          QString::number(Seconds(Cell(signed_in, row, 3)));
        }
        for (const std::string& session : c.signed_in_at) wanted << QString::fromStdString(session);
        QCOMPARE(listed, wanted);
        QVERIFY(!Child<QProgressBar>(window.get(), "progressBar")->isVisible());
    }

    // Ticks on whole numbers of clients and on whole hours or days, the time axis ending at the
    // end of the period.
    void chartTicksFallOnWholeNumbersHoursAndDays_data() {
        QTest::addColumn<int>("last_day");
        QTest::addColumn<int>("most");
        QTest::addColumn<qreal>("top");
        QTest::addColumn<int>("ticks");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QStringList>("label_times");
        QStringList days, midnights;
        for (int day = 1; day <= 14; ++day) {
            days << QStringLiteral("%1.12.").arg(day);
            midnights << QStringLiteral("2024-12-%1 00:00:00").arg(day, 2, 10, QLatin1Char('0'));
        }
        QTest::newRow("two weeks, 17 at once") << 14 << 17 << 18.0 << 10 << days << midnights;
        QStringList hours, times;
        for (int hour = 0; hour < 24; hour += 3) {
            hours << QStringLiteral("%1:00").arg(hour, 2, 10, QLatin1Char('0'));
            times << QStringLiteral("2024-12-01 %1:00:00").arg(hour, 2, 10, QLatin1Char('0'));
        }
        QTest::newRow("one day, 3 at once") << 1 << 3 << 3.0 << 4 << hours << times;
    }

    void chartTicksFallOnWholeNumbersHoursAndDays() {
        QFETCH(int, last_day);
        QFETCH(int, most);
        QFETCH(qreal, top);
        QFETCH(int, ticks);
        QFETCH(QStringList, labels);
        QFETCH(QStringList, label_times);
        std::vector<StoredRow> rows;
        for (int i = 1; i <= most; ++i) {
            char time[32];
            std::snprintf(time, sizeof time, "2024-12-01 09:%02d:00", i);
            rows.push_back({"10.0.0." + std::to_string(i), "PC", time, "SignIn_Success", i});
        }
        UsageOptions options;
        options.now = TimeOf("2025-01-01 00:00:00");
        auto window =
            Analysed(rows, PickerValue{2024, 12, 1}, PickerValue{2024, 12, last_day}, options);
        const auto axes = Child<QChartView>(window.get(), "chartView")
                              ->chart()
                              ->series()
                              .value(0)
                              ->attachedAxes();
        auto* count_axis = qobject_cast<QValueAxis*>(axes.value(1));
        QVERIFY(count_axis != nullptr);
        QCOMPARE(count_axis->min(), 0.0);
        QCOMPARE(count_axis->max(), top);
        QCOMPARE(count_axis->tickCount(), ticks);

        auto* time_axis = qobject_cast<QCategoryAxis*>(axes.value(0));
        QVERIFY(time_axis != nullptr);
        QCOMPARE(time_axis->categoriesLabels(), labels);
        for (qsizetype i = 0; i < labels.size(); ++i) {
            QCOMPARE(time_axis->endValue(labels[i]), ChartX(label_times[i].toStdString()));
        }
        QCOMPARE(time_axis->min(), ChartX("2024-12-01 00:00:00"));
        char end[32];
        std::snprintf(end, sizeof end, "2024-12-%02d 00:00:00", last_day + 1);
        QCOMPARE(time_axis->max(), ChartX(end));
    }

    void clientsTableCountsEachClient() {
        const UsageCase& c = UsageCaseNamed("refused_second_sign_in");
        auto window = Analysed(c.rows, c.start, c.finish, OptionsFor(c));
        auto* clients = Child<QTableWidget>(window.get(), "clientsTable");
        QCOMPARE(clients->rowCount(), 2);
        // Address, name, sessions, signed-in time, longest, refusals.
        QCOMPARE(Cell(clients, 0, 1), QStringLiteral("PC17"));
        QCOMPARE(Cell(clients, 0, 2), QStringLiteral("1"));
        QCOMPARE(Cell(clients, 0, 3), QStringLiteral("0:20:00"));
        QCOMPARE(Cell(clients, 1, 1), QStringLiteral("PC99"));
        QCOMPARE(Cell(clients, 1, 5), QStringLiteral("1"));
    }

    void savesTheAnalysisAsHtml() {
        const UsageCase& c = UsageCaseNamed("sign_in_and_out");
        auto window = Analysed(c.rows, c.start, c.finish, OptionsFor(c));
        const auto page = folder_ / "usage.html";
        prompts_.save_answers = {QString::fromStdString(page.string())};
        QTest::mouseClick(Child<QPushButton>(window.get(), "saveHtmlButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window->Busy(), 30000);
        QCOMPARE(prompts_.save_filters.last(), QStringLiteral("HTML (*.html) .html"));
        QVERIFY(prompts_.messages.isEmpty());
        QVERIFY(std::filesystem::exists(page));
        QCOMPARE(QString::fromStdString(HtmlProblems(page)), QString());
        QVERIFY(Child<QLabel>(window.get(), "statusLabel")->text().startsWith("Saved as"));

        // A target that cannot be written is reported in a message.
        prompts_.save_answers = {QString::fromStdString((folder_ / "no/such/u.html").string())};
        QTest::mouseClick(Child<QPushButton>(window.get(), "saveHtmlButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window->Busy(), 30000);
        QCOMPARE(prompts_.messages.size(), qsizetype{1});
        QVERIFY2(prompts_.messages[0].contains("could not be saved: No such file or directory"),
                 qPrintable(prompts_.messages[0]));

        // The log itself is refused before anything is emptied.
        const std::string log_bytes = ReadBytes(folder_ / "Log.db");
        prompts_.save_answers = {QString::fromStdString((folder_ / "Log.db").string())};
        QTest::mouseClick(Child<QPushButton>(window.get(), "saveHtmlButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window->Busy(), 30000);
        QCOMPARE(prompts_.messages.size(), qsizetype{2});
        QVERIFY2(prompts_.messages[1].contains("the log database being read"),
                 qPrintable(prompts_.messages[1]));
        QVERIFY(ReadBytes(folder_ / "Log.db") == log_bytes);
    }

    void aLogThatCannotBeReadIsExplained() {
        auto window =
            std::make_unique<CUsageWnd>((folder_ / "absent.db").string(), PickerValue{2024, 3, 5},
                                        PickerValue{2024, 3, 5}, prompts_);
        QSignalSpy shown(window.get(), &CUsageWnd::AnalysisShown);
        window->OnAnalyse();
        QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 30000);
        QVERIFY2(Child<QLabel>(window.get(), "statusLabel")
                     ->text()
                     .startsWith("The log cannot be analysed: unable to open database file"),
                 qPrintable(Child<QLabel>(window.get(), "statusLabel")->text()));
    }

    // A long analysis shows its progress while the window goes on answering; closing the
    // window stops it.
    void longAnalysisShowsProgressAndStopsOnClose() {
        std::vector<StoredRow> rows;
        char time[32];
        for (int i = 0; i < 200000; ++i) {
            std::snprintf(time, sizeof time, "2024-03-05 %02d:%02d:%02d", i / 10000 % 24,
                          i / 100 % 60, i % 60);
            rows.push_back({"10.0.0." + std::to_string(i % 200), "PC" + std::to_string(i % 200),
                            time, i % 400 < 200 ? "SignIn_Success" : "SignOut_Success",
                            i % 400 < 200 ? i % 200 + 1 : 199 - i % 200});
        }
        MakeLogDatabase(folder_ / "Big.db", rows);
        auto window =
            std::make_unique<CUsageWnd>((folder_ / "Big.db").string(), PickerValue{2024, 3, 5},
                                        PickerValue{2024, 3, 5}, prompts_);
        window->show();
        QSignalSpy shown(window.get(), &CUsageWnd::AnalysisShown);
        window->OnAnalyse();
        QVERIFY(window->Busy());
        QVERIFY(Child<QProgressBar>(window.get(), "progressBar")->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 60000);
        QVERIFY(!Child<QProgressBar>(window.get(), "progressBar")->isVisible());
        QCOMPARE(Child<QTableWidget>(window.get(), "clientsTable")->rowCount(), 200);

        // Again, and close at once: the worker stops and nothing arrives afterwards.
        window->OnAnalyse();
        QVERIFY(window->Busy());
        window.reset();
        QTest::qWait(50);
    }

    void dialogMenuOpensTheWindowForItsLogAndPeriod() {
        const UsageCase& c = UsageCaseNamed("sign_in_and_out");
        std::filesystem::remove(folder_ / "Log.db");
        MakeLogDatabase(folder_ / "Log.db", c.rows);
        auto dialog = std::make_unique<CPelloryDlg>(std::make_unique<ScriptedPrompts>(),
                                                    pellory::ReportDialogRules({2024, 3, 5, 10}));
        dialog->OnInitDialog(folder_.path().string() + "/");
        dialog->show();
        dialog->OnSysCommand(CPelloryDlg::kUsageCommand);

        auto* window = dialog->findChild<CUsageWnd*>();
        QVERIFY(window != nullptr);
        QVERIFY(window->isVisible());
        QCOMPARE(Child<QLabel>(window, "titleLabel")->text(),
                 QString::fromStdString("Usage of " + (folder_ / "Log.db").string() +
                                        " from 5.3.2024 to 5.3.2024"));
        QTRY_COMPARE_WITH_TIMEOUT(Child<QTableWidget>(window, "clientsTable")->rowCount(), 2,
                                  30000);
        QTRY_VERIFY(!window->Busy());
        QVERIFY(dialog->isVisible());
    }
};

int main(int argc, char** argv) {
    ScopedTimeZone utc("UTC");
    QApplication app(argc, argv);
    UsageWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "usage_window_test.moc"
