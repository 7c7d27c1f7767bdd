#pragma once
// The service's TLS credentials and the passphrase that unlocks its private key.
//
// A resource of a type and a number is the file
// $QUORVANE_ROOT/etc/quorvane/resources/<type>/<number>.pem, for example resource 101 of type
// "PEM" is .../resources/PEM/101.pem (101 certificate chain, 102 DH parameters, 103 private
// key). The passphrase setting is the first line of $QUORVANE_ROOT/etc/quorvane/resources/
// passphrase without its line end. Credentials are installed files, never part of the
// program. Every function reads the file on each call (nothing is cached), may be called from
// any thread and throws nothing but std::bad_alloc.

#include <string>
#include <string_view>

namespace platform {

// The folder that holds the resources: system_path("/etc/quorvane/resources").
std::string resource_folder();

// The file that holds resource `id` of type `type`: <resource_folder()>/<type>/<id>.pem.
std::string resource_path(std::string_view type, int id);

// The file that holds the passphrase setting: <resource_folder()>/passphrase.
std::string passphrase_path();

// The bytes of resource `id` of type `type` (e.g. "PEM", 101). A resource that cannot be
// found or read is an empty buffer, so whoever consumes it fails with its own error.
std::string load_resource(std::string_view type, int id);

// The private-key passphrase: the first line of the passphrase file, without "\n" or "\r\n".
// Empty when the file is missing or unreadable. Secret: callers must never log it, put it in
// an exception message or send it anywhere.
std::string load_passphrase();

}  // namespace platform
