#include "tests/reporttool/support/html_check.h"

#include <regex>
#include <sstream>
#include <stdexcept>

#include "tests/reporttool/support/report_test_support.h"

namespace pellory::testing {

std::string HtmlProblems(const std::filesystem::path& path) {
    const ProgramResult result = RunProgram("/usr/bin/xmllint", {"--html", "--noout", path});
    static const std::regex svg_notice(
        R"(HTML parser error : Tag (svg|title|line|text|polyline) invalid)");
    std::string problems;
    std::istringstream lines(result.err);
    std::string line;
    while (std::getline(lines, line)) {
        const bool complaint = line.find(" error : ") != std::string::npos ||
                               line.find(" warning : ") != std::string::npos;
        if (complaint && !std::regex_search(line, svg_notice)) problems += line + "\n";
    }
    if (result.exit_code != 0) problems += "xmllint exit " + std::to_string(result.exit_code);
    return problems;
}

std::string HtmlXPath(const std::filesystem::path& path, const std::string& expression) {
    const ProgramResult result =
        RunProgram("/usr/bin/xmllint", {"--html", "--xpath", expression, path});
    if (result.exit_code != 0) throw std::runtime_error("xmllint --xpath failed: " + result.err);
    std::string value = result.out;
    if (value.ends_with('\n')) value.pop_back();
    return value;
}

}  // namespace pellory::testing
