#include "logformat/log_table.h"

namespace logformat {

const std::string& create_table_if_missing_sql() {
    static const std::string sql =
        "CREATE TABLE IF NOT EXISTS " + std::string(kTableName) + " " + column_list(kColumns);
    return sql;
}

const std::string& insert_row_sql() {
    static const std::string sql = [] {
        std::string text = "INSERT INTO " + std::string(kTableName) + " VALUES (";
        for (std::size_t i = 0; i < kColumns.size(); ++i) text += i == 0 ? "?" : ", ?";
        return text + ")";
    }();
    return sql;
}

}  // namespace logformat
