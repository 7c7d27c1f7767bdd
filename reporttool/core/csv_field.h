#pragma once
// One field of a CSV report: the cell writer that the row report and the usage tables share.

#include <string>
#include <string_view>

namespace pellory {

// Appends one field to `out`: `lead` (a blank before the action and the time of the row
// report, nothing elsewhere) and the stored value in 8-bit form (characters above 255 as '?').
// A value holding a comma, a double quote or a line break is quoted the standard way, the lead
// inside the quotes, so that it stays one field with the same content. A value that starts like
// a spreadsheet formula ('=', '+', '-', '@', tab or carriage return, after any NUL) gets a
// leading single quote, which spreadsheet programs take as "this is text": client names and
// addresses are chosen by the clients. NUL characters are left out. Every other value is
// written as it is. `scratch` is a buffer the caller reuses between calls. Pure; any thread.
void AppendCsvField(std::string& out, std::string_view lead, std::string_view stored,
                    std::u32string& scratch);

}  // namespace pellory
