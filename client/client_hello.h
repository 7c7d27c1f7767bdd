#pragma once
// The first flight of a TLS 1.3 client that will never go on: for tests and load tools that
// must make a server do the work of answering a ClientHello without finishing a handshake.

#include <string>

namespace quorvane_client {

// The bytes of one TLS 1.3 ClientHello record (a fresh key share each call). Throws
// std::runtime_error when OpenSSL cannot make it.
std::string tls13_client_hello();

}  // namespace quorvane_client
