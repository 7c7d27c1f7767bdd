#pragma once
// What the report tool needs to know about, and do to, a file it has opened for writing,
// beyond what the C library's streams offer: whether it is a regular file at all, and
// emptying it again (the C runtime's file type query and _chsize on Windows).
//
// Both take a stream the caller owns and keeps open; any thread that owns the stream.

#include <cstdio>

namespace platform {

// Whether `file` is a regular file on disk, as opposed to a pipe, a terminal or a device such
// as /dev/null. False when the question cannot be answered. Never throws.
bool is_regular_file(std::FILE* file);

// Cuts the regular file behind `file` to length 0. The stream's buffer is flushed first, so
// that nothing lands behind the cut later; for a stream whose flush fails, open it unbuffered.
// Returns 0, or the error number (errno) when the file cannot be emptied (EINVAL for a pipe or a
// device). Never throws.
int empty_file(std::FILE* file);

}  // namespace platform
