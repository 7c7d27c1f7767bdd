#pragma once
// Where each field of a LogRow (log_source.h) stands among the columns a source's statement
// selects, for the sources' cursors.

namespace pellory {

// Column indexes; -1 for a field the statement does not select.
struct RowLayout {
    int position = -1;
    int client_ip = -1;
    int client_name = -1;
    int time = -1;
    int action = -1;
    int total_clients = -1;
    int node = -1;
};

}  // namespace pellory
