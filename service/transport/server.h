#pragma once
// The listening side of the service: a TCP acceptor on the IPv4 wildcard address and one TLS
// 1.3 configuration shared by every connection. Each accepted connection is wrapped in a TLS
// stream and handed to a new Session, which then lives on its own; the server keeps no list
// of sessions.
//
// Credentials come from the installed resources (platform/resources.h): the certificate
// chain (PEM 101, server certificate first, any further certificates sent as its chain), the
// DH parameters (PEM 102) and the private key (PEM 103), decrypted with the passphrase
// setting. The server asks clients for no certificate; cipher suites, groups and session
// tickets are OpenSSL's defaults.
//
// Handshakes take turns through a HandshakeGate (handshake_gate.h), so that a login storm
// does not hold up the clients already signed in.
//
// Every accepted socket gets TCP_NODELAY: a reply is one small write, and waiting to merge
// it with a later one only delays the client. Whatever goes wrong while a connection is
// being set up (its TLS object cannot be made, say) ends that connection only; it is
// reported through the FailureReport and the next accept is armed all the same.
//
// Threads: construct, run the accept loop and destroy on the one thread that runs the I/O
// context; stop() may be called from any thread.

// A standard header before Asio's: Asio decides from the library's configuration macros
// whether it allocates with aligned_alloc, and every file must decide alike.
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <functional>
#include <memory>
#include <string>

#include "service/transport/session.h"

class Server {
public:
    // Tests only: called with each accepted socket, after its options are set and before
    // its session is built; a test reads the socket's options here, or throws to stand in
    // for a connection that cannot be set up.
    struct TestHooks {
        std::function<void(asio::ip::tcp::socket&)> on_accepted;
    };

    // Opens the acceptor on 0.0.0.0:`port` (SO_REUSEADDR, largest backlog), builds the TLS
    // context, loads the credentials and arms the first accept. Port 0 takes a free port of
    // the system (see port()). `report` receives the failures of connections that no client
    // can be told of (kept by copy, handed to every Session). Throws std::system_error whose
    // what() begins with the word of the step that failed, in this order: "open",
    // "set_option", "bind", "listen", "context", "use_certificate_chain", "use_private_key",
    // "use_tmp_dh"; a credential's message goes on with the file it read and the likely
    // cause. The passphrase never appears in a message. A constructed Server is always
    // listening.
    Server(asio::io_context& io_context, unsigned short port, FailureReport report,
           TestHooks hooks = {});

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Stops the I/O context, so that its run() returns. Safe from any thread.
    void stop();

    // The private-key passphrase, read from the passphrase setting at each call. Installed as
    // the TLS context's password callback (length limit and purpose are ignored).
    std::string get_password() const;

    // The port the acceptor listens on (the system's choice when constructed with port 0).
    unsigned short port() const;

private:
    // Arms one asynchronous accept; its completion starts a Session for the connection and
    // arms the next accept.
    void do_accept();
    // Sets the socket's options and starts its Session. Throws what building them throws.
    void start_session(asio::ip::tcp::socket socket);
    // Loads the private key and checks it against the certificate; throws "use_private_key".
    void use_private_key();

    asio::ip::tcp::acceptor acceptor_;
    asio::ssl::context context_;
    asio::io_context& io_context_;
    // After a failed accept (descriptors exhausted, for example) the next accept waits on
    // this timer instead of being armed at once, so that a lasting error does not spin.
    asio::steady_timer accept_retry_;
    FailureReport report_;
    TestHooks hooks_;
    // Two handshakes compute at a time: one signs while the other waits for its client's
    // answer, and a signed-in client's request waits behind at most those two. A slot is held
    // at most a quarter of a second.
    std::shared_ptr<HandshakeGate> handshake_gate_;
};
