#pragma once
// What Pellory keeps of a site's connection string: never a password. A password belongs in
// the user's password file (~/.pgpass, or the file PGPASSFILE names), which libpq reads
// itself.

#include <string>

namespace pellory {

// `connection_string` (keyword=value pairs or a postgresql:// URI) without its password, as
// keyword=value pairs in the order libpq lists its keywords; unchanged when it holds none.
// A string libpq cannot read is returned unchanged (connecting then says what is wrong with
// it). Pure.
std::string WithoutPassword(const std::string& connection_string);

// Whether `connection_string` holds a password. Pure.
bool HoldsPassword(const std::string& connection_string);

}  // namespace pellory
