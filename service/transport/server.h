#pragma once
// The listening side of the service: a TCP acceptor on the IPv4 wildcard address and the TLS
// 1.3 configuration made from the credential files (server_credentials.h). Each accepted
// connection is wrapped in a TLS stream and handed to a new Session, which then lives on its
// own; the server keeps no list of sessions.
//
// The credentials can be reloaded while the server runs: every handshake that starts
// afterwards uses the new ones, and connections already open keep the ones they started with.
//
// The handshakes' private-key work runs on a HandshakePool of its own (handshake_pool.h),
// below normal priority, so that a login storm uses every core and the clients already
// signed in are still answered at once by the I/O thread. Sign-ins and rows go to the ledger
// the host hands in (service/store/client_ledger.h), which the server hands to each Session.
//
// The handshake threads' queue is bounded and fair by source address (handshake_pool.h). A
// connection has the sign-in bound after its handshake to sign in (session.h); until it has,
// it is in the server's roster of unsigned connections, and when an accept fails for want of
// descriptors the server closes the oldest of those (a few at a time) and accepts again at
// once. Signed-in clients are never closed to make room: with no unsigned connection left,
// the accept waits as below and new connections wait in the kernel's backlog.
//
// Every accepted socket gets TCP_NODELAY: a reply is one small write, and waiting to merge
// it with a later one only delays the client. Whatever goes wrong while a connection is
// being set up (its TLS object cannot be made, say) ends that connection only; it is
// reported through the FailureReport and the next accept is armed all the same.
//
// Threads: construct, run the accept loop and destroy on the one thread that runs the I/O
// context (destroy once it no longer runs); stop() may be called from any thread.

// A standard header before Asio's: Asio decides from the library's configuration macros
// whether it allocates with aligned_alloc, and every file must decide alike.
#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/store/client_ledger.h"
#include "service/transport/connection_roster.h"
#include "service/transport/handshake_pool.h"
#include "service/transport/server_credentials.h"
#include "service/transport/session.h"

// What the server allows each connection: the handshake threads, their queue and the I/O
// thread's share of the steps, and the time a connection has after its handshake to sign in.
struct ConnectionLimits {
    std::size_t handshake_threads = 0;  // 0: one per core
    HandshakeQueueBounds handshake_queue;
    HandshakeCallerShare handshake_caller_share;
    std::chrono::milliseconds sign_in_bound = Session::default_sign_in_bound;  // 0: none
};

class Server {
public:
    // Tests only: called with each accepted socket, after its options are set and before
    // its session is built; a test reads the socket's options here, or throws to stand in
    // for a connection that cannot be set up.
    struct TestHooks {
        std::function<void(asio::ip::tcp::socket&)> on_accepted;
    };

    // Opens the acceptor on 0.0.0.0:`port` (SO_REUSEADDR, largest backlog), starts the
    // handshake threads, loads the credentials and arms the first accept. Port 0 takes a free
    // port of the system (see port()). Every Session records into `ledger`, which must serve
    // `io_context` and outlive the server. `report` receives the failures of connections that
    // no client can be told of (kept by copy, handed to every Session). Throws std::system_error
    // whose what() begins with the word of the step that failed, in this order: "open",
    // "set_option", "bind", "listen", "handshake threads" (a thread that cannot be started),
    // then the steps of ServerCredentials ("context", "use_certificate_chain", ...), whose
    // messages name the file read and the likely cause. `handshake_threads` threads do the
    // handshakes' private-key work (0: one per core). A constructed Server is always
    // listening. `limits` as described above.
    Server(asio::io_context& io_context, unsigned short port, ClientLedger& ledger,
           FailureReport report, ConnectionLimits limits = {}, TestHooks hooks = {});

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Stops the I/O context, so that its run() returns. Safe from any thread.
    void stop();

    // Reads the credential files again and makes them the ones every handshake that starts
    // from now on uses; connections already open, signed in or still in their handshake,
    // keep theirs. Returns the new server certificate's facts. Throws what ServerCredentials
    // throws, and the credentials in use stay then. Any thread.
    CertificateFacts reload_credentials();

    // The facts of the server certificate in use. Any thread.
    CertificateFacts certificate() const;

    // The port the acceptor listens on (the system's choice when constructed with port 0).
    unsigned short port() const;

    // Closes every signed-in connection, each client signed out with
    // "SignOut_NodeLost_Error": the node can no longer vouch for its place in the site, and
    // its clients sign in again on another node. Returns how many were closed. I/O thread.
    std::size_t close_signed_in();

    // The number of threads doing handshakes.
    std::size_t handshake_threads() const { return handshake_pool_.size(); }
    // What the handshake threads have done (see handshake_pool.h). Any thread.
    HandshakePool::Counts handshake_counts() const { return handshake_pool_.counts(); }

    // Arms the accept loop again unless it is armed: for the thread that runs the I/O context,
    // after a failure has left run() (memory ran out even for the pause before the next
    // accept). Throws std::bad_alloc when it still cannot be armed.
    void keep_accepting();

private:
    // Arms one asynchronous accept; its completion starts a Session for the connection and
    // arms the next accept. When the accept cannot be armed (memory), the pause before the
    // next try is armed instead; when not even that can be, the failure leaves the handler
    // and keep_accepting() takes over.
    void do_accept();
    // Arms the pause after a failed accept, then do_accept().
    void accept_after_pause();
    // After an accept failed with `error`: when it was for want of descriptors and the roster
    // holds unsigned connections, closes the oldest of them and arms the accept at once;
    // otherwise arms it after the pause.
    void accept_after_failure(const asio::error_code& error);
    // Sets the socket's options and starts its Session. Throws what building them throws.
    void start_session(asio::ip::tcp::socket socket);
    // The credentials in use, shared with the caller for as long as it needs them.
    std::shared_ptr<ServerCredentials> current_credentials() const;

    asio::ip::tcp::acceptor acceptor_;
    asio::io_context& io_context_;
    // After a failed accept (descriptors exhausted, for example) the next accept waits on
    // this timer instead of being armed at once, so that a lasting error does not spin.
    asio::steady_timer accept_retry_;
    FailureReport report_;
    TestHooks hooks_;
    // True while an accept or the pause before one is armed.
    bool accept_armed_ = false;
    std::chrono::milliseconds sign_in_bound_;
    // Connections that have not signed in, oldest first. Before the pool and the sessions'
    // other helpers, so that it goes last (sessions leave it as they go).
    ConnectionRoster unsigned_connections_;
    ConnectionRoster signed_in_connections_;
    HandshakePool handshake_pool_;
    ClientLedger& ledger_;
    // Replaced whole by a reload (any thread) and read by each accept (the I/O thread).
    mutable std::mutex credentials_mutex_;
    std::shared_ptr<ServerCredentials> credentials_;
};
