#include "logformat/log_table.h"

namespace logformat {

std::string create_table_if_missing_sql() {
    return "CREATE TABLE IF NOT EXISTS " + std::string(kTableName) + " " + column_list(kColumns);
}

std::string insert_row_sql() {
    std::string text = "INSERT INTO " + std::string(kTableName) + " VALUES (";
    for (std::size_t i = 0; i < kColumns.size(); ++i) text += i == 0 ? "?" : ", ?";
    return text + ")";
}

}  // namespace logformat
