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
// Threads: every call and every completion on the one thread that runs the socket's I/O
// context, as for the socket itself.

#include <openssl/ssl.h>

#include <asio.hpp>
#include <cstddef>
#include <system_error>
#include <utility>

class TlsStream {
public:
    using Socket = asio::ip::tcp::socket;
    using executor_type = Socket::executor_type;

    // Takes over `socket` (connected) and keeps a reference on `context`, whose settings every
    // connection's SSL object copies when it is made. Makes no SSL object yet.
    TlsStream(Socket socket, SSL_CTX* context);
    // Only before the first operation starts: a waiting operation refers to the stream it was
    // started on.
    TlsStream(TlsStream&& other) noexcept;
    TlsStream& operator=(TlsStream&&) = delete;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    // Frees the SSL object and the context reference; the socket closes as it goes.
    ~TlsStream();

    // Makes the SSL object (OpenSSL's error when it cannot) and runs the server side of the
    // handshake. Call once.
    template <typename Handler>
    void async_handshake(Handler handler) {
        run([this] { return try_handshake(); },
            [handler = std::move(handler)](const std::error_code& error, std::size_t) mutable {
                handler(error);
            });
    }

    // Reads into `buffer` (not empty) the data of one TLS record at most. The buffer must stay
    // as it is until the handler runs.
    template <typename Handler>
    void async_read_some(asio::mutable_buffer buffer, Handler handler) {
        run([this, buffer] { return try_read(buffer); }, std::move(handler));
    }

    // Writes all of `buffer` (not empty) as TLS data. The buffer must stay as it is until the
    // handler runs.
    template <typename Handler>
    void async_write(asio::const_buffer buffer, Handler handler) {
        run([this, buffer] { return try_write(buffer); }, std::move(handler));
    }

    // TCP shutdown of both directions and close; errors are ignored. Waiting operations fail.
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
    Attempt try_read(asio::mutable_buffer buffer);
    Attempt try_write(asio::const_buffer buffer);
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
        if (result.want == Want::nothing) {
            if (starting) {
                asio::post(socket_.get_executor(),
                           [handler = std::move(handler), result]() mutable {
                               handler(result.error, result.bytes);
                           });
            } else {
                handler(result.error, result.bytes);
            }
            return;
        }
        socket_.async_wait(result.want == Want::read ? Socket::wait_read : Socket::wait_write,
                           [this, attempt = std::move(attempt),
                            handler = std::move(handler)](const std::error_code& error) mutable {
                               if (error) {
                                   handler(error, std::size_t{0});
                                   return;
                               }
                               run(std::move(attempt), std::move(handler), false);
                           });
    }

    Socket socket_;
    SSL_CTX* context_;
    SSL* ssl_ = nullptr;
};
