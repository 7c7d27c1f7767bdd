#pragma once
// The server side of one TLS connection, run by OpenSSL directly on the connection's TCP
// socket: the SSL object reads and writes the socket's descriptor itself (non-blocking), and
// Asio only waits until the socket is readable or writable, as OpenSSL asks.
//
// Why not a stream with buffers of its own: a presence service holds thousands of idle
// connections, and what each one costs while nothing happens is what limits how many a
// machine holds. This stream keeps no buffer: OpenSSL releases its record buffers whenever a
// connection has nothing in flight (SSL_MODE_RELEASE_BUFFERS), and the SSL object itself is
// made only when the handshake starts, so a connection that has said nothing costs its socket
// and nothing more.
//
// Operations, each asynchronous with Asio's rules: the completion handler runs on the
// socket's executor, never inside the call that starts the operation, and at most one read
// and one write (or the handshake alone) are under way at a time.
//
//   async_handshake(handler(error))           server side of the TLS handshake
//   async_read_some(buffer, handler(error, n)) the data of one TLS record at most; n > 0
//   async_read_some(most, place, handler(error, n))
//                                             the same, read into a buffer of the thread and
//                                             copied to place(n) once it has come
//   async_write(buffer, handler(error, n))    all of `buffer`, in as many tries as the
//                                             socket needs; n is its size on success
//
// Each tries OpenSSL first and waits only when OpenSSL wants the socket (WANT_READ or
// WANT_WRITE); a read may want to write (the key update a client asks for is answered
// during a read) and the other way round, so each waits for whichever OpenSSL names and
// tries again. Data OpenSSL already holds is handed out without waiting.
//
// Errors, the same as Asio's SSL stream reports them, so that every end of a connection is
// simply a failed operation:
//   the peer's close_notify                        asio::error::eof
//   end of stream without close_notify, or inside  asio::ssl::error::stream_truncated
//   a record
//   a reset or other socket error                  the system's error (connection_reset...)
//   a TLS failure (bad record, refused version...) OpenSSL's error code in Asio's SSL
//                                                  category
//   an operation on a closed socket, or the        asio::error::bad_descriptor, or the wait's
//   socket closed while the operation waits        operation_aborted
//
// Closing. close() (or closing the socket through lowest_layer()) makes a waiting operation
// fail with operation_aborted; once the socket is closed no operation touches OpenSSL again,
// so the SSL object never reads or writes a descriptor number that may belong to another
// connection by then. No close_notify is sent: the service ends connections by closing them.
//
// Writes to a peer that has gone never raise SIGPIPE: the stream sends with MSG_NOSIGNAL.
//
// The handshake. It starts only once the client's first TLS record (its ClientHello) has
// arrived whole: until then the connection holds no TLS state, and a client that sends its
// first bytes slowly, or one byte and then nothing, costs its socket alone. (Anything that
// is not the start of a TLS handshake record, or an end of stream, starts the handshake at
// once, so that it fails at once.) With a HandshakePool the steps that answer a ClientHello
// (the key exchange and the signature with the server key) run on a pool thread and the
// connection is taken back on its own thread afterwards, unless the pool lets this thread do
// a cheap step itself; the other steps run where every operation runs. While a step runs on the
// pool, close() shuts the connection down at once but keeps the descriptor until the step is back,
// so that the pool never reads or writes a descriptor number that another connection has taken by
// then.
//
// Threads: every call and every completion on the one thread that runs the socket's I/O
// context, as for the socket itself; only a handshake step given to the pool runs elsewhere
// (and, at its end, arms the wait for the client's answer), while this side touches neither
// the SSL object nor the descriptor.

#include <openssl/ssl.h>

#include <asio.hpp>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "service/transport/handshake_pool.h"

class TlsStream {
public:
    using Socket = asio::ip::tcp::socket;
    using executor_type = Socket::executor_type;

    // Takes over `socket` (connected) and keeps a reference on `context`, whose settings every
    // connection's SSL object copies when it is made. Makes no SSL object yet. With `pool`
    // (which must outlive every operation of the stream) the handshake's costly steps run
    // there; without, every step runs on the socket's thread.
    TlsStream(Socket socket, SSL_CTX* context, HandshakePool* pool = nullptr);
    // Only before the first operation starts: a waiting operation refers to the stream it was
    // started on.
    TlsStream(TlsStream&& other) noexcept;
    TlsStream& operator=(TlsStream&&) = delete;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    // Frees the SSL object and the context reference; the socket closes as it goes.
    ~TlsStream();

    // Waits for the client's whole first record, makes the SSL object (OpenSSL's error when
    // it cannot) and runs the server side of the handshake. Call once. The handler must keep
    // the stream alive (the session's handlers hold the session).
    template <typename Handler>
    void async_handshake(Handler handler) {
        handshake_step([handler = std::move(handler)](const std::error_code& error,
                                                      std::size_t) mutable { handler(error); },
                       true);
    }

    // Reads into `buffer` (not empty) the data of one TLS record at most. The buffer must stay
    // as it is until the handler runs.
    template <typename Handler>
    void async_read_some(asio::mutable_buffer buffer, Handler handler) {
        run([this, buffer] { return try_read(buffer); }, std::move(handler));
    }

    // Reads the data of one TLS record at most, up to `most` bytes (not zero), like the
    // overload above; the bytes are read into a buffer of this thread and copied, before the
    // handler runs, to the start of `place(n)`, a callable giving an asio::mutable_buffer of at
    // least n bytes once n bytes have come. So the caller holds no buffer while the read
    // waits, which for a signed-in client is most of its life. A `place` that throws
    // std::bad_alloc ends the read with std::errc::not_enough_memory (the bytes are lost).
    template <typename Place, typename Handler>
    void async_read_some(std::size_t most, Place place, Handler handler) {
        run([this, most,
             place = std::move(place)]() mutable { return try_read_placed(most, place); },
            std::move(handler));
    }

    // Writes all of `buffer` (not empty) as TLS data. The buffer must stay as it is until the
    // handler runs.
    template <typename Handler>
    void async_write(asio::const_buffer buffer, Handler handler) {
        run([this, buffer] { return try_write(buffer); }, std::move(handler));
    }

    // TCP shutdown of both directions and close; errors are ignored. Waiting operations fail.
    // While a handshake step runs on the pool the descriptor is closed when the step is back
    // (the handshake then fails with operation_aborted).
    void close();

    // The TCP socket beneath, for waiting on it, asking whether it is open, or closing it.
    Socket& lowest_layer() { return socket_; }
    executor_type get_executor() { return socket_.get_executor(); }

    // The connection's SSL object; null before the handshake starts.
    SSL* native_handle() { return ssl_; }

private:
    enum class Want { nothing, read, write };
    // What one try of an operation came to: finished (with `error` and `bytes`), or waiting
    // for the socket to become readable or writable before the next try.
    struct Attempt {
        Want want = Want::nothing;
        std::error_code error;
        std::size_t bytes = 0;
    };

    Attempt try_handshake();
    // The pool's step on `descriptor`: the handshake, unless the connection has gone
    // meanwhile (closed here: operation_aborted; reset or ended by the client:
    // connection_reset), which costs a poll and no cryptography. On a pool thread.
    Attempt pool_step(int descriptor);
    // The error of a handshake whose step was dropped at the handshake queue's bound.
    static std::error_code queue_full();
    // Takes what has arrived of the client's first record from the socket into first_record_
    // and tells whether the handshake may start: the record is whole, or what has arrived can
    // never start one (not a handshake record, an end of stream, an error).
    bool first_record_arrived();
    // The BIO that OpenSSL reads and writes through (see the .cpp); its data is the stream.
    static int bio_write(BIO* bio, const char* data, int length);
    static int bio_read(BIO* bio, char* data, int length);
    static const BIO_METHOD* bio_method();
    // Whether the next handshake step answers a ClientHello or verifies a client certificate
    // (and so belongs on the pool).
    bool next_step_is_costly() const;
    // Whether the socket is ready now for what `want` names, without waiting.
    bool ready_now(Want want);

    // One step of the handshake: waits for the first record, or tries the handshake here or
    // on the pool, and goes on until it finishes; then calls `handler(error, 0)` (posted when
    // `starting`).
    template <typename Handler>
    void handshake_step(Handler handler, bool starting) {
        if (!socket_.is_open()) {
            finish(std::move(handler), {Want::nothing, asio::error::bad_descriptor}, starting);
            return;
        }
        if (ssl_ == nullptr && !first_record_arrived()) {
            wait_then(Want::read, std::move(handler),
                      [this](auto handler) { handshake_step(std::move(handler), false); });
            return;
        }
        if (pool_ == nullptr || !next_step_is_costly()) {
            continue_after(try_handshake(), std::move(handler), starting,
                           [this](auto handler) { handshake_step(std::move(handler), false); });
            return;
        }
        // A cheap step while the pool has nothing queued costs less here than its hand-off to
        // a pool thread and back (the pool decides; see handshake_pool.h).
        Attempt here;
        if (pool_->run_here([this, &here] {
                here = try_handshake();
                return here.error != asio::error::connection_reset;
            })) {
            continue_after(here, std::move(handler), starting,
                           [this](auto handler) { handshake_step(std::move(handler), false); });
            return;
        }
        // The pool computes; this thread takes the connection back with the result. The
        // descriptor stays open until then (see close()); on_pool_ is set once the job is
        // queued (the job never reads it), so a job that cannot be queued leaves none behind.
        // A job dropped at the queue's bound comes back the same way, with its refusal.
        auto executor = socket_.get_executor();
        const int descriptor = socket_.native_handle();
        std::error_code ignored;
        const auto source = socket_.remote_endpoint(ignored).address();
        pool_->run(source, [this, executor, descriptor,
                            handler = std::move(handler)](HandshakePool::Turn turn) mutable {
            const bool run = turn == HandshakePool::Turn::run;
            const Attempt result =
                run ? pool_step(descriptor) : Attempt{Want::nothing, queue_full()};
            const bool worked = run && result.error != asio::error::operation_aborted &&
                                result.error != asio::error::connection_reset;
            // The usual end of the step: the server's flight is sent and the client's answer
            // has not come yet. The wait for it is armed here rather than from this thread's
            // queue, so that the connection goes back to its thread once, with the answer,
            // instead of twice (the thread switches of the hand-off are about a fifth of an
            // ECDSA handshake's processor time).
            // The wait is a peek at the socket: unlike a plain wait, Asio first tries it at
            // once, so an answer that came before it was armed is not missed. Its completion
            // (the answer, or the end that close() causes by shutting the connection down)
            // runs on the socket's thread.
            if (result.want == Want::read) {
                socket_.async_receive(asio::buffer(&peeked_, 1), Socket::message_peek,
                                      [this, handler = std::move(handler)](const std::error_code&,
                                                                           std::size_t) mutable {
                                          back_from_pool(std::move(handler), {}, true);
                                      });
                return worked;
            }
            asio::post(executor, [this, result, handler = std::move(handler)]() mutable {
                back_from_pool(std::move(handler), result, false);
            });
            return worked;
        });
        // The result comes back through this thread's queue, so never before this is set.
        on_pool_ = true;
        // This thread's share of the queued steps (this one, or another source's in turn).
        pool_->run_queued_here();
    }

    // Takes the connection back from the pool on the socket's thread with the step's `result`,
    // or once the socket is `readable` after the peek the pool armed, and goes on with the
    // handshake.
    template <typename Handler>
    void back_from_pool(Handler handler, const Attempt& result, bool readable) {
        on_pool_ = false;
        if (close_after_pool_) {
            close();
            finish(std::move(handler),
                   {Want::nothing, result.error ? result.error : asio::error::operation_aborted},
                   false);
            return;
        }
        // The socket's readiness may have been reported while the step ran on the
        // pool, with no wait armed to see it: look once before waiting for the next.
        if (readable || (result.want != Want::nothing && ready_now(result.want))) {
            handshake_step(std::move(handler), false);
            return;
        }
        continue_after(result, std::move(handler), false,
                       [this](auto handler) { handshake_step(std::move(handler), false); });
    }

    // Finishes with `result` (posted when `starting`), or waits for the socket as it wants and
    // then calls `next(handler)`.
    template <typename Handler, typename Next>
    void continue_after(const Attempt& result, Handler handler, bool starting, Next next) {
        if (result.want == Want::nothing) {
            finish(std::move(handler), result, starting);
            return;
        }
        wait_then(result.want, std::move(handler), std::move(next));
    }

    template <typename Handler>
    void finish(Handler handler, const Attempt& result, bool starting) {
        if (starting) {
            asio::post(socket_.get_executor(), [handler = std::move(handler), result]() mutable {
                handler(result.error, result.bytes);
            });
        } else {
            handler(result.error, result.bytes);
        }
    }

    // Waits until the socket is readable or writable (`want`), then calls `next(handler)`; a
    // failed wait (the socket closed) calls `handler(error, 0)`.
    template <typename Handler, typename Next>
    void wait_then(Want want, Handler handler, Next next) {
        socket_.async_wait(want == Want::read ? Socket::wait_read : Socket::wait_write,
                           [handler = std::move(handler),
                            next = std::move(next)](const std::error_code& error) mutable {
                               if (error) {
                                   handler(error, std::size_t{0});
                                   return;
                               }
                               next(std::move(handler));
                           });
    }
    Attempt try_read(asio::mutable_buffer buffer);
    Attempt try_write(asio::const_buffer buffer);
    // The thread's buffer that placed reads read into: the data of one record at most.
    static asio::mutable_buffer read_scratch();
    template <typename Place>
    Attempt try_read_placed(std::size_t most, Place& place) {
        const asio::mutable_buffer scratch = read_scratch();
        Attempt result = try_read(asio::buffer(scratch, most));
        if (result.error || result.want != Want::nothing || result.bytes == 0) return result;
        try {
            const asio::mutable_buffer to = place(result.bytes);
            std::memcpy(to.data(), scratch.data(), result.bytes);
        } catch (const std::bad_alloc&) {
            return {Want::nothing, std::make_error_code(std::errc::not_enough_memory)};
        }
        return result;
    }
    // Makes `call(bytes)`, one OpenSSL call on ssl_ that returns OpenSSL's answer and may set
    // the byte count, with OpenSSL's error queue and errno cleared first, and turns the answer
    // into an Attempt. Not connected before the handshake has made ssl_.
    template <typename Call>
    Attempt call_openssl(Call call);

    // Tries `attempt` until it finishes, waiting on the socket in between, then calls
    // `handler(error, bytes)`. The first try is made now; a result it gives at once is
    // posted, so that the handler never runs inside the call that started the operation.
    template <typename Try, typename Handler>
    void run(Try attempt, Handler handler, bool starting = true) {
        const Attempt result =
            socket_.is_open() ? attempt() : Attempt{Want::nothing, asio::error::bad_descriptor};
        continue_after(result, std::move(handler), starting,
                       [this, attempt = std::move(attempt)](auto handler) mutable {
                           run(std::move(attempt), std::move(handler), false);
                       });
    }

    Socket socket_;
    SSL_CTX* context_;
    HandshakePool* pool_;
    SSL* ssl_ = nullptr;
    // The bytes of the client's first record taken from the socket before the SSL object
    // exists; OpenSSL reads them first, and they go once it has. Null while none are held.
    std::unique_ptr<std::vector<unsigned char>> first_record_;
    int descriptor_ = -1;  // the socket's, for the BIO, from the handshake's start
    // A handshake step runs on the pool: this side touches neither ssl_ nor the descriptor.
    bool on_pool_ = false;
    // close() came while a step ran on the pool: the descriptor closes when the step is back.
    bool close_after_pool_ = false;
    // Set by close() while a step is queued or runs on the pool; the pool's step reads it and
    // does no work for a connection that is closed already.
    std::atomic<bool> abandoned_{false};
    // Where the peek that waits for the client's answer after a pool step puts its byte.
    unsigned char peeked_ = 0;
};
