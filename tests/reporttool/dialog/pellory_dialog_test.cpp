// The real dialog, driven with Qt Test on the offscreen platform: its form, keys, pickers,
// buttons, menu, About box and satellite resources, saving real reports from real Log.db
// files. File and message boxes are answered by RecordingPrompts through the dialog's prompt
// interface, except in the test that checks the real message box.

#include <SQLiteCpp/Database.h>

#include <QComboBox>
#include <QContextMenuEvent>
#include <QDateEdit>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTableWidget>
#include <QtTest>
#include <deque>
#include <functional>
#include <memory>

#include "reporttool/dialog/about_dlg.h"
#include "reporttool/dialog/dialog_resources.h"
#include "reporttool/dialog/pellory_dlg.h"
#include "reporttool/dialog/usage_window.h"
#include "tests/reporttool/support/golden_cases.h"
#include "tests/reporttool/support/report_test_support.h"
#include "tests/reporttool/support/site_log.h"
#include "tests/support/free_port.h"

using pellory::CAboutDlg;
using pellory::CPelloryDlg;
using pellory::PickerValue;
using pellory::testing::GoldenCaseNamed;
using pellory::testing::MakeLogDatabase;
using pellory::testing::ReadBytes;
using pellory::testing::SiteLog;
using pellory::testing::TempFolder;

namespace {

struct ShownMessage {
    QString text;
    QMessageBox::Icon icon;
    bool dialog_visible;
};

// Answers the dialog's boxes from queues and records what was asked and shown. An unexpected
// question is answered with "cancel" and counted.
class RecordingPrompts : public pellory::UserPrompts {
public:
    std::deque<std::optional<QString>> open_answers;
    std::deque<std::optional<QString>> save_answers;
    QStringList open_filters, open_folders, save_filters, save_suffixes;
    std::vector<ShownMessage> messages;
    int unexpected = 0;

    std::optional<QString> AskOpenFile(QWidget*, const QString& filter, const QString& suffix,
                                       const QString& folder) override {
        open_filters << filter + " ." + suffix;
        open_folders << folder;
        return Next(open_answers);
    }
    std::optional<QString> AskSaveFile(QWidget*, const QString& filter,
                                       const QString& suffix) override {
        save_filters << filter;
        save_suffixes << suffix;
        return Next(save_answers);
    }
    void ShowMessage(QWidget* parent, const QString& text, QMessageBox::Icon icon) override {
        messages.push_back({text, icon, parent->isVisible()});
    }

private:
    std::optional<QString> Next(std::deque<std::optional<QString>>& answers) {
        if (answers.empty()) {
            ++unexpected;
            return std::nullopt;
        }
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

QString Native(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

QDate DateOf(const PickerValue& value) {
    return QDate(value.year, value.month, value.day);
}

// Calls `act` with the first top-level widget of type T that becomes the active modal or
// popup widget, polling the event loop; gives up after a generous wait.
template <typename T>
void WhenShown(std::function<void(T*)> act) {
    auto* timer = new QTimer;
    auto waited = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, waited, act] {
        T* shown = qobject_cast<T*>(QApplication::activePopupWidget());
        if (shown == nullptr) shown = qobject_cast<T*>(QApplication::activeModalWidget());
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (shown == nullptr && window->isVisible()) shown = qobject_cast<T*>(window);
        }
        if (shown != nullptr) {
            timer->stop();
            timer->deleteLater();
            act(shown);
        } else if (++*waited > 1500) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(20);
}

}  // namespace

class PelloryDialogTest : public QObject {
    Q_OBJECT

private:
    // A dialog on `folder` with recording prompts, started (OnInitDialog) but not shown.
    std::unique_ptr<CPelloryDlg> MakeDialog(const std::filesystem::path& folder,
                                            PickerValue now = {2024, 3, 5, 10, 30, 0}) {
        auto prompts = std::make_unique<RecordingPrompts>();
        prompts_ = prompts.get();
        auto dialog = std::make_unique<CPelloryDlg>(
            std::move(prompts),
            pellory::ReportDialogRules(now, [] { return pellory::testing::kGoldenClock; }));
        dialog->OnInitDialog(folder.string() + "/");
        return dialog;
    }

    static void ShowActive(QWidget* dialog) {
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
    }

    template <typename T>
    static T* Child(QWidget* dialog, const char* name) {
        T* child = dialog->findChild<T*>(QLatin1String(name));
        if (child == nullptr) qFatal("the dialog has no %s", name);
        return child;
    }

    RecordingPrompts* prompts_ = nullptr;

private slots:
    void cleanup() { pellory::UnregisterSatelliteResources(); }

    void startUpCheckSpeaksBeforeTheDialogShows() {
        TempFolder folder;  // no Log.db in it
        auto dialog = MakeDialog(folder.path());
        QCOMPARE(prompts_->messages.size(), size_t{1});
        QCOMPARE(prompts_->messages[0].text, QStringLiteral("unable to open database file"));
        QCOMPARE(prompts_->messages[0].icon, QMessageBox::Warning);
        QVERIFY(!prompts_->messages[0].dialog_visible);

        ShowActive(dialog.get());
        QCOMPARE(Child<QLineEdit>(dialog.get(), "logPathEdit")->text(), Native(folder / "Log.db"));
        QVERIFY(Child<QPushButton>(dialog.get(), "saveReportButton")->isEnabled());
        const auto* formats = Child<QComboBox>(dialog.get(), "fileFormatCombo");
        QCOMPARE(formats->currentText(), QStringLiteral("CSV"));
        QCOMPARE(formats->count(), 3);
        QCOMPARE(formats->itemText(1), QStringLiteral("XML"));
        QCOMPARE(formats->itemText(2), QStringLiteral("CSV UTF-8"));
        QCOMPARE(Child<QDateEdit>(dialog.get(), "startDatePicker")->date(), QDate(2024, 3, 5));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Pellory"));
    }

    // The program's own message box: captioned "Pellory", warning icon, OK.
    void realMessageBoxIsCaptionedPellory() {
        TempFolder folder;
        QString caption, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        bool dialog_visible = true;
        CPelloryDlg dialog;
        WhenShown<QMessageBox>([&](QMessageBox* box) {
            caption = box->windowTitle();
            text = box->text();
            icon = box->icon();
            dialog_visible = dialog.isVisible();
            box->button(QMessageBox::Ok)->click();
        });
        dialog.OnInitDialog(folder.path().string() + "/");
        QCOMPARE(caption, QStringLiteral("Pellory"));
        QCOMPARE(text, QStringLiteral("unable to open database file"));
        QCOMPARE(icon, QMessageBox::Warning);
        QVERIFY(!dialog_visible);
    }

    // The program's own save box: the format's filter and extension, and a question before an
    // existing file is replaced; answering No keeps the file and lets the user choose again.
    void realSaveBoxConfirmsReplacing() {
        TempFolder folder;
        const auto existing = folder / "old.csv";
        pellory::testing::WriteBytes(existing, "keep me");
        pellory::QtUserPrompts prompts;
        QStringList filters;
        QString suffix, question;
        WhenShown<QFileDialog>([&](QFileDialog* box) {
            filters = box->nameFilters();
            suffix = box->defaultSuffix();
            WhenShown<QMessageBox>([&, box](QMessageBox* confirm) {
                question = confirm->text();
                confirm->button(QMessageBox::No)->click();
                QTimer::singleShot(0, box, [box] { box->reject(); });
            });
            // Should the question never come, the box closes and the checks below fail.
            QTimer::singleShot(60000, box, [box] { box->reject(); });
            // Typed into the name field, as a user would.
            box->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(Native(existing));
            QMetaObject::invokeMethod(box, "accept");
        });
        const auto chosen = prompts.AskSaveFile(
            nullptr, QStringLiteral("CSV (Comma delimited) (*.csv)"), QStringLiteral("csv"));
        QCOMPARE(filters, QStringList{"CSV (Comma delimited) (*.csv)"});
        QCOMPARE(suffix, QStringLiteral("csv"));
        QVERIFY2(question.contains("old.csv"), qPrintable(question));
        QVERIFY(!chosen.has_value());
        QCOMPARE(ReadBytes(existing), std::string("keep me"));
    }

    void tabOrderFollowsTheForm() {
        TempFolder folder;
        MakeLogDatabase(folder / "Log.db", {});
        auto dialog = MakeDialog(folder.path());
        ShowActive(dialog.get());
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("logPathEdit"));
        const QStringList expected = {"browseButton",    "startDatePicker", "finishDatePicker",
                                      "fileFormatCombo", "sourceCombo",     "saveReportButton",
                                      "cancelButton",    "logPathEdit"};
        QStringList seen;
        for (int i = 0; i < expected.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* focus = QApplication::focusWidget();
            // A date edit's inner line edit stands for the date edit.
            while (focus != nullptr && focus->objectName().isEmpty()) focus = focus->parentWidget();
            seen << (focus != nullptr ? focus->objectName() : QStringLiteral("?"));
        }
        QCOMPARE(seen, expected);
        // Shift+Tab leaves a picker backwards, not into its day, month and year.
        Child<QDateEdit>(dialog.get(), "finishDatePicker")->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("startDatePicker"));
    }

    void layoutKeepsControlsBelowTheBannerAndInside() {
        TempFolder folder;
        MakeLogDatabase(folder / "Log.db", {});
        auto dialog = MakeDialog(folder.path());
        const QRect inside = dialog->rect();
        const auto* edit = Child<QLineEdit>(dialog.get(), "logPathEdit");
        const auto* browse = Child<QPushButton>(dialog.get(), "browseButton");
        const auto* save = Child<QPushButton>(dialog.get(), "saveReportButton");
        const auto* cancel = Child<QPushButton>(dialog.get(), "cancelButton");
        for (const QWidget* control :
             {static_cast<const QWidget*>(edit), static_cast<const QWidget*>(browse),
              static_cast<const QWidget*>(save), static_cast<const QWidget*>(cancel)}) {
            const QRect at(control->mapTo(dialog.get(), QPoint(0, 0)), control->size());
            QVERIFY2(inside.contains(at), qPrintable(control->objectName()));
            QVERIFY2(at.top() >= 48, qPrintable(control->objectName()));  // below the banner
        }
        // Side by side in the form's proportions: Browse right of the field, Cancel right of
        // Save Report, both buttons of a row on one line.
        QVERIFY(browse->x() > edit->x() + edit->width());
        QCOMPARE(browse->y(), edit->y());
        QVERIFY(cancel->x() > save->x() + save->width());
        QVERIFY(save->y() > browse->y() + 4 * browse->height());
    }

    void finishBeforeStartIsRefused_data() {
        QTest::addColumn<QString>("picker");
        QTest::addColumn<QDate>("date");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QDate>("finish_after");
        // Both pickers start at 2024-03-05.
        QTest::newRow("finish one day before")
            << "finishDatePicker" << QDate(2024, 3, 4) << true << QDate(2024, 3, 5);
        QTest::newRow("start one day after")
            << "startDatePicker" << QDate(2024, 3, 6) << true << QDate(2024, 3, 6);
        QTest::newRow("finish later")
            << "finishDatePicker" << QDate(2024, 3, 9) << false << QDate(2024, 3, 9);
        QTest::newRow("start earlier")
            << "startDatePicker" << QDate(2024, 2, 29) << false << QDate(2024, 3, 5);
    }

    void finishBeforeStartIsRefused() {
        QFETCH(QString, picker);
        QFETCH(QDate, date);
        QFETCH(bool, refused);
        QFETCH(QDate, finish_after);
        TempFolder folder;
        MakeLogDatabase(folder / "Log.db", {});
        auto dialog = MakeDialog(folder.path());
        ShowActive(dialog.get());
        dialog->findChild<QDateEdit*>(picker)->setDate(date);

        QCOMPARE(prompts_->messages.size(), static_cast<size_t>(refused ? 1 : 0));
        if (refused) {
            QCOMPARE(prompts_->messages[0].text, QStringLiteral("Invalid Finish Date"));
            QCOMPARE(prompts_->messages[0].icon, QMessageBox::Critical);
        }
        QCOMPARE(Child<QDateEdit>(dialog.get(), "finishDatePicker")->date(), finish_after);
    }

    // The same rule reached with the keyboard: the arrow key on the finish picker's day.
    void finishStepsBackWithTheKeyboard() {
        TempFolder folder;
        MakeLogDatabase(folder / "Log.db", {});
        auto dialog = MakeDialog(folder.path());
        ShowActive(dialog.get());
        auto* finish = Child<QDateEdit>(dialog.get(), "finishDatePicker");
        finish->setFocus();
        finish->setCurrentSection(QDateTimeEdit::DaySection);
        QTest::keyClick(finish, Qt::Key_Down);
        QCOMPARE(prompts_->messages.size(), size_t{1});
        QCOMPARE(finish->date(), QDate(2024, 3, 5));
        QTest::keyClick(finish, Qt::Key_Up);  // one day after the start: accepted quietly
        QCOMPARE(finish->date(), QDate(2024, 3, 6));
        QCOMPARE(prompts_->messages.size(), size_t{1});
    }

    // Save Report uses the path taken from the field at the last date change or Browse; a
    // path without ".db" disables it until a confirmed Browse.
    void typedPathCountsOnlyOnceTaken() {
        TempFolder folder;
        MakeLogDatabase(folder / "Log.db",
                        {{"10.0.0.1", "FIRST", "2024-03-05 09:00:00", "SignIn_Success", 1}});
        MakeLogDatabase(folder / "other.db",
                        {{"10.0.0.2", "SECOND", "2024-03-05 09:00:00", "SignIn_Success", 1}});
        auto dialog = MakeDialog(folder.path());
        ShowActive(dialog.get());
        auto* edit = Child<QLineEdit>(dialog.get(), "logPathEdit");
        auto* save = Child<QPushButton>(dialog.get(), "saveReportButton");
        auto save_and_read = [&](const char* name) {
            prompts_->save_answers.push_back(Native(folder / name));
            QTest::mouseClick(save, Qt::LeftButton);
            return QString::fromStdString(ReadBytes(folder / name));
        };

        edit->selectAll();
        QTest::keyClicks(edit, Native(folder / "other.db"));
        QVERIFY(save_and_read("at-once.csv").contains("FIRST"));

        Child<QDateEdit>(dialog.get(), "finishDatePicker")->setDate(QDate(2024, 3, 7));
        QVERIFY(save_and_read("after-date.csv").contains("SECOND"));

        edit->selectAll();
        QTest::keyClicks(edit, Native(folder / "notes.txt"));
        Child<QDateEdit>(dialog.get(), "finishDatePicker")->setDate(QDate(2024, 3, 8));
        QVERIFY(!save->isEnabled());
        edit->selectAll();
        QTest::keyClicks(edit, Native(folder / "Log.db"));
        Child<QDateEdit>(dialog.get(), "finishDatePicker")->setDate(QDate(2024, 3, 9));
        QVERIFY(!save->isEnabled());

        prompts_->open_answers.push_back(Native(folder / "other.db"));
        QTest::mouseClick(Child<QPushButton>(dialog.get(), "browseButton"), Qt::LeftButton);
        QVERIFY(save->isEnabled());
        QCOMPARE(edit->text(), Native(folder / "other.db"));
        QCOMPARE(prompts_->open_filters, QStringList{"SQLite (*.db) .db"});
        QCOMPARE(prompts_->open_folders, QStringList{Native(folder.path()) + "/"});
        QCOMPARE(prompts_->unexpected, 0);
        QVERIFY(prompts_->messages.empty());
    }

    void savedReportsMatchTheGoldenFiles_data() {
        QTest::addColumn<QString>("golden");
        QTest::addColumn<int>("format_index");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QByteArray>("before");  // what the file holds before the golden bytes
        for (const char* name : {"rows_of_every_action", "one_day"}) {
            QTest::addRow("%s.csv", name) << name << 0 << "CSV (Comma delimited) (*.csv)"
                                          << "csv" << QByteArray();
            QTest::addRow("%s.xml", name) << name << 1 << "XML Format (*.xml)"
                                          << "xml" << QByteArray();
            // The golden names are ASCII: the UTF-8 file is the same behind its byte-order mark.
            QTest::addRow("%s.csv in UTF-8", name)
                << name << 2 << "CSV UTF-8 (Comma delimited) (*.csv)"
                << "csv" << QByteArray("\xEF\xBB\xBF");
        }
    }

    void savedReportsMatchTheGoldenFiles() {
        QFETCH(QString, golden);
        QFETCH(int, format_index);
        QFETCH(QString, filter);
        QFETCH(QString, suffix);
        QFETCH(QByteArray, before);
        const auto& fixture = GoldenCaseNamed(golden.toStdString());
        TempFolder folder;
        MakeLogDatabase(folder / "Log.db", fixture.rows);
        // Constructed on the start day, so that only the finish needs choosing.
        auto dialog = MakeDialog(folder.path(), fixture.start);
        ShowActive(dialog.get());
        Child<QDateEdit>(dialog.get(), "finishDatePicker")->setDate(DateOf(fixture.finish));
        QCOMPARE(Child<QDateEdit>(dialog.get(), "startDatePicker")->date(), DateOf(fixture.start));
        Child<QComboBox>(dialog.get(), "fileFormatCombo")->setCurrentIndex(format_index);

        const auto target = folder / ("report." + suffix.toStdString());
        prompts_->save_answers.push_back(Native(target));
        QTest::mouseClick(Child<QPushButton>(dialog.get(), "saveReportButton"), Qt::LeftButton);

        QCOMPARE(prompts_->save_filters, QStringList{filter});
        QCOMPARE(prompts_->save_suffixes, QStringList{suffix});
        QVERIFY(prompts_->messages.empty());
        const std::string golden_file = golden.toStdString() + "." + suffix.toStdString();
        QVERIFY(ReadBytes(target) ==
                before.toStdString() + ReadBytes(pellory::testing::GoldenPath(golden_file)));
    }

    void saveFailuresKeepTheDialogAndItsValues_data() {
        QTest::addColumn<QString>("log");     // what the field holds, relative to the folder
        QTest::addColumn<QString>("target");  // the answer of the save box
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("asked_for_target");
        QTest::addRow("target folder missing") << "Log.db"
                                               << "missing/report.csv"
                                               << "No such file or directory" << true;
        QTest::addRow("log missing") << "gone.db"
                                     << "report.csv"
                                     << "unable to open database file" << false;
        QTest::addRow("no LOG table") << "empty.db"
                                      << "report.csv"
                                      << "no such table" << true;
        QTest::addRow("target is the log") << "Log.db"
                                           << "Log.db"
                                           << "the log database being read" << true;
        QTest::addRow("append left unfinished") << "stopped.db"
                                                << "report.csv"
                                                << "Start the Quorvane service" << true;
    }

    void saveFailuresKeepTheDialogAndItsValues() {
        QFETCH(QString, log);
        QFETCH(QString, target);
        QFETCH(QString, message);
        QFETCH(bool, asked_for_target);
        TempFolder folder;
        MakeLogDatabase(folder / "Log.db", {});
        {
            SQLite::Database((folder / "empty.db").string(),
                             SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        }
        pellory::testing::MakeLogWithUnfinishedAppend(folder / "stopped.db", {});
        const std::string log_before = ReadBytes(folder / "Log.db");
        const std::string stopped_before = ReadBytes(folder / "stopped.db");
        auto dialog = MakeDialog(folder.path());
        ShowActive(dialog.get());
        auto* edit = Child<QLineEdit>(dialog.get(), "logPathEdit");
        edit->setText(Native(folder / log.toStdString()));
        Child<QDateEdit>(dialog.get(), "finishDatePicker")->setDate(QDate(2024, 3, 6));
        QVERIFY(prompts_->messages.empty());  // a date change takes the path, opens nothing

        prompts_->save_answers.push_back(Native(folder / target.toStdString()));
        QTest::mouseClick(Child<QPushButton>(dialog.get(), "saveReportButton"), Qt::LeftButton);

        QCOMPARE(prompts_->messages.size(), size_t{1});
        QVERIFY2(prompts_->messages[0].text.contains(message),
                 qPrintable(prompts_->messages[0].text));
        QCOMPARE(prompts_->save_filters.size(), static_cast<qsizetype>(asked_for_target ? 1 : 0));
        QVERIFY(dialog->isVisible());
        QCOMPARE(edit->text(), Native(folder / log.toStdString()));
        QCOMPARE(Child<QDateEdit>(dialog.get(), "finishDatePicker")->date(), QDate(2024, 3, 6));
        // Whatever failed, the logs are as they were.
        QVERIFY(ReadBytes(folder / "Log.db") == log_before);
        QVERIFY(ReadBytes(folder / "stopped.db") == stopped_before);
    }

    void enterOutsideAButtonClosesAndEscapeCancels() {
        TempFolder folder;
        MakeLogDatabase(folder / "Log.db", {});
        {
            auto dialog = MakeDialog(folder.path());
            ShowActive(dialog.get());
            auto* edit = Child<QLineEdit>(dialog.get(), "logPathEdit");
            edit->selectAll();
            QTest::keyClicks(edit, QStringLiteral("/typed/Log.db"));
            QTest::keyClick(edit, Qt::Key_Return);
            QVERIFY(!dialog->isVisible());
            QCOMPARE(dialog->result(), int{QDialog::Accepted});
            QCOMPARE(dialog->rules().log_path(), std::string("/typed/Log.db"));
        }
        {
            // Enter on a focused push button presses that button and nothing else.
            auto dialog = MakeDialog(folder.path());
            ShowActive(dialog.get());
            auto* browse = Child<QPushButton>(dialog.get(), "browseButton");
            browse->setFocus();
            prompts_->open_answers.push_back(std::nullopt);
            QTest::keyClick(browse, Qt::Key_Return);
            QCOMPARE(prompts_->open_filters.size(), qsizetype{1});
            QVERIFY(dialog->isVisible());
        }
        {
            auto dialog = MakeDialog(folder.path());
            ShowActive(dialog.get());
            QTest::keyClick(Child<QDateEdit>(dialog.get(), "startDatePicker"), Qt::Key_Escape);
            QVERIFY(!dialog->isVisible());
            QCOMPARE(dialog->result(), int{QDialog::Rejected});
        }
    }

    void aboutBoxFromTheContextMenu() {
        TempFolder folder;
        MakeLogDatabase(folder / "Log.db", {});
        auto dialog = MakeDialog(folder.path());
        ShowActive(dialog.get());

        QStringList entries;
        QString title, version, note;
        bool has_icon = false;
        WhenShown<QMenu>([&](QMenu* menu) {
            for (QAction* action : menu->actions()) {
                entries << (action->isSeparator() ? QStringLiteral("---") : action->text());
            }
            WhenShown<CAboutDlg>([&](CAboutDlg* about) {
                title = about->windowTitle();
                version = about->findChild<QLabel*>("versionLabel")->text();
                note = about->findChild<QLabel*>("noteLabel")->text();
                has_icon = !about->findChild<QLabel*>("iconLabel")->pixmap().isNull();
                QTest::mouseClick(about->findChild<QPushButton*>("okButton"), Qt::LeftButton);
            });
            QTest::mouseClick(menu, Qt::LeftButton, {},
                              menu->actionGeometry(menu->actions().last()).center());
        });
        const QPoint at(200, 20);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, dialog->mapToGlobal(at));
        QApplication::sendEvent(dialog.get(), &event);

        QCOMPARE(entries, (QStringList{"&Close", "---", "&Usage...", "&About Pellory..."}));
        QCOMPARE(title, QStringLiteral("About Pellory"));
        QCOMPARE(version, QStringLiteral("Pellory Version 1.0.0.1"));
        QVERIFY(!note.isEmpty());
        QVERIFY(has_icon);
        QVERIFY(dialog->isVisible());
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }

    void satelliteReplacesDialogStringAndBanner_data() {
        QTest::addColumn<QString>("satellite");  // "test", "broken" or "none"
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("about_entry");
        QTest::addRow("present") << "test" << true << "Database file:"
                                 << "&About This Report Tool...";
        QTest::addRow("broken") << "broken" << false << "Log file path:"
                                << "&About Pellory...";
        QTest::addRow("missing") << "none" << false << "Log file path:"
                                 << "&About Pellory...";
    }

    void satelliteReplacesDialogStringAndBanner() {
        QFETCH(QString, satellite);
        QFETCH(bool, loaded);
        QFETCH(QString, label);
        QFETCH(QString, about_entry);
        TempFolder program;
        std::filesystem::create_directory(program / "data");
        if (satellite == "test") {
            std::filesystem::copy_file(PELLORY_TEST_SATELLITE,
                                       program / "data" / "en_US.resources");
        } else if (satellite == "broken") {
            pellory::testing::WriteBytes(program / "data" / "en_US.resources", "qres, but no");
        }
        QCOMPARE(pellory::RegisterSatelliteResources(program.path()), loaded);

        TempFolder folder;
        MakeLogDatabase(folder / "Log.db", {});
        auto dialog = MakeDialog(folder.path());
        ShowActive(dialog.get());
        QCOMPARE(Child<QLabel>(dialog.get(), "logPathLabel")->text(), label);
        // The satellite's banner is plain red; the program's starts dark blue-green.
        const QColor corner = dialog->grab().toImage().pixelColor(2, 2);
        if (loaded) {
            QCOMPARE(corner, QColor(0xb0, 0x30, 0x30));
        } else {
            QVERIFY2(corner.blue() > corner.red(), qPrintable(corner.name()));
        }
        std::unique_ptr<QMenu> menu(dialog->CreateSystemMenu());
        QCOMPARE(menu->actions().last()->text(), about_entry);
        // What the satellite lacks comes from the program: the icon and the About box.
        QVERIFY(!dialog->windowIcon().isNull());
        CAboutDlg about(dialog.get());
        QCOMPARE(about.findChild<QLabel*>("versionLabel")->text(),
                 QStringLiteral("Pellory Version 1.0.0.1"));
    }

    // The pickers offer nothing before the first day a report period can start on, so every
    // period they can show is one the writers accept.
    // The site's database as the source: the field takes a connection string, Browse rests, and
    // the report is the golden file, as from a Log.db. A password typed into the connection
    // string serves this session but is never stored; the user is told so once.
    void siteSourceSavesTheReportAndKeepsNoPassword() {
        if (const auto reason = SiteLog::skip_reason()) QSKIP(reason->c_str());
        SiteLog site;
        const std::string database = site.fresh_database();
        const auto& fixture = GoldenCaseNamed("rows_of_every_action");
        site.add_rows(database, fixture.rows);
        QSettings(QStringLiteral("Quorvane"), QStringLiteral("Pellory")).clear();

        TempFolder folder;
        MakeLogDatabase(folder / "Log.db", {});
        auto dialog = MakeDialog(folder.path(), fixture.start);
        ShowActive(dialog.get());
        Child<QDateEdit>(dialog.get(), "finishDatePicker")->setDate(DateOf(fixture.finish));
        auto* source = Child<QComboBox>(dialog.get(), "sourceCombo");
        auto* field = Child<QLineEdit>(dialog.get(), "logPathEdit");
        source->setCurrentIndex(1);
        QCOMPARE(Child<QLabel>(dialog.get(), "logPathLabel")->text(),
                 QStringLiteral("Connection:"));
        QVERIFY(!Child<QPushButton>(dialog.get(), "browseButton")->isEnabled());
        QCOMPARE(field->text(), QString());
        const std::string connection = site.connection_string(database) + " password='not kept'";
        field->setText(QString::fromStdString(connection));

        for (int round = 0; round < 2; ++round) {
            const auto target = folder / ("site" + std::to_string(round) + ".csv");
            prompts_->save_answers.push_back(Native(target));
            auto* save = Child<QPushButton>(dialog.get(), "saveReportButton");
            QTest::mouseClick(save, Qt::LeftButton);
            // The report is made on a thread of the dialog's own; Save Report rests meanwhile.
            QVERIFY(!save->isEnabled());
            QTRY_VERIFY_WITH_TIMEOUT(save->isEnabled(), 30000);
            QVERIFY(ReadBytes(target) ==
                    ReadBytes(pellory::testing::GoldenPath("rows_of_every_action.csv")));
        }
        QCOMPARE(prompts_->messages.size(), std::size_t{1});
        QVERIFY(prompts_->messages[0].text.contains(QStringLiteral("never keeps a password")));
        const QString saved = QSettings(QStringLiteral("Quorvane"), QStringLiteral("Pellory"))
                                  .value(QStringLiteral("site/connection"))
                                  .toString();
        QVERIFY(!saved.isEmpty());
        QVERIFY2(!saved.contains(QStringLiteral("password")), qPrintable(saved));
        QVERIFY2(!saved.contains(QStringLiteral("not kept")), qPrintable(saved));

        // The Usage window reads the same site, on its worker, and shows its node.
        dialog->OnSysCommand(CPelloryDlg::kUsageCommand);
        auto* usage = dialog->findChild<pellory::CUsageWnd*>();
        QVERIFY(usage != nullptr);
        QSignalSpy shown(usage, &pellory::CUsageWnd::AnalysisShown);
        QVERIFY(shown.wait(30000));
        const auto* nodes = usage->findChild<QTableWidget*>(QStringLiteral("nodesTable"));
        QVERIFY(nodes != nullptr);
        QCOMPARE(nodes->rowCount(), 1);
        QCOMPARE(nodes->item(0, 0)->text(), QStringLiteral("node1"));
        QVERIFY2(usage->findChild<QLabel*>(QStringLiteral("statusLabel"))
                     ->text()
                     .contains(QStringLiteral("rows read")),
                 "analysed, not failed");
        usage->close();

        // Back to the file: its path again, and Browse works. A new dialog offers the saved
        // connection.
        source->setCurrentIndex(0);
        QCOMPARE(field->text(), Native(folder / "Log.db"));
        QVERIFY(Child<QPushButton>(dialog.get(), "browseButton")->isEnabled());
        auto again = MakeDialog(folder.path(), fixture.start);
        Child<QComboBox>(again.get(), "sourceCombo")->setCurrentIndex(1);
        QCOMPARE(Child<QLineEdit>(again.get(), "logPathEdit")->text(), saved);
    }

    void siteSourceThatCannotBeReachedSaysSo() {
        QSettings(QStringLiteral("Quorvane"), QStringLiteral("Pellory")).clear();
        TempFolder folder;
        MakeLogDatabase(folder / "Log.db", {});
        auto dialog = MakeDialog(folder.path());
        ShowActive(dialog.get());
        Child<QComboBox>(dialog.get(), "sourceCombo")->setCurrentIndex(1);
        Child<QLineEdit>(dialog.get(), "logPathEdit")
            ->setText(QStringLiteral("host=127.0.0.1 port=%1 dbname=quorvane")
                          .arg(test_support::free_port()));
        prompts_->save_answers.push_back(Native(folder / "report.csv"));
        QTest::mouseClick(Child<QPushButton>(dialog.get(), "saveReportButton"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(prompts_->messages.size(), std::size_t{1}, 30000);
        QVERIFY2(prompts_->messages[0].text.startsWith(
                     QStringLiteral("cannot reach the site database at 127.0.0.1:")),
                 qPrintable(prompts_->messages[0].text));
        QVERIFY(!std::filesystem::exists(folder / "report.csv"));  // nothing written
        QVERIFY(Child<QPushButton>(dialog.get(), "saveReportButton")->isEnabled());
        QVERIFY(dialog->isVisible());
        QVERIFY(QSettings(QStringLiteral("Quorvane"), QStringLiteral("Pellory"))
                    .value(QStringLiteral("site/connection"))
                    .isNull());
    }

    void earliestDateIsTheFirstReportableDay() {
        TempFolder folder;
        MakeLogDatabase(folder / "Log.db",
                        {{"10.0.0.1", "EPOCH", "1970-01-01 12:00:00", "SignIn_Success", 1}});
        auto dialog = MakeDialog(folder.path());
        ShowActive(dialog.get());
        auto* start = Child<QDateEdit>(dialog.get(), "startDatePicker");
        start->setDate(QDate(1969, 12, 31));
        QCOMPARE(start->date(), QDate(1970, 1, 1));
        start->setFocus();
        start->setCurrentSection(QDateTimeEdit::DaySection);
        QTest::keyClick(start, Qt::Key_Down);
        QCOMPARE(start->date(), QDate(1970, 1, 1));

        prompts_->save_answers.push_back(Native(folder / "epoch.csv"));
        QTest::mouseClick(Child<QPushButton>(dialog.get(), "saveReportButton"), Qt::LeftButton);
        QVERIFY(prompts_->messages.empty());
        QVERIFY(QString::fromStdString(ReadBytes(folder / "epoch.csv")).contains("EPOCH"));
    }
};

QTEST_MAIN(PelloryDialogTest)
#include "pellory_dialog_test.moc"
