// quorvane-probe: connects to a running service over TLS 1.3, runs the opening exchange and
// then the requests named on the command line, printing each reply. Exits 0 only when every
// reply was the expected success ('o'), 1 when the connection or a request failed, 2 on a
// usage error, and for a refusal the code of the first refusal (kRefusalExits), so that a
// script can use it as a check.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/quorvane_client.h"

namespace {

// The exit code of each reply that is not the expected success, by the reply without its
// line feed; any other reply exits with kOtherReplyExit.
struct RefusalExit {
    std::string_view reply;
    int code;
    const char* meaning;
};
constexpr RefusalExit kRefusalExits[] = {
    {"v", 3, "the service serves another instance"},
    {"w", 4, "the service speaks another protocol version"},
    {"x", 5, "an opening exchange without usable fields"},
    {"n119", 6, "no protocol version known to the service for this connection"},
    {"n120", 7, "the client name is not one the client certificate carries"},
    {"t", 8, "the address is already signed in"},
    {"s", 9, "the service does not know the command"},
};
constexpr int kOtherReplyExit = 10;

// The exit code a reply calls for: 0 for a success ('o' first), else its refusal's code.
int exit_code_of(std::string_view reply) {
    if (!reply.empty() && reply.back() == '\n') reply.remove_suffix(1);
    if (reply.starts_with('o')) return 0;
    for (const RefusalExit& refusal : kRefusalExits) {
        if (refusal.reply == reply) return refusal.code;
    }
    return kOtherReplyExit;
}

// The exit status part of the help, from kRefusalExits.
std::string exit_status_text() {
    std::string text =
        "Exit status:\n"
        "  0   every reply was the expected success\n"
        "  1   the connection or a request failed\n"
        "  2   the command line cannot be used\n";
    for (const RefusalExit& refusal : kRefusalExits) {
        std::string reply = "\"" + std::string(refusal.reply) + "\"";
        reply.resize(8, ' ');
        text += "  " + std::to_string(refusal.code) + "   " + reply + refusal.meaning + "\n";
    }
    text += "  " + std::to_string(kOtherReplyExit) +
            "  any other reply\n"
            "Every request is sent and every reply printed; a refusal's code is that of the first\n"
            "reply that was not a success.\n";
    return text;
}

constexpr const char* usage_text =
    R"(usage: quorvane-probe --port PORT --instance NAME [options] [REQUEST...]

Connects to the service with TLS 1.3, runs the opening exchange, then sends each REQUEST in
order and prints every reply.

Connection:
  --host HOST          server name or address (default 127.0.0.1)
  --port PORT          server port (required)
  --ca FILE            CA certificate (PEM) that the server's certificate must verify
                       against; its subject alternative names must include HOST
  --insecure           do not verify the server (without --ca, this is required)
  --cert FILE          this workstation's certificate (PEM), for a service that requires
                       client certificates; the client name reported is still --name (by
                       default this machine's host name), which the certificate must carry
  --key FILE           the private key (PEM, unencrypted) of --cert; needed with it
  --timeout MS         limit for connecting, the handshake and each reply (default 10000)
  --verbose            also print the server certificate's subject and when it ends

Opening exchange:
  --instance NAME      service instance to reach (required)
  --name NAME          client name to report (default: this machine's host name)
  --address ADDRESS    client address to report (default 127.0.0.1)
  --version N          protocol version to report (default 16)
  --no-version         send the opening exchange without a version

Requests:
  sign-in | keep-alive | sign-out
  raw:BYTES            BYTES as given, with escapes \n \r \t \\ and \xHH; one reply read

Example:
  quorvane-probe --port 8443 --ca client/ca.pem --instance Demo sign-in keep-alive sign-out

)";

struct Arguments {
    quorvane_client::ClientOptions options;
    bool insecure = false;
    std::string instance;
    bool have_instance = false;
    std::string name;
    std::string address = "127.0.0.1";
    std::optional<int> version = 16;
    std::vector<std::string> requests;
    bool verbose = false;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

long to_number(const std::string& text, const std::string& option, long low, long high) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < low || value > high) {
        throw UsageError(option + " needs a number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + text + "'");
    }
    return value;
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "quorvane-probe";
    return name;
}

// Turns the escapes of a raw request into bytes.
std::string unescape(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            bytes += text[i];
            continue;
        }
        const char next = text[++i];
        switch (next) {
            case 'n':
                bytes += '\n';
                break;
            case 'r':
                bytes += '\r';
                break;
            case 't':
                bytes += '\t';
                break;
            case '\\':
                bytes += '\\';
                break;
            case 'x': {
                const std::string hex(text.substr(i + 1, 2));
                char* end = nullptr;
                const long value = std::strtol(hex.c_str(), &end, 16);
                if (hex.size() != 2 || *end != '\0') {
                    throw UsageError("raw request: \\x needs two hex digits");
                }
                bytes += static_cast<char>(value);
                i += 2;
                break;
            }
            default:
                throw UsageError(std::string("raw request: unknown escape \\") + next);
        }
    }
    return bytes;
}

// Shows bytes readably: printable ASCII as is, the rest escaped.
std::string shown(std::string_view bytes) {
    std::string text = "\"";
    for (const unsigned char c : bytes) {
        if (c == '\n') {
            text += "\\n";
        } else if (c == '\\' || c == '"') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            text += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        }
    }
    return text + "\"";
}

Arguments parse(int argc, char** argv) {
    Arguments a;
    bool have_port = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--host") {
            a.options.host = value();
        } else if (arg == "--port") {
            a.options.port = static_cast<std::uint16_t>(to_number(value(), arg, 1, 65535));
            have_port = true;
        } else if (arg == "--ca") {
            a.options.ca_file = value();
        } else if (arg == "--cert") {
            a.options.cert_file = value();
        } else if (arg == "--key") {
            a.options.key_file = value();
        } else if (arg == "--verbose") {
            a.verbose = true;
        } else if (arg == "--insecure") {
            a.insecure = true;
        } else if (arg == "--timeout") {
            a.options.timeout = std::chrono::milliseconds(to_number(value(), arg, 1, 3600000));
        } else if (arg == "--instance") {
            a.instance = value();
            a.have_instance = true;
        } else if (arg == "--name") {
            a.name = value();
        } else if (arg == "--address") {
            a.address = value();
        } else if (arg == "--version") {
            a.version = static_cast<int>(to_number(value(), arg, 0, 99999));
        } else if (arg == "--no-version") {
            a.version.reset();
        } else if (arg == "sign-in" || arg == "keep-alive" || arg == "sign-out" ||
                   arg.rfind("raw:", 0) == 0) {
            if (arg.rfind("raw:", 0) == 0) unescape(arg.substr(4));  // reject bad escapes now
            a.requests.push_back(arg);
        } else {
            throw UsageError("unknown argument '" + arg + "'");
        }
    }
    if (!have_port) throw UsageError("--port is required");
    if (!a.have_instance) throw UsageError("--instance is required");
    if (a.options.ca_file.empty() && !a.insecure) {
        throw UsageError("give --ca FILE to verify the server, or --insecure to skip it");
    }
    if (!a.options.ca_file.empty() && a.insecure) {
        throw UsageError("--ca and --insecure exclude each other");
    }
    if (a.options.cert_file.empty() != a.options.key_file.empty()) {
        throw UsageError("--cert and --key go together");
    }
    if (a.name.empty()) a.name = host_name();
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::cout << usage_text << exit_status_text();
            return 0;
        }
    }
    Arguments a;
    try {
        a = parse(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "quorvane-probe: " << e.what() << "\n(see quorvane-probe --help)\n";
        return 2;
    }
    if (a.options.ca_file.empty()) {
        std::cerr << "quorvane-probe: WARNING: the server's certificate is NOT verified "
                     "(--insecure); anyone could be answering\n";
    }
    int exit_code = 0;
    try {
        quorvane_client::Connection connection(a.options);
        std::cout << "connected to " << a.options.host << ":" << a.options.port
                  << (a.options.ca_file.empty()
                          ? " (server NOT verified)"
                          : " (server verified against " + a.options.ca_file + ")")
                  << (a.options.cert_file.empty()
                          ? ""
                          : " with the client certificate " + a.options.cert_file)
                  << std::endl;
        if (a.verbose) {
            const CertificateFacts certificate = connection.server_certificate();
            const long days = days_left(certificate.not_after, std::chrono::system_clock::now());
            std::cout << "server certificate: " << certificate.subject << ", valid until "
                      << utc_time_text(certificate.not_after)
                      << (days >= 0 ? " (" + std::to_string(days) + " days left)"
                                    : " (ENDED " + std::to_string(-days) + " days ago)")
                      << std::endl;
        }
        const std::string opening = connection.opening(a.instance, a.name, a.address, a.version);
        std::cout << "opening -> " << shown(opening) << std::endl;
        exit_code = exit_code_of(opening);
        for (const std::string& request : a.requests) {
            std::string reply;
            if (request == "sign-in") {
                reply = connection.sign_in();
            } else if (request == "keep-alive") {
                reply = connection.keep_alive();
            } else if (request == "sign-out") {
                reply = connection.sign_out();
            } else {
                reply = connection.send_raw(unescape(request.substr(4)));
            }
            std::cout << request << " -> " << shown(reply) << std::endl;
            if (exit_code == 0) exit_code = exit_code_of(reply);
        }
        connection.close();
    } catch (const UsageError& e) {
        std::cerr << "quorvane-probe: " << e.what() << "\n";
        return 2;
    } catch (const quorvane_client::ClientError& e) {
        std::cerr << "quorvane-probe: " << e.what() << "\n";
        return 1;
    }
    return exit_code;
}
