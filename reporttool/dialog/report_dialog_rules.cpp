#include "reporttool/dialog/report_dialog_rules.h"

#include <SQLiteCpp/Exception.h>

#include <array>
#include <ctime>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/known_folders.h"
#include "platform/system_paths.h"
#include "reporttool/core/site_connection_string.h"
#include "reporttool/core/site_log_source.h"

namespace pellory {
namespace {

// The products whose service instance the report tool looks after, in the order they are
// tested: the program's name and the instance name of its service.
struct Product {
    std::string_view program;
    std::string_view instance;
};
constexpr std::array<Product, 3> kProducts{{
    {"Ravelin", "RavelinQuorvane"},
    {"Tressock", "TressockQuorvane"},
    {"Mirrowen", "MirrowenQuorvane"},
}};

bool EntryExists(const std::string& path) {
    std::error_code error;  // an entry that cannot be examined counts as absent
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

bool ProductPresent(const std::string& program_folder, std::string_view program) {
    const std::string base = program_folder + "/" + std::string(program);
    return EntryExists(base) || EntryExists(base + ".exe");
}

}  // namespace

std::string DefaultLogFolder(const std::string& public_documents,
                             const std::filesystem::path& program_folder) {
    std::string folder = public_documents;
    for (const Product& product : kProducts) {
        if (ProductPresent(program_folder.string(), product.program)) {
            folder += "/";
            folder += product.instance;
            break;
        }
    }
    return folder + "/";
}

std::string GetDefaultLogFolder() {
    std::string documents;
    try {
        documents = platform::public_documents_folder(true).string();
    } catch (const std::exception&) {
        // Without Public Documents the default path starts at the product folder.
    }
    return DefaultLogFolder(documents, platform::module_path().parent_path());
}

bool PathAllowsSaveReport(const std::string& log_path) {
    return log_path.find(".db") != std::string::npos;
}

PickerValue LocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return PickerValue{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour,        local.tm_min,     local.tm_sec};
}

ReportDialogRules::ReportDialogRules(PickerValue now, ReportClock clock)
    : m_timeStart(now), m_timeFinish(now), clock_(std::move(clock)), run_report_(RunAtOnce()) {}

void ReportDialogRules::ExchangeFromControls(const DialogControls& controls) {
    (source_ == SourceKind::kSite ? m_strSiteConnection : m_strLogPath) = controls.LogPathText();
    m_timeStart = controls.StartValue();
    m_timeFinish = controls.FinishValue();
}

void ReportDialogRules::ExchangeToControls(DialogControls& controls) const {
    controls.SetLogPathText(source_ == SourceKind::kSite ? m_strSiteConnection : m_strLogPath);
    controls.SetStartValue(m_timeStart);
    controls.SetFinishValue(m_timeFinish);
}

void ReportDialogRules::EnableFileSave(DialogControls& controls, bool enabled) {
    file_allows_save_ = enabled;
    controls.EnableSaveReport(enabled);
}

bool ReportDialogRules::TryOpenLog(DialogControls& controls) const {
    try {
        SQLite::Database check = OpenLogReadOnly(m_strLogPath);
        return true;
    } catch (const SQLite::Exception& error) {
        controls.ShowMessage(LogErrorText(error), MessageIcon::kExclamation);
        return false;
    }
}

void ReportDialogRules::OnInitDialog(DialogControls& controls, const std::string& default_folder) {
    // The pickers show the construction time before anything else happens.
    ExchangeToControls(controls);
    m_strSiteConnection = controls.SavedSiteConnection();
    m_strLogPath = default_folder + "Log.db";
    if (!PathAllowsSaveReport(m_strLogPath)) EnableFileSave(controls, false);
    ExchangeToControls(controls);
    CheckLogFile(controls);
}

void ReportDialogRules::CheckLogFile(DialogControls& controls) {
    ExchangeFromControls(controls);
    TryOpenLog(controls);
    ExchangeToControls(controls);
}

void ReportDialogRules::OnBrowse(DialogControls& controls, const std::string& default_folder) {
    if (source_ == SourceKind::kSite) return;  // a site is no file to browse for
    ExchangeFromControls(controls);
    if (const auto chosen = controls.AskLogFile(default_folder)) {
        m_strLogPath = chosen->string();
        EnableFileSave(controls, true);
    }
    // A cancelled choice tries the path from the field again.
    if (!TryOpenLog(controls)) return;
    ExchangeToControls(controls);
}

void ReportDialogRules::OnDateTimeChange(DialogControls& controls) {
    ExchangeFromControls(controls);
    ExchangeToControls(controls);
    const PickerValue start = controls.StartValue();
    const PickerValue finish = controls.FinishValue();
    if (FinishBeforeStart(start, finish)) {
        controls.SetFinishValue(start);
        ExchangeFromControls(controls);
        controls.ShowMessage("Invalid Finish Date", MessageIcon::kError);
    }
    if (source_ == SourceKind::kLogFile && !PathAllowsSaveReport(m_strLogPath)) {
        EnableFileSave(controls, false);
    }
    ExchangeToControls(controls);
}

void ReportDialogRules::OnSourceChange(DialogControls& controls) {
    const SourceKind chosen = controls.Source();
    if (chosen == source_) return;
    ExchangeFromControls(controls);
    source_ = chosen;
    controls.ShowSourceKind(source_);
    controls.EnableSaveReport(source_ == SourceKind::kSite || file_allows_save_);
    ExchangeToControls(controls);
}

void ReportDialogRules::OnSaveReport(DialogControls& controls) {
    if (source_ == SourceKind::kSite) {
        SaveSiteReport(controls);
        return;
    }
    // No exchange here: the member is the path as last taken from the field or from Browse.
    try {
        SqliteLogSource source(OpenLogReadOnly(m_strLogPath));
        if (const auto chosen = AskChosenReport(controls)) WriteReport(source, *chosen);
    } catch (...) {
        ShowSaveFailure(controls, std::current_exception());
    }
}

void ReportDialogRules::SaveSiteReport(DialogControls& controls) {
    // The connection string is taken as it stands in the field: it has no other moment.
    ExchangeFromControls(controls);
    const auto chosen = AskChosenReport(controls);
    if (!chosen) return;
    controls.EnableSaveReport(false);  // until this report is done
    const std::string connection = m_strSiteConnection;
    run_report_(
        [this, connection, report = *chosen] {
            SiteLogSource source(connection);
            WriteReport(source, report);
        },
        [this, &controls, connection](std::exception_ptr failure) {
            controls.EnableSaveReport(source_ == SourceKind::kSite || file_allows_save_);
            if (failure) {
                ShowSaveFailure(controls, failure);
                return;
            }
            // The server took the connection: remember it, never with its password.
            const std::string kept = WithoutPassword(connection);
            if (kept != connection && warned_password_of_ != connection) {
                warned_password_of_ = connection;
                controls.ShowMessage(
                    "The connection string holds a password. Pellory uses it for this session "
                    "but never keeps a password: it remembers the connection without it. Put "
                    "the password into your password file (~/.pgpass, or the file PGPASSFILE "
                    "names) instead.",
                    MessageIcon::kExclamation);
            }
            controls.SaveSiteConnection(kept);
        });
}

std::optional<ReportDialogRules::ChosenReport> ReportDialogRules::AskChosenReport(
    DialogControls& controls) const {
    ChosenReport chosen;
    chosen.start = controls.StartValue();
    chosen.finish = controls.FinishValue();
    const int index = controls.FormatIndex();
    chosen.format = index == 0   ? ReportFormat::kCsv
                    : index == 2 ? ReportFormat::kCsvUtf8
                                 : ReportFormat::kXml;
    const auto target = controls.AskReportFile(chosen.format);
    if (!target) return std::nullopt;
    chosen.target = *target;
    return chosen;
}

void ReportDialogRules::WriteReport(LogSource& source, const ChosenReport& report) const {
    switch (report.format) {
        case ReportFormat::kCsv:
            WriteCsvReport(source, report.start, report.finish, report.target);
            break;
        case ReportFormat::kCsvUtf8:
            WriteCsvReport(source, report.start, report.finish, report.target, CsvEncoding::kUtf8);
            break;
        case ReportFormat::kXml:
            WriteXmlReport(source, report.start, report.finish, report.target, clock_);
            break;
    }
}

void ReportDialogRules::ShowSaveFailure(DialogControls& controls, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SQLite::Exception& error) {
        controls.ShowMessage(LogErrorText(error), MessageIcon::kExclamation);
    } catch (const ReportTargetIsLogError& error) {
        controls.ShowMessage(error.what(), MessageIcon::kError);
    } catch (const PeriodError& error) {
        controls.ShowMessage(error.what(), MessageIcon::kError);
    } catch (const std::exception& error) {
        // The site's failures and the report file's: what went wrong, in the source's words.
        controls.ShowMessage(error.what(), MessageIcon::kExclamation);
    }
}

ReportRunner RunAtOnce() {
    return
        [](const std::function<void()>& work, const std::function<void(std::exception_ptr)>& done) {
            std::exception_ptr failure;
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            done(failure);
        };
}

void ReportDialogRules::OnOK(DialogControls& controls) {
    ExchangeFromControls(controls);
}

}  // namespace pellory
