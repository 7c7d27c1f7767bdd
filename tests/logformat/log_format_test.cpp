// The log's format: reading and writing its time text, the local time of a row, and the
// table's statements on a real (in-memory) SQLite database.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <ostream>
#include <string>

#include "logformat/log_table.h"
#include "logformat/log_time.h"

namespace logformat {
namespace {

struct TimeText {
    const char* text;
    bool valid;
};
// Test names show the text instead of the bytes of the case.
void PrintTo(const TimeText& t, std::ostream* out) {
    *out << '"' << t.text << '"';
}

class LogTimeReading : public ::testing::TestWithParam<TimeText> {};

TEST_P(LogTimeReading, AcceptsOnlyMomentsThatExist) {
    const TimeText& t = GetParam();
    const std::optional<LogTime> time = logformat::parse_log_time(t.text);
    EXPECT_EQ(time.has_value(), t.valid) << t.text;
    if (time) {
        EXPECT_EQ(time->text(), t.text);
        EXPECT_EQ(LogTime::from_wall_seconds(time->wall_seconds()), *time);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LogTimeReading,
    ::testing::Values(TimeText{"2024-03-05 09:05:00", true}, TimeText{"2024-02-29 23:59:59", true},
                      TimeText{"1969-12-31 23:59:59", true}, TimeText{"2023-02-29 00:00:00", false},
                      TimeText{"2024-13-01 00:00:00", false},
                      TimeText{"2024-03-05 24:00:00", false},
                      TimeText{"2024-03-05 09:60:00", false},
                      TimeText{"2024-03-05T09:05:00", false}, TimeText{"2024-03-05 9:05:00", false},
                      TimeText{"2024-03-05 09:05:00 ", false}, TimeText{"2024-03-05", false}));

TEST(LocalLogTime, IsTheWallClockOfTheZoneWithDaylightSaving) {
    const char* previous = std::getenv("TZ");
    const std::optional<std::string> saved =
        previous ? std::optional<std::string>(previous) : std::nullopt;
    const auto local_text = [](const char* zone, std::time_t when) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        return local_log_time(when).text();
    };
    // 2024-03-05 09:15:07 and 2024-07-03 09:46:40 UTC.
    EXPECT_EQ(local_text("UTC", 1709630107), "2024-03-05 09:15:07");
    EXPECT_EQ(local_text("CET-1CEST,M3.5.0,M10.5.0/3", 1709630107), "2024-03-05 10:15:07");
    EXPECT_EQ(local_text("CET-1CEST,M3.5.0,M10.5.0/3", 1720000000), "2024-07-03 11:46:40");
    if (saved) {
        ::setenv("TZ", saved->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// The columns of LOG as SQLite reports them.
std::string TableColumns(SQLite::Database& database) {
    std::string columns;
    SQLite::Statement query(database, "SELECT name, type FROM pragma_table_info('LOG')");
    while (query.executeStep()) {
        columns += query.getColumn(0).getString() + " " + query.getColumn(1).getString() + ";";
    }
    return columns;
}

TEST(LogTable, IsMadeWithExactlyItsColumnsAndTakesRowsOfAllFive) {
    SQLite::Database database(":memory:", SQLite::OPEN_READWRITE);
    database.exec(create_table_if_missing_sql());
    const std::string expected =
        "client_ip TEXT;client_name TEXT;time TEXT;action TEXT;total_clients INTEGER;";
    EXPECT_EQ(TableColumns(database), expected);

    SQLite::Statement insert(database, insert_row_sql());
    insert.bind(1, "10.0.0.5");
    insert.bind(2, "PC17");
    insert.bind(3, "2024-03-05 09:15:07");
    insert.bind(4, "SignIn_Success");
    insert.bind(5, 3);
    insert.exec();
    // Made again: the table and its row stay.
    database.exec(create_table_if_missing_sql());
    EXPECT_EQ(TableColumns(database), expected);
    EXPECT_EQ(database
                  .execAndGet("SELECT client_name || ' ' || time || ' ' || total_clients "
                              "FROM LOG")
                  .getString(),
              "PC17 2024-03-05 09:15:07 3");
}

TEST(LogTable, AnInsertFailsOnALogOfAnotherShape) {
    SQLite::Database database(":memory:", SQLite::OPEN_READWRITE);
    database.exec("CREATE TABLE LOG (client_ip TEXT, client_name TEXT, time TEXT, action TEXT)");
    database.exec(create_table_if_missing_sql());  // leaves the four columns as they are
    EXPECT_THROW(SQLite::Statement(database, insert_row_sql()), SQLite::Exception);
}

}  // namespace
}  // namespace logformat
