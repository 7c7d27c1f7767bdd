#include "tests/reporttool/support/html_check.h"

#include <sstream>
#include <stdexcept>

#include "tests/reporttool/support/report_test_support.h"

namespace pellory::testing {

std::string HtmlProblems(const std::filesystem::path& path) {
    const ProgramResult result = RunProgram("/usr/bin/xmllint", {"--html", "--noout", path});
    const auto svg_notice = [](const std::string& line) {
        for (const char* tag : {"svg", "title", "line", "text", "polyline"}) {
            if (line.find(std::string("HTML parser error : Tag ") + tag + " invalid") !=
                std::string::npos) {
                return true;
            }
        }
        return false;
    };
    std::string problems;
    std::istringstream lines(result.err);
    std::string line;
    while (std::getline(lines, line)) {
        const bool complaint = line.find(" error : ") != std::string::npos ||
                               line.find(" warning : ") != std::string::npos;
        if (complaint && !svg_notice(line)) problems += line + "\n";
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
