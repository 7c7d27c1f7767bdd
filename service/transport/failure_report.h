#pragma once
// Where the transport reports a failure that no client can be told of, and the one way it
// calls that report.

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

// `what_happened` says what was lost (for example "A client connection was closed after a
// failure"), `error` why. Called on the I/O thread or a handshake pool thread; may throw only
// std::bad_alloc, which report_failure() absorbs.
using FailureReport =
    std::function<void(const std::string& what_happened, const std::exception& error)>;

// Calls `report` (when set); a failure of the report itself (memory ran out while it made its
// text) is tried once more with a short text of its own and otherwise swallowed, so that the
// caller's own clean-up always goes on.
void report_failure(const FailureReport& report, const char* what_happened,
                    const std::exception& error) noexcept;

// What a failure that is no std::exception is reported as; made once, so that reporting it
// needs no memory.
const std::runtime_error& unknown_exception();
