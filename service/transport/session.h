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
//   [handshake] --error--> "HandshakeConnect_Error" row, nothing armed -> destroyed
//        | ok
//        v
//   [read] --ok--> handle_request --> [row committed?] --> [write] --ok--> [read] ...
//        |                             (only when the         |
//        |                              request queued one)   |
//        +--error---------------------------------------------+--> sign_out(NetworkCommunication)
//
//   sign-in -> [deadline wait] --in future--> re-armed
//                    |         --passed-----> sign_out(KeepAlive), close()
//                    +-------- socket closed -> nothing (the last hold may go here)
//
// A read or write error on a watched session leaves only the deadline wait holding it; the
// socket then stays open until the deadline passes and close() runs.
//
// Threads: all calls and completions run on the one thread that runs the I/O context; no
// lock of its own. The event log store only queues rows, so it never makes a handler wait
// or fail; a reply waits for its row through the store's callback, posted back to the I/O
// context (whoever destroys that context calls EventStore::drop_waiters() first).

#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "service/protocol/protocol.h"
#include "service/state/log_action.h"

class Session : public std::enable_shared_from_this<Session> {
public:
    using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

    // Tests only: the keep-alive period to use instead of the shipped 660 seconds, so that a
    // test can watch a deadline pass. The service never uses it.
    struct TestKeepAlive {
        std::int64_t seconds;
    };

    // Takes over the accepted TLS stream and creates the deadline timer on `io_context`
    // (expiry at the largest instant, nothing waiting). Create only with std::make_shared.
    Session(Stream&& stream, asio::io_context& io_context);
    // Tests only; see TestKeepAlive.
    Session(Stream&& stream, asio::io_context& io_context, TestKeepAlive keep_alive);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts the server side of the TLS handshake. Call once, right after creation.
    void start();

    // Handles the request in data_ whose command byte is `command` (data_[0]), writes the
    // reply into data_ and returns its length (2, 5 or 7). Moves the deadline as the command
    // demands. Throws what the registry or the log store throws.
    std::size_t handle_request(char command);

    // If signed in and the registry still holds client_ip_, removes it, clears signed_in_ and
    // appends a row with `action`. Never closes the connection or touches the deadline.
    void sign_out(LogAction action);

    // Arms one wait on deadline_ (at sign-in only when none is armed yet). Its completion (expiry
    // or cancellation alike) does nothing once the socket is closed, signs out with
    // "SignOut_KeepAlive_Error" and closes when the expiry has passed, and otherwise arms the next
    // wait.
    void check_deadline();

    // Ends the connection: TCP shutdown and close (errors ignored; no TLS close_notify), then
    // cancels every deadline wait. The outstanding read or write then fails.
    void close();

private:
    void do_handshake();
    void do_read();
    void do_write(std::size_t length);
    // Sends the reply of `length` bytes: at once when handling the request queued no row
    // (the store's row count is still `rows_before`), else once the store has committed the
    // rows queued so far or its patience has run out.
    void write_when_recorded(std::uint64_t rows_before, std::size_t length);

    protocol::SessionState state();

    Stream stream_;
    asio::steady_timer deadline_;
    protocol::Buffer data_;
    std::string client_ip_;
    std::string client_name_;
    std::int32_t protocol_version_;
    bool signed_in_;
    std::int64_t keep_alive_seconds_;
    // True while a wait on deadline_ is armed or its completion is pending. A sign-in arms a
    // wait only when none exists: one wait follows every move of the expiry, and a client
    // signing in and out again and again on one connection must not pile up waits.
    bool deadline_wait_armed_ = false;
};
