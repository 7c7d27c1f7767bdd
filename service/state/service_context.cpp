#include "service/state/service_context.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdio>
#include <ctime>

#include "platform/known_folders.h"
#include "service/state/instance_name.h"
#include "service/state/registry_settings.h"

namespace {

// Each limit is that of a fixed buffer that the name or path passes through when it is
// handed to the operating system; beyond it the name cannot be used, so it is refused
// rather than cut short.
constexpr std::size_t kMaxInstanceNameInKeyPath = 34;  // "Software\" + name + "\" <= 44
constexpr std::size_t kMaxInstanceNameInDataFolder = 99;
constexpr std::size_t kMaxDataFolderPathBytes = 259;

// How long an append waits for a reader (the report tool) to release the file. Without a
// wait, a report being saved at the moment of a sign-in would make the append fail.
constexpr int kBusyTimeoutMs = 5000;
const int kOpenFlags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE;

// LOG with exactly its five columns, made at start-up and by an append that finds a fresh,
// empty database (the file or its folder was removed while the service ran); an existing LOG
// is left exactly as it is, whatever its columns.
constexpr const char* kCreateLogTableIfMissing =
    "CREATE TABLE IF NOT EXISTS LOG (client_ip TEXT, client_name TEXT, time TEXT, "
    "action TEXT, total_clients INTEGER)";
// Per connection: keep the rollback journal file between transactions (see log_event).
constexpr const char* kKeepJournalFile = "PRAGMA journal_mode=PERSIST";
// No column list: the row must fill exactly the five columns of LOG, in order.
constexpr const char* kInsertRow = "INSERT INTO LOG VALUES (?, ?, ?, ?, ?)";

// The current local time as "%Y-%m-%d %H:%M:%S": always 19 characters, so that text order
// is time order.
std::string local_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        throw std::runtime_error("the local time cannot be determined");
    }
    char text[30];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

// `text` in double quotes with \, " and control bytes escaped, so that a description of a
// row stays on one readable line whatever a client reported.
std::string quote_text(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string too_long(const std::string& what, const std::string& value, std::size_t limit,
                     const std::string& advice) {
    return what + " " + quote_text(value) + " is " + std::to_string(value.size()) +
           " bytes long, beyond the limit of " + std::to_string(limit) + " bytes; " + advice;
}

}  // namespace

ServiceContext& ServiceContext::instance() {
    static ServiceContext context;
    return context;
}

void ServiceContext::set_instance_name(const std::string& name) {
    instance_name_ = name;
}

std::string ServiceContext::instance_name() const {
    return instance_name_;
}

void ServiceContext::initialise() {
    // No other thread reads the port yet, so it is written without the lock.
    const std::string key_path = registry_key_path();
    port_ = read_registry_dword(key_path, "Port", 0);
    port_problem_ = unusable_dword_note(key_path, "Port");
    ensure_log_table();
}

std::optional<std::string> ServiceContext::port_problem() const {
    return port_problem_;
}

std::uint32_t ServiceContext::port() {
    std::lock_guard lock(mutex_);
    return port_;
}

std::string ServiceContext::registry_key_path() const {
    if (instance_name_.size() > kMaxInstanceNameInKeyPath) {
        throw std::length_error(too_long("the instance name", instance_name_,
                                         kMaxInstanceNameInKeyPath,
                                         "the registry key path Software\\<instance name>\\ "
                                         "cannot hold it; choose a shorter instance name"));
    }
    return "Software\\" + instance_name_ + "\\";
}

std::filesystem::path ServiceContext::data_folder() const {
    const std::filesystem::path folder = data_folder_path();
    // One level only: the Public Documents folder exists (made above); a missing parent in
    // the instance name itself is an error.
    std::error_code error;
    std::filesystem::create_directory(folder, error);
    if (error) throw std::filesystem::filesystem_error("create_directory", folder, error);
    return folder;
}

std::filesystem::path ServiceContext::database_path() const {
    const std::filesystem::path folder = data_folder_path();
    const std::string folder_text = folder.string();
    if (folder_text.size() > kMaxDataFolderPathBytes) {
        throw std::length_error(too_long("the data folder path", folder_text,
                                         kMaxDataFolderPathBytes,
                                         "choose a shorter instance name or system root"));
    }
    return data_folder() / "Log.db";
}

std::filesystem::path ServiceContext::data_folder_path() const {
    if (instance_name_.size() > kMaxInstanceNameInDataFolder) {
        throw std::length_error(too_long("the instance name", instance_name_,
                                         kMaxInstanceNameInDataFolder,
                                         "the data folder cannot be named after it; choose a "
                                         "shorter instance name"));
    }
    // Checked before anything is made: such a name would place Log.db elsewhere.
    if (const auto problem = instance_name_problem(instance_name_)) {
        throw std::invalid_argument("the instance name " + quote_text(instance_name_) +
                                    " is not allowed: " + *problem +
                                    "; choose a plain name such as \"Demo\"");
    }
    return platform::public_documents_folder(true) / instance_name_;
}

InsertResult ServiceContext::insert_client(const std::string& address) {
    std::lock_guard lock(mutex_);
    return clients_.insert(address).second ? InsertResult::inserted
                                           : InsertResult::already_signed_in;
}

bool ServiceContext::erase_client(const std::string& address) {
    std::lock_guard lock(mutex_);
    return clients_.erase(address) != 0;
}

std::int32_t ServiceContext::client_count() {
    std::lock_guard lock(mutex_);
    return static_cast<std::int32_t>(clients_.size());
}

void ServiceContext::ensure_log_table() {
    SQLite::Database database(database_path().string(), kOpenFlags, kBusyTimeoutMs);
    database.exec(kCreateLogTableIfMissing);
}

void ServiceContext::log_event(const std::string& client_ip, const std::string& client_name,
                               LogAction action, std::int32_t total_clients) {
    std::lock_guard lock(mutex_);
    std::string time_text;
    try {
        SQLite::Database database(database_path().string(), kOpenFlags, kBusyTimeoutMs);
        // Keep the rollback journal file from one append to the next (its header is zeroed
        // at each commit) rather than creating and deleting it for every row: an append then
        // skips a file creation, a directory sync and an unlink, which on a disk that
        // commits in about a millisecond is a tenth to a quarter of its time (bench/run,
        // row 2). It is the same rollback journal with the same syncs, so durability and the
        // report tool's read-only access are unchanged; the setting lasts for this
        // connection only, and Log.db-journal stays beside Log.db.
        database.exec(kKeepJournalFile);
        // Without this, every row after a removal of Log.db would be lost until the next
        // start of the service.
        database.exec(kCreateLogTableIfMissing);
        SQLite::Statement insert(database, kInsertRow);
        insert.bind(1, client_ip);
        insert.bind(2, client_name);
        // Taken under the lock and after the open: the time of the append itself, so rows
        // from different threads carry times in the order they were written.
        time_text = local_time_text();
        insert.bind(3, time_text);
        insert.bind(4, action_name(action));
        insert.bind(5, total_clients);
        insert.exec();
    } catch (const std::exception& error) {
        if (time_text.empty()) time_text = local_time_text();
        throw LogAppendError(error.what(), "client_ip=" + quote_text(client_ip) +
                                               " client_name=" + quote_text(client_name) +
                                               " action=" + quote_text(action_name(action)) +
                                               " total_clients=" + std::to_string(total_clients) +
                                               " time=" + quote_text(time_text));
    }
}

void ServiceContext::reset_for_tests() {
    std::lock_guard lock(mutex_);
    clients_.clear();
    port_ = 0;
    port_problem_.reset();
}
