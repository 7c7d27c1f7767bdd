#pragma once
// The table LOG of Log.db as the service creates and fills it and the report tool reads it:
// five columns, no key, no index, no constraint. Rows are only ever appended; their order of
// insertion (rowid) is the order of the events.

#include <array>
#include <string>
#include <string_view>

namespace logformat {

// The table's name as it is created. SQL matches table names without regard to case.
inline constexpr std::string_view kTableName = "LOG";

// One column: its name and declared type.
struct Column {
    std::string_view name;
    std::string_view type;
};

// The column names, for statements that name them.
inline constexpr std::string_view kClientIp = "client_ip";      // the address the client reported
inline constexpr std::string_view kClientName = "client_name";  // the name the client reported
inline constexpr std::string_view kTime = "time";               // log_time.h
inline constexpr std::string_view kAction = "action";           // log_actions.h, or empty
inline constexpr std::string_view kTotalClients = "total_clients";  // signed in after the event

// The columns in table order: an INSERT without a column list fills them in this order.
inline constexpr std::array<Column, 5> kColumns{{{kClientIp, "TEXT"},
                                                 {kClientName, "TEXT"},
                                                 {kTime, "TEXT"},
                                                 {kAction, "TEXT"},
                                                 {kTotalClients, "INTEGER"}}};

// The two statements are made at each call rather than kept in statics: a writer thread may
// still run while a process ends, after its statics are gone.

// "CREATE TABLE IF NOT EXISTS LOG (client_ip TEXT, ...)": the table with exactly its columns;
// an existing LOG is left as it is.
std::string create_table_if_missing_sql();

// "INSERT INTO LOG VALUES (?, ?, ?, ?, ?)": one row, parameters in column order. No column
// list, so that a LOG of another shape fails instead of taking a partial row.
std::string insert_row_sql();

// The columns as a table definition lists them: "(client_ip TEXT, client_name TEXT, ...)".
// A column without a type is listed by its name alone.
template <typename Columns>
std::string column_list(const Columns& columns) {
    std::string text = "(";
    for (const auto& [name, type] : columns) {
        if (text.size() > 1) text += ", ";
        text += name;
        if (!std::string_view(type).empty()) text += " " + std::string(type);
    }
    return text + ")";
}

}  // namespace logformat
