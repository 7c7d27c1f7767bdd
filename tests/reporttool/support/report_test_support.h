#pragma once
// Helpers shared by the report tool's tests: a private folder, a Log.db made with the real
// table, files read as bytes, the time zone pinned, and the golden files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_folder.h"

namespace pellory::testing {

using test_support::TempFolder;

// One row of LOG as the service stores it; the texts are stored byte for byte. A count of
// nullopt stores NULL.
struct StoredRow {
    std::string client_ip;
    std::string client_name;
    std::string time;
    std::string action;
    std::optional<std::int64_t> total_clients;
};

// Creates `path` with the table LOG (the five columns, nothing else) and inserts `rows` in
// order, in one transaction.
void MakeLogDatabase(const std::filesystem::path& path, const std::vector<StoredRow>& rows);

// Makes `path` a Log.db with `rows` that the service left in the middle of an append: the
// append's pages already reached the file and the rollback journal `path`-journal beside it
// is hot, so only a connection that may write can roll the change back. (The service is not
// killed for this: a writer's files are copied while its transaction is open.)
void MakeLogWithUnfinishedAppend(const std::filesystem::path& path,
                                 const std::vector<StoredRow>& rows);

// The whole file as bytes; fails the test (throws) when it cannot be read.
std::string ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, std::string_view bytes);

// Sets TZ for the lifetime of the object and restores the previous value afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

// tests/reporttool/golden/<name>.
std::filesystem::path GoldenPath(std::string_view name);

// Result of a program run: exit code and what it printed.
struct ProgramResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Changes to a program's environment: each name set to its value, or removed with nullopt.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// Runs `program` with `arguments` (no shell), standard output and error captured, TZ=UTC and
// `changes` in its environment. Waits for it to end.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const EnvironmentChanges& changes = {});

// Parses an XML file with xmllint (libxml2). Returns xmllint's complaints, empty when the
// document is well-formed.
std::string XmlProblems(const std::filesystem::path& path);

// Evaluates an XPath expression over an XML file with xmllint and returns its text result
// (without the line feed xmllint adds).
std::string XmlXPath(const std::filesystem::path& path, const std::string& expression);

// Splits text at "\r\n" (the last, empty piece after the final line end included).
std::vector<std::string> SplitCrLfLines(const std::string& text);

}  // namespace pellory::testing
