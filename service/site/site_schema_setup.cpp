#include "service/site/site_schema_setup.h"

#include <string>
#include <vector>

#include "service/site/site_schema_text.h"

namespace {

// The statements of the schema script: each ends with a semicolon at the end of a line, outside
// a dollar-quoted body; comment lines are left out.
std::vector<std::string> statements(std::string_view script) {
    std::vector<std::string> result;
    std::string current;
    bool in_body = false;
    std::size_t start = 0;
    while (start < script.size()) {
        std::size_t end = script.find('\n', start);
        if (end == std::string_view::npos) end = script.size();
        const std::string_view line = script.substr(start, end - start);
        start = end + 1;
        if (!in_body && line.rfind("--", 0) == 0) continue;
        for (std::size_t at = line.find("$$"); at != std::string_view::npos;
             at = line.find("$$", at + 2)) {
            in_body = !in_body;
        }
        current.append(line).append("\n");
        if (!in_body && !line.empty() && line.back() == ';') {
            result.push_back(std::move(current));
            current.clear();
        }
    }
    return result;
}

// The statement as a message names it: its first line that makes or grants something (inside
// a DO block, the statement it runs), without indentation.
std::string named(const std::string& statement) {
    std::size_t start = 0;
    std::string first;
    while (start < statement.size()) {
        std::size_t end = statement.find('\n', start);
        if (end == std::string::npos) end = statement.size();
        std::string line = statement.substr(start, end - start);
        start = end + 1;
        line.erase(0, line.find_first_not_of(' '));
        if (first.empty()) first = line;
        for (const char* verb : {"CREATE", "GRANT", "REVOKE", "ALTER"}) {
            if (line.rfind(verb, 0) == 0) return line;
        }
    }
    return first;
}

}  // namespace

void ensure_site_schema(PgConnection& site) {
    const PgResult present = site.run(
        "SELECT to_regclass('log') IS NOT NULL AND to_regclass('signed_in') IS NOT NULL AND "
        "to_regclass('lease') IS NOT NULL AND to_regclass('node_epoch') IS NOT NULL");
    if (present.as_int64(0, 0) != 0) return;
    for (const std::string& statement : statements(kSiteSchemaScript)) {
        try {
            site.run_script(statement);
        } catch (const SiteDatabaseError& error) {
            if (!error.lacks_privilege()) throw;
            throw SiteDatabaseError(
                "the site database lacks tables of the site, and this node's role may not make "
                "them: the statement \"" +
                    named(statement) + "\" was refused (" + error.what() +
                    "). Load the schema once as the database's owner: psql \"dbname=...\" "
                    "--set ON_ERROR_STOP=1 --file /usr/share/quorvane/site_schema.sql",
                error.sqlstate());
        }
    }
}
