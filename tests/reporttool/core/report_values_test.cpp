// Values a client chose that could do harm when a spreadsheet opens the report: in the CSV
// report a value that would run as a formula starts with a single quote, in the XML report
// every text cell stays a String cell with the value as stored. A NUL character is left out
// by both writers alike. The CSV report's two encodings.

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "reporttool/core/report_writers.h"
#include "tests/reporttool/support/report_test_support.h"

namespace pellory::testing {
namespace {

struct ValueCase {
    const char* name;
    std::string stored;    // the client name as the service stored it
    std::string csv;       // the first field of its CSV row line
    std::string xml_text;  // what a parser reads from its XML cell
};
// Test names show the case name instead of the bytes of the case.
void PrintTo(const ValueCase& c, std::ostream* out) {
    *out << c.name;
}

const ValueCase kValues[] = {
    {"equals_command", "=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0", "=cmd|' /C calc'!A0"},
    {"plus", "+1+1", "'+1+1", "+1+1"},
    {"minus", "-2+3", "'-2+3", "-2+3"},
    {"at", "@SUM(A1:A9)", "'@SUM(A1:A9)", "@SUM(A1:A9)"},
    {"tab", "\t=1", "'\t=1", "\t=1"},
    {"carriage_return", "\r=1", "\"'\r=1\"", "\r=1"},
    {"formula_with_comma", "=HYPERLINK(\"x\",1)", "\"'=HYPERLINK(\"\"x\"\",1)\"",
     "=HYPERLINK(\"x\",1)"},
    // Only the first character counts; everything else stays byte for byte.
    {"equals_inside", "a=b", "a=b", "a=b"},
    {"blank_first", " =1", " =1", " =1"},
    {"quote_first", "'x", "'x", "'x"},
    {"nul_inside",
     std::string("PC\0"
                 "17",
                 5),
     "PC17", "PC17"},
    {"nul_before_formula", std::string("\0\0=1", 4), "'=1", "=1"},
};

class ClientChosenValue : public ::testing::TestWithParam<ValueCase> {
protected:
    void SetUp() override {
        const ValueCase& c = GetParam();
        MakeLogDatabase(folder_ / "Log.db",
                        {{"10.0.0.5", c.stored, "2024-03-05 10:00:00", "SignIn_Success", -3}});
    }
    ScopedTimeZone utc_{"UTC"};
    TempFolder folder_;
};

TEST_P(ClientChosenValue, CsvFieldIsNeutralised) {
    SQLite::Database database = OpenLogReadOnly(folder_ / "Log.db");
    WriteCsvReport(database, {2024, 3, 5}, {2024, 3, 5}, folder_ / "report.csv");
    const std::string content = ReadBytes(folder_ / "report.csv");
    const std::string row = GetParam().csv + ",10.0.0.5,-3, SignIn_Success, 2024-03-05 10:00:00";
    EXPECT_NE(content.find("\r\n" + row + "\r\n"), std::string::npos) << content;
}

TEST_P(ClientChosenValue, XmlCellIsAStringWithTheStoredValue) {
    SQLite::Database database = OpenLogReadOnly(folder_ / "Log.db");
    const auto report = folder_ / "report.xml";
    WriteXmlReport(database, {2024, 3, 5}, {2024, 3, 5}, report);
    ASSERT_EQ(XmlProblems(report), "");
    const std::string data = "(//*[local-name()='Row'])[5]/*[1]/*[local-name()='Data']";
    EXPECT_EQ(XmlXPath(report, "string(" + data + ")"), GetParam().xml_text);
    EXPECT_EQ(XmlXPath(report, "string(" + data + "/@*[local-name()='Type'])"), "String");
    // The count stays a number, minus sign and all.
    const std::string count = "(//*[local-name()='Row'])[5]/*[3]/*[local-name()='Data']";
    EXPECT_EQ(XmlXPath(report, "string(" + count + "/@*[local-name()='Type'])"), "Number");
    EXPECT_EQ(XmlXPath(report, "string(" + count + ")"), "-3");
}

INSTANTIATE_TEST_SUITE_P(Values, ClientChosenValue, ::testing::ValuesIn(kValues),
                         [](const auto& info) { return std::string(info.param.name); });

// Names beyond ISO-8859-1 in both encodings of the CSV report: ISO-8859-1 turns each such
// character into '?' (so "Łódź-PC" and "Żódź-PC" read alike), UTF-8 keeps every one, behind a
// byte-order mark. Bytes an older writer stored as Latin-1 are read as Latin-1 by both.
TEST(CsvEncoding, Utf8KeepsEveryNameAndLatin1KeepsItsOwnBytes) {
    const struct {
        const char* name;
        std::string stored;
        std::string latin1;
        std::string utf8;
    } cases[] = {
        {"polish",
         "\xC5\x81\xC3\xB3"
         "d\xC5\xBA-PC",
         "?\xF3"
         "d?-PC",
         "\xC5\x81\xC3\xB3"
         "d\xC5\xBA-PC"},
        {"chinese", "\xE5\xB7\xA5\xE4\xBD\x9C\xE7\xAB\x99", "???",
         "\xE5\xB7\xA5\xE4\xBD\x9C\xE7\xAB\x99"},
        {"latin1_in_utf8", "Zo\xC3\xAB", "Zo\xEB", "Zo\xC3\xAB"},
        {"latin1_bytes_of_an_older_writer", "caf\xE9", "caf\xE9", "caf\xC3\xA9"},
        {"comma_and_chinese", "a,\xE5\xB7\xA5", "\"a,?\"", "\"a,\xE5\xB7\xA5\""},
        {"plain", "PC17", "PC17", "PC17"},
    };
    ScopedTimeZone utc("UTC");
    TempFolder folder;
    std::vector<StoredRow> rows;
    for (const auto& c : cases) {
        rows.push_back({"10.0.0.5", c.stored, "2024-03-05 10:00:00", "SignIn_Success", 1});
    }
    MakeLogDatabase(folder / "Log.db", rows);
    SQLite::Database database = OpenLogReadOnly(folder / "Log.db");
    WriteCsvReport(database, {2024, 3, 5}, {2024, 3, 5}, folder / "latin1.csv");
    WriteCsvReport(database, {2024, 3, 5}, {2024, 3, 5}, folder / "utf8.csv", CsvEncoding::kUtf8);
    const std::string latin1 = ReadBytes(folder / "latin1.csv");
    const std::string utf8 = ReadBytes(folder / "utf8.csv");
    EXPECT_TRUE(latin1.starts_with("Report about users,,,\r\n"));
    EXPECT_TRUE(utf8.starts_with("\xEF\xBB\xBFReport about users,,,\r\n"));
    // Apart from the mark and the names, the two files are the same.
    const auto lines = SplitCrLfLines(latin1);
    const auto utf8_lines = SplitCrLfLines(utf8.substr(3));
    ASSERT_EQ(lines.size(), 6 + std::size(cases) + 2);
    ASSERT_EQ(utf8_lines.size(), lines.size());
    for (std::size_t line = 0; line < 6; ++line) EXPECT_EQ(utf8_lines[line], lines[line]);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string rest = ",10.0.0.5,1, SignIn_Success, 2024-03-05 10:00:00";
        EXPECT_EQ(lines[6 + i], cases[i].latin1 + rest) << cases[i].name;
        EXPECT_EQ(utf8_lines[6 + i], cases[i].utf8 + rest) << cases[i].name;
    }
}

}  // namespace
}  // namespace pellory::testing
