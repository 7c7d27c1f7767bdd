#include "service/transport/failure_report.h"

#include <new>

void report_failure(const FailureReport& report, const char* what_happened,
                    const std::exception& error) noexcept {
    if (!report) return;
    try {
        report(what_happened, error);
    } catch (...) {
        try {
            report("A failure could not be reported in full", std::bad_alloc());
        } catch (...) {
            // Nothing is left to report with; the caller's clean-up goes on.
        }
    }
}

const std::runtime_error& unknown_exception() {
    static const std::runtime_error unknown("an unknown exception");
    return unknown;
}
