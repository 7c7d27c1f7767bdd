#include "tests/reporttool/support/report_test_support.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace pellory::testing {

void MakeLogDatabase(const std::filesystem::path& path, const std::vector<StoredRow>& rows) {
    SQLite::Database database(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    database.exec(
        "CREATE TABLE LOG (client_ip TEXT, client_name TEXT, time TEXT, action TEXT, "
        "total_clients INTEGER)");
    SQLite::Transaction transaction(database);
    SQLite::Statement insert(database, "INSERT INTO LOG VALUES (?, ?, ?, ?, ?)");
    for (const StoredRow& row : rows) {
        insert.bind(1, row.client_ip);
        insert.bind(2, row.client_name);
        insert.bind(3, row.time);
        insert.bind(4, row.action);
        if (row.total_clients) {
            insert.bind(5, static_cast<int64_t>(*row.total_clients));
        } else {
            insert.bind(5);
        }
        insert.exec();
        insert.reset();
    }
    transaction.commit();
}

void MakeLogWithUnfinishedAppend(const std::filesystem::path& path,
                                 const std::vector<StoredRow>& rows) {
    const std::filesystem::path writer_path = path.string() + ".writer";
    MakeLogDatabase(writer_path, rows);
    {
        SQLite::Database writer(writer_path.string(), SQLite::OPEN_READWRITE);
        // A cache of one page spills the append into the file before any commit, which is
        // what makes the journal hot.
        writer.exec("PRAGMA cache_size=1");
        SQLite::Transaction append(writer);
        SQLite::Statement insert(writer,
                                 "INSERT INTO LOG VALUES ('10.9.9.9', ?, "
                                 "'2024-03-05 12:00:00', 'SignIn_Success', 1)");
        for (int i = 0; i < 200; ++i) {
            insert.bind(1, std::string(100, 'x'));
            insert.exec();
            insert.reset();
        }
        std::filesystem::copy_file(writer_path, path);
        std::filesystem::copy_file(writer_path.string() + "-journal", path.string() + "-journal");
    }  // the writer rolls its own copy back
    std::filesystem::remove(writer_path);
}

std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
    if (const char* previous = std::getenv("TZ")) previous_ = previous;
    ::setenv("TZ", zone, 1);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (previous_) {
        ::setenv("TZ", previous_->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

std::filesystem::path GoldenPath(std::string_view name) {
    return std::filesystem::path(PELLORY_GOLDEN_DIR) / name;
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const EnvironmentChanges& changes) {
    TempFolder capture;
    const std::string out_path = capture / "stdout";
    const std::string err_path = capture / "stderr";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);

    EnvironmentChanges all_changes = changes;
    all_changes.emplace("TZ", "UTC");
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (all_changes.contains(std::string(text.substr(0, text.find('='))))) continue;
        environment.emplace_back(*entry);
    }
    for (const auto& [name, value] : all_changes) {
        if (value) environment.push_back(name + "=" + *value);
    }
    std::vector<char*> env_pointers;
    for (std::string& entry : environment) env_pointers.push_back(entry.data());
    env_pointers.push_back(nullptr);

    std::vector<std::string> argv_storage{program};
    argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv_pointers;
    for (std::string& argument : argv_storage) argv_pointers.push_back(argument.data());
    argv_pointers.push_back(nullptr);

    pid_t child = 0;
    const int spawn_error = ::posix_spawn(&child, program.c_str(), &actions, nullptr,
                                          argv_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawn_error != 0) throw std::runtime_error("cannot start " + program);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    ProgramResult result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadBytes(out_path);
    result.err = ReadBytes(err_path);
    return result;
}

namespace {

// Runs xmllint with the given arguments and returns what it printed on both channels.
ProgramResult RunXmllint(const std::vector<std::string>& arguments) {
    return RunProgram("/usr/bin/xmllint", arguments);
}

}  // namespace

std::string XmlProblems(const std::filesystem::path& path) {
    const ProgramResult result = RunXmllint({"--noout", path.string()});
    if (result.exit_code == 0 && result.err.empty()) return {};
    return "xmllint exit " + std::to_string(result.exit_code) + ": " + result.err;
}

std::string XmlXPath(const std::filesystem::path& path, const std::string& expression) {
    const ProgramResult result = RunXmllint({"--xpath", expression, path.string()});
    if (result.exit_code != 0) {
        throw std::runtime_error("xmllint --xpath failed: " + result.err);
    }
    std::string value = result.out;
    if (value.ends_with('\n')) value.pop_back();  // xmllint ends its answer with a line feed
    return value;
}

std::vector<std::string> SplitCrLfLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find("\r\n", begin)) != std::string::npos; begin = end + 2) {
        lines.push_back(text.substr(begin, end - begin));
    }
    lines.push_back(text.substr(begin));
    return lines;
}

}  // namespace pellory::testing
