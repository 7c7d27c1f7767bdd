#pragma once
// Reading the usage report's HTML page with libxml2's HTML parser (xmllint --html), as a
// browser-independent check that it parses, and XPath over it.

#include <filesystem>
#include <string>

namespace pellory::testing {

// Parses `path` with xmllint --html. Returns its complaints, empty when there are none. The
// parser knows HTML 4 only, so its notices that the inline SVG's elements (svg, title, line,
// text, polyline) are unknown tags do not count.
std::string HtmlProblems(const std::filesystem::path& path);

// Evaluates an XPath expression over the page parsed as HTML (SVG elements keep their plain
// names there) and returns xmllint's text result without its final line feed. Throws when
// xmllint fails.
std::string HtmlXPath(const std::filesystem::path& path, const std::string& expression);

}  // namespace pellory::testing
