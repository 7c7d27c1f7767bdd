#pragma once
// The decisions of Pellory's report dialog, apart from any widget: where the log file is
// looked for by default, when the path typed into the field becomes the path that is used,
// when Save Report is enabled, and how a finish before the start is refused.
//
// The rows come from a Log.db or, chosen in the source box, from a site's database, named by a
// libpq connection string in the same field (the Browse button then rests). Each source keeps
// its own member: m_strLogPath for the file, m_strSiteConnection for the site; a switch of
// the source shows the other one's in the field. The site's connection is remembered between
// runs without its password: one typed into the field is used for this run only, and the user
// is told that it was not kept.
//
// The dialog keeps two copies of the log path: the text in its field and the member
// m_strLogPath. The field is taken into the member only at the start-up check, at the start
// of Browse and during a date change; Save Report uses the member as it stands. The window
// (CPelloryDlg) implements DialogControls and forwards each event to ReportDialogRules.
//
// Everything here runs on the dialog's one thread.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "reporttool/core/report_source.h"
#include "reporttool/core/report_writers.h"

namespace pellory {

// The default folder of Log.db, always ending in '/': `public_documents` (empty when the
// lookup failed), then the data folder of the first product found beside the program
// ("RavelinQuorvane", "TressockQuorvane", "MirrowenQuorvane", tested in that order), or
// nothing when none is. A product counts as present when an entry named after it exists in
// `program_folder`, with or without ".exe", file or folder; an entry that cannot be examined
// (access denied) counts as absent. Never throws.
std::string DefaultLogFolder(const std::string& public_documents,
                             const std::filesystem::path& program_folder);

// DefaultLogFolder for this machine: Public Documents (created when missing; empty when that
// fails) and the folder of the running program.
std::string GetDefaultLogFolder();

// Save Report may stay enabled only for a path that contains ".db" (case-sensitive,
// anywhere in the text).
bool PathAllowsSaveReport(const std::string& log_path);

// The local date and time now, as a picker value.
PickerValue LocalNow();

// The earliest date the pickers offer: the first day that a report period can start on.
inline constexpr PickerValue kEarliestPickerDate{1970, 1, 1, 0, 0, 0};

// The formats of combo box 1005, in its order: CSV in ISO-8859-1 (the first and default
// entry), XML, CSV in UTF-8.
enum class ReportFormat { kCsv, kXml, kCsvUtf8 };
enum class MessageIcon { kExclamation, kError };

// Runs a site report's `work` (connecting, reading and writing: it may take long), then
// `done` with its failure (null when it succeeded) on the dialog's thread. The window runs the
// work on a thread of its own so that it stays responsive; the window must outlive both.
using ReportRunner = std::function<void(const std::function<void()>& work,
                                        const std::function<void(std::exception_ptr)>& done)>;
// Runs the work and then `done` at once, on the caller's thread.
ReportRunner RunAtOnce();

// What the rules need from the window: its controls and the questions it asks the user.
// Text is UTF-8. Setting a picker raises no date change notification.
class DialogControls {
public:
    virtual ~DialogControls() = default;

    // Edit box 1002.
    virtual std::string LogPathText() const = 0;
    virtual void SetLogPathText(const std::string& text) = 0;
    // Date pickers 1003 and 1004: the chosen date with the time of day it carries.
    virtual PickerValue StartValue() const = 0;
    virtual void SetStartValue(const PickerValue& value) = 0;
    virtual PickerValue FinishValue() const = 0;
    virtual void SetFinishValue(const PickerValue& value) = 0;
    // Combo box 1005: the selected index, -1 when nothing is selected.
    virtual int FormatIndex() const = 0;
    // Push button 1013.
    virtual void EnableSaveReport(bool enabled) = 0;

    // Asks for a Log.db to open, starting in `initial_folder`; nullopt when cancelled.
    virtual std::optional<std::filesystem::path> AskLogFile(const std::string& initial_folder) = 0;
    // Asks where to save a report of `format`, confirming before an existing file is replaced;
    // nullopt when cancelled.
    virtual std::optional<std::filesystem::path> AskReportFile(ReportFormat format) = 0;
    // Shows `text` in a modal message box with an OK button.
    virtual void ShowMessage(const std::string& text, MessageIcon icon) = 0;

    // The source box: the chosen source (a window without the box reads a Log.db).
    virtual SourceKind Source() const { return SourceKind::kLogFile; }
    // Shows what the field holds for `source` (its label) and rests Browse for a site.
    virtual void ShowSourceKind(SourceKind) {}
    // The site's connection string remembered from the last run (never with a password), and
    // remembering one.
    virtual std::string SavedSiteConnection() const { return {}; }
    virtual void SaveSiteConnection(const std::string&) {}
};

// The dialog's state and its handlers. The handlers take the window's controls for the
// duration of the call and keep no reference to them.
class ReportDialogRules {
public:
    // `now` is the construction time that both pickers start at; `clock` stamps XML reports.
    explicit ReportDialogRules(PickerValue now = LocalNow(), ReportClock clock = current_time);

    // Dialog start, after the controls exist: puts the default path into the member, disables
    // Save Report if it lacks ".db", shows the members in the controls and runs CheckLogFile.
    // `default_folder` is GetDefaultLogFolder() in the program.
    void OnInitDialog(DialogControls& controls, const std::string& default_folder);
    // Takes the field into the member, tries to open it and reports a failure; then shows
    // the members in the controls either way.
    void CheckLogFile(DialogControls& controls);
    // Browse: takes the field, lets the user choose a file (a confirmed choice becomes the
    // member and enables Save Report), then tries to open the member. On failure the message
    // is shown and the field keeps its old text.
    void OnBrowse(DialogControls& controls, const std::string& default_folder);
    // A date picker changed: takes the field and the pickers, refuses a finish before the
    // start ("Invalid Finish Date", finish set to the start) and disables Save Report for a
    // path without ".db".
    void OnDateTimeChange(DialogControls& controls);
    // Save Report: opens the member's path read-only, takes the period from the pickers and the
    // format from the combo box, asks for the target and writes the report. Database, file and
    // period errors are shown (a change the service left unfinished in the log with what to
    // do about it); a target that is the log itself is refused with a message before anything
    // is written. The dialog keeps its values.
    void OnSaveReport(DialogControls& controls);
    // Enter outside a push button: takes the controls' values before the dialog closes.
    void OnOK(DialogControls& controls);
    // How site reports run (RunAtOnce until the window gives its own). For a site, Save Report
    // asks for the target first, then rests while `runner` connects and writes; the end shows
    // a failure, or remembers the connection without its password (telling the user once when
    // it held one). The controls then must outlive the run.
    void SetReportRunner(ReportRunner runner) { run_report_ = std::move(runner); }
    // The source box changed: the field's text goes to the member of the source it was
    // shown for, and the field shows the member of the new one. Save Report is enabled for a
    // site, and for a file as the rules above left it.
    void OnSourceChange(DialogControls& controls);

    // The chosen source as this run holds it (a site's connection string perhaps with a
    // password the user typed): the log path or the site's connection.
    SourceKind source() const { return source_; }
    const std::string& site_connection() const { return m_strSiteConnection; }
    ReportSource report_source() const {
        return source_ == SourceKind::kSite ? ReportSource(SourceKind::kSite, m_strSiteConnection)
                                            : ReportSource(m_strLogPath);
    }

    // The members, as the data exchange left them.
    const std::string& log_path() const { return m_strLogPath; }
    const PickerValue& start_value() const { return m_timeStart; }
    const PickerValue& finish_value() const { return m_timeFinish; }

private:
    void ExchangeFromControls(const DialogControls& controls);
    void ExchangeToControls(DialogControls& controls) const;
    // Opens the member's path and closes it again; shows the database's message on failure.
    bool TryOpenLog(DialogControls& controls) const;
    // A report as the controls ask for it: the pickers' period, the combo box's format and
    // the target the user chose.
    struct ChosenReport {
        PickerValue start;
        PickerValue finish;
        ReportFormat format = ReportFormat::kCsv;
        std::filesystem::path target;
    };
    // Save Report from the site (see SetReportRunner).
    void SaveSiteReport(DialogControls& controls);
    // Reads the period and the format and asks for the target; nullopt when cancelled.
    std::optional<ChosenReport> AskChosenReport(DialogControls& controls) const;
    // Writes `report` from `source`. Throws as the writers. Any thread.
    void WriteReport(LogSource& source, const ChosenReport& report) const;
    // Shows a failure of Save Report with the icon its kind calls for.
    static void ShowSaveFailure(DialogControls& controls, std::exception_ptr failure);
    // Enables or disables Save Report for the file, and keeps that state for a switch back.
    void EnableFileSave(DialogControls& controls, bool enabled);

    std::string m_strLogPath;
    std::string m_strSiteConnection;
    SourceKind source_ = SourceKind::kLogFile;
    bool file_allows_save_ = true;    // Save Report's state for the file, kept across a switch
    std::string warned_password_of_;  // the connection whose password the user was told of
    PickerValue m_timeStart;
    PickerValue m_timeFinish;
    ReportClock clock_;
    ReportRunner run_report_;
};

}  // namespace pellory
