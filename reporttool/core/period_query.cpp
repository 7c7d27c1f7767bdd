#include "reporttool/core/period_query.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace pellory {

namespace {

// Busy timeout of a report's connection: long enough to outlast one append of the service.
constexpr int kReportBusyTimeoutMs = 5000;

std::string iso_date(const PickerValue& value) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", value.year, value.month, value.day);
    return text;
}

std::string iso_date_time(const PickerValue& value) {
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", value.year, value.month,
                  value.day, value.hour, value.minute, value.second);
    return text;
}

bool fields_in_range(const PickerValue& value) {
    return value.month >= 1 && value.month <= 12 && value.day >= 1 && value.day <= 31 &&
           value.hour >= 0 && value.hour <= 23 && value.minute >= 0 && value.minute <= 59 &&
           value.second >= 0 && value.second <= 59;
}

std::string_view text_of(const SQLite::Column& column) {
    const char* text = column.getText();
    return {text, static_cast<std::size_t>(column.getBytes())};
}

}  // namespace

std::time_t current_time() {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

SQLite::Database OpenLogReadOnly(const std::filesystem::path& path) {
    return SQLite::Database(path.string(), SQLite::OPEN_READONLY, kReportBusyTimeoutMs);
}

void CheckLogTable(SQLite::Database& database) {
    // Preparing reads the schema: it fails for a file that is not a database and for a
    // database without the table or its columns. Nothing is stepped.
    SQLite::Statement probe(database, PeriodQuery::kSelect);
}

std::string DisplayDate(const PickerValue& value) {
    return std::to_string(value.day) + "." + std::to_string(value.month) + "." +
           std::to_string(value.year);
}

std::string PeriodBoundDate(const PickerValue& value) {
    ::tzset();  // localtime_r need not look at TZ by itself
    std::time_t calendar_time = 0;
    if (value.year >= 1900) {
        if (value.year < 1970) {
            throw PeriodError("The date " + iso_date(value) +
                                  " cannot be used for a report: dates from 1900 to 1969 cannot "
                                  "be converted. Choose a date from 1970 on.",
                              "E_FAIL");
        }
        if (!fields_in_range(value)) {
            throw PeriodError("The date and time " + iso_date_time(value) +
                                  " is not a valid calendar date and time of day.",
                              "E_FAIL");
        }
        std::tm fields{};
        fields.tm_year = value.year - 1900;
        fields.tm_mon = value.month - 1;
        fields.tm_mday = value.day;
        fields.tm_hour = value.hour;
        fields.tm_min = value.minute;
        fields.tm_sec = value.second;
        fields.tm_isdst = -1;
        errno = 0;
        calendar_time = std::mktime(&fields);
        // -1 is also the valid time one second before 1970 UTC; only errno tells them apart.
        if (calendar_time == static_cast<std::time_t>(-1) && errno != 0) {
            throw PeriodError("The date " + iso_date(value) +
                                  " lies outside the range of dates a report can cover.",
                              "E_INVALIDARG");
        }
    }
    std::tm local{};
    if (::localtime_r(&calendar_time, &local) == nullptr || local.tm_year > 9999 - 1900) {
        throw PeriodError("The date " + iso_date(value) +
                              " lies outside the range of dates a report can cover (up to "
                              "9999-12-31).",
                          "E_INVALIDARG");
    }
    char text[30];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

PeriodQuery::PeriodQuery(SQLite::Database& database, const PickerValue& start,
                         const PickerValue& finish)
    : database_(database),
      start_bound_(PeriodBoundDate(start)),
      finish_bound_(PeriodBoundDate(finish)),
      start_text_(start_bound_ + " 00:00:00"),
      finish_text_(finish_bound_ + " 23:59:59"),
      statement_(database, kSelect) {
    // bindNoCopy: the texts are members and outlive the statement's use of them.
    statement_.bindNoCopy(1, start_text_);
    statement_.bindNoCopy(2, finish_text_);
}

std::int64_t PeriodQuery::count_rows() {
    SQLite::Statement count(database_,
                            "SELECT count(*) FROM Log WHERE (((Log.time) Between ?1 And ?2))");
    count.bind(1, start_text_);
    count.bind(2, finish_text_);
    count.executeStep();
    return count.getColumn(0).getInt64();
}

bool PeriodQuery::next() {
    if (!statement_.executeStep()) return false;
    row_.client_name = text_of(statement_.getColumn(0));
    row_.client_ip = text_of(statement_.getColumn(1));
    row_.total_clients = statement_.getColumn(2).getInt();
    row_.action = text_of(statement_.getColumn(3));
    row_.time = text_of(statement_.getColumn(4));
    return true;
}

ReadSnapshot::ReadSnapshot(SQLite::Database& database) : database_(database) {
    if (sqlite3_get_autocommit(database_.getHandle()) != 0) {
        database_.exec("BEGIN");
        began_ = true;
    }
}

ReadSnapshot::~ReadSnapshot() {
    if (began_) sqlite3_exec(database_.getHandle(), "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace pellory
