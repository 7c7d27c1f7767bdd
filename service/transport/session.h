#pragma once
// One client connection of the service: the TLS handshake, the strict request/reply loop,
// and the keep-alive deadline that drops a signed-in client whose keep-alives stop.
//
// Lifetime. Nothing outside a session holds it: every operation it arms (handshake, read,
// write, deadline wait) captures shared_from_this(), so it lives exactly as long as one of
// them is armed, and it ends by arming nothing more.
//
//   make_shared + start()
//        |
//   [handshake] --error or bound passed--> "HandshakeConnect_Error" row -> destroyed
//        | ok
//        v
//   [read] --ok--> handle_request --> [rows recorded?] --> [write] --ok--> [read] ...
//        |                           (the ledger's word;       |
//        |                            at once without rows)    |
//        +--error---------------------------------------------+--> sign_out(NetworkCommunication),
//                                                                   close()
//
//   sign-in -> [deadline wait] --in future--> re-armed
//                    |         --passed-----> sign_out(KeepAlive), close()
//                    +-------- socket closed -> nothing (the last hold may go here)
//
// A read or write error closes the socket at once, so the connection's descriptor and
// memory go with its last armed operation, not at an old keep-alive expiry. A handshake
// that has not completed within the handshake bound (30 s) is ended by closing the socket;
// it then fails like any other handshake. The handshake starts once the client's whole
// first record has arrived, and its costly steps run on the handshake pool (tls_stream.h),
// so a slow or silent client holds nothing that another client needs.
//
// A connection must sign in to stay: one that has not signed in within the sign-in bound
// after its handshake (the opening exchange not done, or a sign-in refused) is closed with a
// "SignIn_Timeout_Error" row, through the same deadline wait that later watches the
// keep-alives. Until its first sign-in a connection is also in the server's roster of
// unsigned connections (connection_roster.h), from which the server closes the oldest when
// it runs out of descriptors: a handshake closed so writes its "HandshakeConnect_Error" row,
// a connection past its handshake its "SignIn_Timeout_Error" row.
//
//   handshake ok -> [deadline wait, sign-in bound] --passed, never signed in--> row, close()
//                          | sign-in
//                          v
//                   [deadline wait, keep-alive period] (as above)
//
// Failures. An exception inside any completion handler (the ledger failing) ends this
// session only: a signed-in client is signed out (its row attempted),
// the connection is closed, and the failure goes to the FailureReport; nothing leaves the
// handler, so the I/O loop serves every other connection on.
//
// The record: the ledger (service/store/client_ledger.h) the server hands in decides sign-ins
// and records the rows; it never makes a handler wait. A reply waits for the rows its request
// recorded through the ledger (when_recorded), and a sign-in's reply for the ledger's
// decision, both on the same thread.
//
// Threads: all calls and completions run on the one thread that runs the I/O context (a
// handshake step given to the pool excepted, see tls_stream.h); no lock of its own.

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/metrics/service_metrics.h"
#include "service/protocol/protocol.h"
#include "service/state/log_action.h"
#include "service/store/client_ledger.h"
#include "service/transport/connection_roster.h"
#include "service/transport/failure_report.h"
#include "service/transport/request_buffer.h"
#include "service/transport/tls_stream.h"

// What the server gives every session beside its stream: the sign-in bound (zero: none, a
// connection that never signs in stays as long as its peer keeps it), the roster of
// connections that have not signed in and the roster of those signed in (null: none), which
// must outlive the session.
struct SessionAdmission {
    std::chrono::milliseconds sign_in_bound{0};
    ConnectionRoster* unsigned_connections = nullptr;
    // A connection closed through this roster signs its client out with
    // "SignOut_NodeLost_Error": its node no longer holds its place in the site.
    ConnectionRoster* signed_in_connections = nullptr;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    using Stream = TlsStream;

    // How long the TLS handshake may take before the connection is closed.
    static constexpr std::chrono::seconds handshake_bound{30};
    // How long a connection may take from its handshake to its first sign-in, unless the
    // server says otherwise.
    static constexpr std::chrono::seconds default_sign_in_bound{30};

    using Admission = SessionAdmission;

    // Tests only: times and a fault the service never changes, so that a test can watch a
    // deadline or the handshake bound pass, and make a handler fail.
    struct TestSettings {
        std::int64_t keep_alive_seconds = protocol::keep_alive_period_seconds;
        std::chrono::milliseconds handshake_bound = Session::handshake_bound;
        // Called with each request's command byte before it is handled; a test throws from
        // it to stand in for the ledger failing inside the handler.
        std::function<void(char command)> before_request;
    };

    // Takes over the accepted TLS stream and creates the deadline timer on `io_context`
    // (expiry at the largest instant, nothing waiting). Sign-ins, sign-outs and rows go to
    // `ledger`, which must serve `io_context` and outlive every run of it. `report` receives
    // the failures that end this session (see the top of this file); it is kept by copy.
    // Create only with std::make_shared.
    Session(Stream&& stream, asio::io_context& io_context, ClientLedger& ledger,
            FailureReport report, Admission admission = {});
    // Tests only; see TestSettings.
    Session(Stream&& stream, asio::io_context& io_context, ClientLedger& ledger,
            FailureReport report, TestSettings settings, Admission admission = {});

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Joins the roster of signed-in connections, if the server keeps one.
    void join_signed_in();
    // Starts the server side of the TLS handshake and its bound, and joins the roster of
    // unsigned connections. Call once, right after creation.
    void start();

    // Handles the request in the buffer whose command byte is `command` (its byte 0), writes
    // the reply into the buffer and calls `reply` with its length (2, 5 or 7): inside this call, or
    // later for a sign-in the ledger decides later (see protocol::handle_command). Moves the
    // deadline as the command demands. Throws what the ledger throws.
    void handle_request(char command, protocol::ReplyReady reply);

    // If signed in and the ledger still holds client_ip_, releases it, clears signed_in_ and
    // has the ledger record a row with `action`. Never closes the connection or touches the
    // deadline.
    void sign_out(LogAction action);

    // Arms one wait on deadline_ (after the handshake, and at sign-in only when none is armed
    // yet). Its completion (expiry or cancellation alike) does nothing once the socket is
    // closed; when the expiry has passed it closes a connection that never signed in through
    // close_unsigned(), and otherwise signs out with "SignOut_KeepAlive_Error" and closes; while
    // the expiry is ahead it arms the next wait.
    void check_deadline();

    // Ends the connection: TCP shutdown and close (errors ignored; no TLS close_notify), then
    // cancels every deadline wait. The outstanding read, write or handshake then fails.
    void close();

    // Closes a connection that has not signed in yet, for `reason`: past its handshake with a
    // "SignIn_Timeout_Error" row; during its handshake without one here (the handshake then
    // fails on the closed socket and writes its own row). Leaves the roster. Nothing once the
    // connection has signed in or is closed already.
    void close_unsigned(ServiceMetrics::UnsignedClose reason);

private:
    void do_handshake();
    void bound_handshake();
    // After a successful handshake on a connection that had to present a client certificate:
    // keeps the names the certificate allows the client to claim (see protocol.h).
    void learn_certified_names();
    void do_read();
    void do_write(std::size_t length);
    // Sends the reply of `length` bytes once the ledger has recorded what the request
    // recorded after `mark` (at once when it recorded nothing), or its patience has run out.
    void write_when_recorded(ClientLedger::RecordMark mark, std::size_t length);

    // Runs `step` (the body of a completion handler); an exception from it ends the session
    // through end_after_failure and goes no further.
    template <typename Step>
    void guarded(Step step) noexcept;
    // Signs a signed-in client out (its row attempted), closes the connection and reports
    // `error`. Never throws.
    void end_after_failure(const std::exception& error) noexcept;

    protocol::SessionState state();

    Stream stream_;
    ClientLedger& ledger_;
    // The handshake bound while the handshake runs, then the keep-alive deadline (at the
    // largest instant until a sign-in moves it).
    asio::steady_timer deadline_;
    // The request and reply buffer, held whole from a request's arrival until its reply is
    // sent; between requests only what the protocol lets the next one read is kept.
    RequestBuffer buffer_;
    std::string client_ip_;
    std::string client_name_;
    std::int32_t protocol_version_;
    bool signed_in_;
    // Set after the handshake when client certificates are required; empty otherwise.
    std::optional<CertificateNames> certified_names_;
    std::int64_t keep_alive_seconds_;
    std::chrono::milliseconds handshake_bound_;
    std::function<void(char)> before_request_;  // tests only; empty in the service
    FailureReport report_;
    // This connection in quorvane_connections and quorvane_handshake_seconds.
    ServiceMetrics::ConnectionTally tally_;
    // True once the handshake has completed (or failed); the handshake bound's wait on
    // deadline_ then does nothing.
    bool handshake_done_ = false;
    std::chrono::milliseconds sign_in_bound_;
    ConnectionRoster* roster_;
    // In the roster from start() until the first sign-in or the end.
    ConnectionRoster::Membership unsigned_;
    ConnectionRoster* signed_roster_;
    // In the roster of signed-in connections from the first sign-in until the end.
    ConnectionRoster::Membership signed_;
    // True once a sign-in has succeeded on this connection.
    bool ever_signed_in_ = false;
    // True once close_unsigned() has closed the connection.
    bool closed_unsigned_ = false;
    // True while a wait on deadline_ is armed or its completion is pending. A sign-in arms a
    // wait only when none exists: one wait follows every move of the expiry, and a client
    // signing in and out again and again on one connection must not pile up waits.
    bool deadline_wait_armed_ = false;
};
