#include "reporttool/dialog/pellory_dlg.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalBlocker>

#include "reporttool/dialog/about_dlg.h"
#include "reporttool/dialog/dialog_resources.h"
#include "reporttool/dialog/usage_window.h"
#include "reporttool/dialog/widen_text.h"

namespace pellory {
namespace {

const QStringList kRequiredControls = {
    QStringLiteral("logPathEdit"),     QStringLiteral("browseButton"),
    QStringLiteral("startDatePicker"), QStringLiteral("finishDatePicker"),
    QStringLiteral("fileFormatCombo"), QStringLiteral("saveReportButton"),
    QStringLiteral("cancelButton"),
};

// The locale's short date format, with a two-digit year widened to four digits so that no
// date is ambiguous in the picker.
QString ShortDateFormat() {
    QString format = QLocale().dateFormat(QLocale::ShortFormat);
    static const QRegularExpression two_digit_year(QStringLiteral("(?<!y)yy(?!y)"));
    format.replace(two_digit_year, QStringLiteral("yyyy"));
    return format;
}

void PreparePicker(QDateEdit* picker) {
    picker->setDisplayFormat(ShortDateFormat());
    picker->setCalendarPopup(true);
    // Periods start in 1970 at the earliest; earlier dates are not offered at all.
    picker->setMinimumDate(
        QDate(kEarliestPickerDate.year, kEarliestPickerDate.month, kEarliestPickerDate.day));
}

}  // namespace

CPelloryDlg::CPelloryDlg(std::unique_ptr<UserPrompts> prompts, ReportDialogRules rules,
                         QWidget* parent)
    : QDialog(parent),
      prompts_(prompts ? std::move(prompts) : std::make_unique<QtUserPrompts>()),
      rules_(std::move(rules)) {
    m_hIcon = ProgramIcon();
    const PickerValue now = rules_.start_value();
    picker_time_ = QTime(now.hour, now.minute, now.second);

    QWidget* form =
        LoadDialogForm(QStringLiteral("dialogs/main_dialog.ui"), this, kRequiredControls);
    if (form == nullptr) return;  // only when the program's own resources are missing
    form->move(0, 0);
    setWindowTitle(form->windowTitle());
    setFixedSize(form->size());
    // No minimise or maximise box; the window gets its own taskbar entry.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

    log_path_edit_ = form->findChild<QLineEdit*>(QStringLiteral("logPathEdit"));
    start_picker_ = form->findChild<QDateEdit*>(QStringLiteral("startDatePicker"));
    finish_picker_ = form->findChild<QDateEdit*>(QStringLiteral("finishDatePicker"));
    m_cbFileFormat = form->findChild<QComboBox*>(QStringLiteral("fileFormatCombo"));
    m_btnSaveReport = form->findChild<QPushButton*>(QStringLiteral("saveReportButton"));
    auto* browse = form->findChild<QPushButton*>(QStringLiteral("browseButton"));
    browse_button_ = browse;
    log_path_label_ = form->findChild<QLabel*>(QStringLiteral("logPathLabel"));
    source_combo_ = form->findChild<QComboBox*>(QStringLiteral("sourceCombo"));
    auto* cancel = form->findChild<QPushButton*>(QStringLiteral("cancelButton"));

    PreparePicker(start_picker_);
    PreparePicker(finish_picker_);
    start_picker_->installEventFilter(this);
    finish_picker_->installEventFilter(this);
    // No push button is the default one: Enter outside a button reaches OnOK.
    for (QPushButton* button : form->findChildren<QPushButton*>()) button->setDefault(false);

    connect(browse, &QPushButton::clicked, this, &CPelloryDlg::OnBrowse);
    connect(m_btnSaveReport, &QPushButton::clicked, this, &CPelloryDlg::OnSaveReport);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(start_picker_, &QDateEdit::dateChanged, this, &CPelloryDlg::OnDateTimeChange);
    connect(finish_picker_, &QDateEdit::dateChanged, this, &CPelloryDlg::OnDateTimeChange);
    // A site report connects and reads over the network: on a thread of its own, its end
    // back on this one (dropped by Qt when the dialog is gone by then).
    rules_.SetReportRunner([this](const std::function<void()>& work,
                                  const std::function<void(std::exception_ptr)>& done) {
        if (report_worker_.joinable()) report_worker_.join();
        report_worker_ = std::thread([this, work, done] {
            std::exception_ptr failure;
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            QMetaObject::invokeMethod(
                this,
                [this, done, failure] {
                    report_worker_.join();
                    done(failure);
                },
                Qt::QueuedConnection);
        });
    });
    if (source_combo_ != nullptr) {
        connect(source_combo_, &QComboBox::currentIndexChanged, this, &CPelloryDlg::OnSourceChange);
    }
}

CPelloryDlg::~CPelloryDlg() {
    if (report_worker_.joinable()) report_worker_.join();
}

bool CPelloryDlg::OnInitDialog(const std::string& default_folder) {
    if (log_path_edit_ == nullptr) return false;
    setWindowIcon(m_hIcon);

    m_imgBanner = LoadBanner();
    m_nBannerWidth = m_imgBanner.width();
    m_nBannerHeight = m_imgBanner.height();

    m_cbFileFormat->clear();
    m_cbFileFormat->addItem(QStringLiteral("CSV"));
    m_cbFileFormat->addItem(QStringLiteral("XML"));
    // Every name kept, for clients named beyond ISO-8859-1; the plain CSV stays the default.
    m_cbFileFormat->addItem(QStringLiteral("CSV UTF-8"));
    m_cbFileFormat->setCurrentIndex(0);

    default_folder_ = default_folder;
    rules_.OnInitDialog(*this, default_folder_);
    log_path_edit_->setFocus();
    return true;
}

int CPelloryDlg::DoModal() {
    if (!OnInitDialog()) return QDialog::Rejected;
    return exec();
}

QMenu* CPelloryDlg::CreateSystemMenu() {
    auto* menu = new QMenu(this);
    menu->addAction(QStringLiteral("&Close"))->setData(kCloseCommand);
    menu->addSeparator();
    menu->addAction(QStringLiteral("&Usage..."))->setData(kUsageCommand);
    const QString about = LoadResourceString(QStringLiteral("strings/about_entry.txt"));
    if (!about.isEmpty()) menu->addAction(about)->setData(kAboutCommand);
    return menu;
}

void CPelloryDlg::OnSysCommand(unsigned command) {
    if ((command & 0xFFF0u) == kAboutCommand) {
        CAboutDlg about(this);
        about.exec();
    } else if ((command & 0xFFF0u) == kUsageCommand) {
        OnUsage();
    } else if ((command & 0xFFF0u) == kCloseCommand) {
        reject();
    }
}

void CPelloryDlg::OnUsage() {
    auto* window =
        new CUsageWnd(rules_.report_source(), StartValue(), FinishValue(), *prompts_, {}, this);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    window->OnAnalyse();
}

void CPelloryDlg::contextMenuEvent(QContextMenuEvent* event) {
    std::unique_ptr<QMenu> menu(CreateSystemMenu());
    if (QAction* chosen = menu->exec(event->globalPos())) OnSysCommand(chosen->data().toUInt());
}

void CPelloryDlg::paintEvent(QPaintEvent* event) {
    if (!m_imgBanner.isNull()) {
        // One banner pixel per screen pixel, whatever the scaling of the screen.
        const qreal ratio = devicePixelRatioF();
        QImage banner = m_imgBanner;
        banner.setDevicePixelRatio(ratio);
        QPainter painter(this);
        painter.drawImage(QPoint(0, 0), banner);
        // A dialog font wider than the banner's leaves a strip on the right; the banner's last
        // column carries on across it so that the band reaches the edge.
        const QRectF drawn(QPointF(0, 0), QSizeF(m_nBannerWidth, m_nBannerHeight) / ratio);
        if (drawn.right() < width()) {
            painter.drawImage(QRectF(drawn.right(), 0, width() - drawn.right(), drawn.height()),
                              m_imgBanner, QRectF(m_nBannerWidth - 1, 0, 1, m_nBannerHeight));
        }
    }
    QDialog::paintEvent(event);
}

void CPelloryDlg::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    // A focused push button takes Enter itself; anywhere else Enter ends the dialog with OK.
    if (enter && plain && qobject_cast<QPushButton*>(focusWidget()) == nullptr) {
        OnOK();
        return;
    }
    QDialog::keyPressEvent(event);  // Escape cancels
}

bool CPelloryDlg::eventFilter(QObject* watched, QEvent* event) {
    // Tab leaves a date picker for the next control, as everywhere else in the dialog; the
    // arrow keys move between its day, month and year.
    if ((watched == start_picker_ || watched == finish_picker_) &&
        event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool ctrl_or_alt = key->modifiers() & (Qt::ControlModifier | Qt::AltModifier);
        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && !ctrl_or_alt) {
            focusNextPrevChild(key->key() == Qt::Key_Tab &&
                               !(key->modifiers() & Qt::ShiftModifier));
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CPelloryDlg::OnBrowse() {
    rules_.OnBrowse(*this, default_folder_);
}

void CPelloryDlg::OnSaveReport() {
    rules_.OnSaveReport(*this);
}

void CPelloryDlg::OnDateTimeChange() {
    rules_.OnDateTimeChange(*this);
}

void CPelloryDlg::OnSourceChange() {
    rules_.OnSourceChange(*this);
}

void CPelloryDlg::OnOK() {
    rules_.OnOK(*this);
    accept();
}

std::string CPelloryDlg::LogPathText() const {
    return log_path_edit_->text().toStdString();
}

void CPelloryDlg::SetLogPathText(const std::string& text) {
    log_path_edit_->setText(QString::fromStdString(text));
}

PickerValue CPelloryDlg::PickerValueOf(const QDateEdit* picker) const {
    const QDate date = picker->date();
    return PickerValue{date.year(),         date.month(),          date.day(),
                       picker_time_.hour(), picker_time_.minute(), picker_time_.second()};
}

void CPelloryDlg::SetPicker(QDateEdit* picker, const PickerValue& value) {
    const QSignalBlocker quiet(picker);  // setting a picker is no change by the user
    picker->setDate(QDate(value.year, value.month, value.day));
}

PickerValue CPelloryDlg::StartValue() const {
    return PickerValueOf(start_picker_);
}
void CPelloryDlg::SetStartValue(const PickerValue& value) {
    SetPicker(start_picker_, value);
}
PickerValue CPelloryDlg::FinishValue() const {
    return PickerValueOf(finish_picker_);
}
void CPelloryDlg::SetFinishValue(const PickerValue& value) {
    SetPicker(finish_picker_, value);
}

int CPelloryDlg::FormatIndex() const {
    return m_cbFileFormat->currentIndex();
}

void CPelloryDlg::EnableSaveReport(bool enabled) {
    m_btnSaveReport->setEnabled(enabled);
}

std::optional<std::filesystem::path> CPelloryDlg::AskLogFile(const std::string& initial_folder) {
    const auto chosen =
        prompts_->AskOpenFile(this, QStringLiteral("SQLite (*.db)"), QStringLiteral("db"),
                              QString::fromStdString(initial_folder));
    if (!chosen) return std::nullopt;
    return std::filesystem::path(chosen->toStdString());
}

std::optional<std::filesystem::path> CPelloryDlg::AskReportFile(ReportFormat format) {
    const bool xml = format == ReportFormat::kXml;
    const QString filter = xml ? QStringLiteral("XML Format (*.xml)")
                           : format == ReportFormat::kCsvUtf8
                               ? QStringLiteral("CSV UTF-8 (Comma delimited) (*.csv)")
                               : QStringLiteral("CSV (Comma delimited) (*.csv)");
    const auto chosen =
        prompts_->AskSaveFile(this, filter, xml ? QStringLiteral("xml") : QStringLiteral("csv"));
    if (!chosen) return std::nullopt;
    return std::filesystem::path(chosen->toStdString());
}

SourceKind CPelloryDlg::Source() const {
    return source_combo_ != nullptr && source_combo_->currentIndex() == 1 ? SourceKind::kSite
                                                                          : SourceKind::kLogFile;
}

void CPelloryDlg::ShowSourceKind(SourceKind source) {
    const bool site = source == SourceKind::kSite;
    if (log_path_label_ != nullptr) {
        log_path_label_->setText(site ? QStringLiteral("Connection:")
                                      : QStringLiteral("Log file path:"));
    }
    browse_button_->setEnabled(!site);
    log_path_edit_->setPlaceholderText(
        site ? QStringLiteral("host=... dbname=quorvane user=quorvane_report") : QString());
}

std::string CPelloryDlg::SavedSiteConnection() const {
    return QSettings(QStringLiteral("Quorvane"), QStringLiteral("Pellory"))
        .value(QStringLiteral("site/connection"))
        .toString()
        .toStdString();
}

void CPelloryDlg::SaveSiteConnection(const std::string& connection) {
    QSettings(QStringLiteral("Quorvane"), QStringLiteral("Pellory"))
        .setValue(QStringLiteral("site/connection"), QString::fromStdString(connection));
}

void CPelloryDlg::ShowMessage(const std::string& text, MessageIcon icon) {
    prompts_->ShowMessage(
        this, WidenText(text),
        icon == MessageIcon::kError ? QMessageBox::Critical : QMessageBox::Warning);
}

}  // namespace pellory
