#pragma once
// Pellory's main window: one modal dialog with the log path, the period, the file format and
// Save Report. It shows the rules of ReportDialogRules and forwards every event to them; it
// decides nothing itself.
//
// Controls (object names in dialogs/main_dialog.ui, with their numbers):
//   logPathEdit 1002, browseButton 1001, startDatePicker 1003, finishDatePicker 1004,
//   fileFormatCombo 1005, saveReportButton 1013, cancelButton 2; and the source box
//   sourceCombo ("Log file", "Site database"), which a satellite form may leave out (the
//   dialog then reads Log.db files only). The site's connection string is remembered in the
//   user's settings (QSettings "Quorvane"/"Pellory", key site/connection), never with a
//   password.
//
// GUI thread only.

#include <QDateEdit>
#include <QDialog>
#include <QIcon>
#include <QImage>
#include <QTime>
#include <memory>
#include <thread>

#include "reporttool/dialog/report_dialog_rules.h"
#include "reporttool/dialog/user_prompts.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;

namespace pellory {

class CPelloryDlg : public QDialog, private DialogControls {
    Q_OBJECT

public:
    // The menu command that opens the About box, the one that opens the Usage window, and the
    // one that closes the dialog.
    static constexpr unsigned kAboutCommand = 0x0010;
    static constexpr unsigned kUsageCommand = 0x0020;
    static constexpr unsigned kCloseCommand = 0xF060;

    // Builds the dialog from its form and loads the icon. `prompts` answers the modal boxes
    // (QtUserPrompts when null); `rules` carries the construction time and the report clock.
    explicit CPelloryDlg(std::unique_ptr<UserPrompts> prompts = nullptr,
                         ReportDialogRules rules = ReportDialogRules{}, QWidget* parent = nullptr);
    ~CPelloryDlg() override;

    // The dialog's start: menu entry, icons, banner, format box, default path and the start-up
    // check, whose message appears before the dialog is shown. Call once, before showing.
    // Returns false, doing nothing, when the form could not be built.
    // `default_folder` is GetDefaultLogFolder() in the program.
    bool OnInitDialog(const std::string& default_folder = GetDefaultLogFolder());
    // OnInitDialog, then runs the dialog modally; returns QDialog's result (Rejected at once
    // when the form could not be built).
    int DoModal();

    // The dialog's context menu, standing in for the system menu: "&Close", a separator,
    // "&Usage..." and (when the About string is not empty) the About entry. Each action's data
    // is its command for OnSysCommand. The caller owns the menu.
    QMenu* CreateSystemMenu();
    // Runs a menu command: the About box for kAboutCommand (low four bits ignored), the Usage
    // window for kUsageCommand, closing for kCloseCommand, nothing otherwise.
    void OnSysCommand(unsigned command);
    // Opens a Usage window (a child of the dialog, deleted when closed) for the log path the
    // dialog holds and the period of its pickers, and starts its analysis.
    void OnUsage();

    // The rules' state, for the caller that wants the values the dialog was left with.
    const ReportDialogRules& rules() const { return rules_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnBrowse();
    void OnSaveReport();
    void OnDateTimeChange();
    void OnOK();
    void OnSourceChange();

    // DialogControls
    std::string LogPathText() const override;
    void SetLogPathText(const std::string& text) override;
    PickerValue StartValue() const override;
    void SetStartValue(const PickerValue& value) override;
    PickerValue FinishValue() const override;
    void SetFinishValue(const PickerValue& value) override;
    int FormatIndex() const override;
    void EnableSaveReport(bool enabled) override;
    std::optional<std::filesystem::path> AskLogFile(const std::string& initial_folder) override;
    std::optional<std::filesystem::path> AskReportFile(ReportFormat format) override;
    void ShowMessage(const std::string& text, MessageIcon icon) override;
    SourceKind Source() const override;
    void ShowSourceKind(SourceKind source) override;
    std::string SavedSiteConnection() const override;
    void SaveSiteConnection(const std::string& connection) override;

    PickerValue PickerValueOf(const QDateEdit* picker) const;
    void SetPicker(QDateEdit* picker, const PickerValue& value);

    QIcon m_hIcon;
    QComboBox* m_cbFileFormat = nullptr;
    QPushButton* m_btnSaveReport = nullptr;
    QImage m_imgBanner;
    int m_nBannerWidth = 0;
    int m_nBannerHeight = 0;

    QLineEdit* log_path_edit_ = nullptr;
    QLabel* log_path_label_ = nullptr;
    QPushButton* browse_button_ = nullptr;
    QComboBox* source_combo_ = nullptr;  // null when the form has none
    QDateEdit* start_picker_ = nullptr;
    QDateEdit* finish_picker_ = nullptr;
    QTime picker_time_;  // the time of day both pickers carry: the construction time
    std::string default_folder_;
    std::unique_ptr<UserPrompts> prompts_;
    ReportDialogRules rules_;
    // Runs a site report's work (ReportRunner); joined before the dialog goes.
    std::thread report_worker_;
};

}  // namespace pellory
