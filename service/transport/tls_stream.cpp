#include "service/transport/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/ssl/error.hpp>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

bool try_again_later(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

long socket_bio_control(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;  // nothing is buffered here
        case BIO_CTRL_EOF:
            // Lets OpenSSL tell an end of stream inside a record from a failing socket.
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
        default:
            return 0;
    }
}

int socket_bio_create(BIO* /*bio*/) {
    return 1;
}

// recv() of up to `length` bytes that never blocks, with EINTR tried again.
ssize_t receive(int descriptor, void* data, std::size_t length) {
    ssize_t received = 0;
    do {
        received = ::recv(descriptor, data, length, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    return received;
}

// The error OpenSSL has queued last on this thread, in Asio's SSL category.
std::error_code tls_library_error() {
    const unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
        ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return asio::ssl::error::stream_truncated;
    }
    return {static_cast<int>(code), asio::error::get_ssl_category()};
}

}  // namespace

// The stream's BIO, on the socket's descriptor: it hands out the bytes of the first record
// that first_record_arrived() took from the socket before it reads the socket itself, sends
// with MSG_NOSIGNAL (OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// connection the peer has reset) and never blocks, whatever mode the descriptor is in. It
// neither owns nor closes the descriptor.
int TlsStream::bio_write(BIO* bio, const char* data, int length) {
    const auto* stream = static_cast<const TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t sent = 0;
    do {
        sent = ::send(stream->descriptor_, data, static_cast<std::size_t>(length),
                      MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        if (try_again_later(errno)) BIO_set_retry_write(bio);
        return -1;
    }
    return static_cast<int>(sent);
}

int TlsStream::bio_read(BIO* bio, char* data, int length) {
    auto* stream = static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (stream->first_record_ != nullptr && length > 0) {
        std::vector<unsigned char>& taken = *stream->first_record_;
        const std::size_t count = std::min(taken.size(), static_cast<std::size_t>(length));
        std::memcpy(data, taken.data(), count);
        taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(count));
        if (taken.empty()) stream->first_record_.reset();
        return static_cast<int>(count);
    }
    const ssize_t received = receive(stream->descriptor_, data, static_cast<std::size_t>(length));
    if (received == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    if (received < 0) {
        if (try_again_later(errno)) BIO_set_retry_read(bio);
        return -1;
    }
    return static_cast<int>(received);
}

// The method is made once and lives as long as the process; null when OpenSSL cannot make
// it (out of memory), with its error queued.
const BIO_METHOD* TlsStream::bio_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket, no signal");
        if (made != nullptr &&
            (BIO_meth_set_write(made, bio_write) != 1 || BIO_meth_set_read(made, bio_read) != 1 ||
             BIO_meth_set_ctrl(made, socket_bio_control) != 1 ||
             BIO_meth_set_create(made, socket_bio_create) != 1)) {
            BIO_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    return method;
}

TlsStream::TlsStream(Socket socket, SSL_CTX* context, HandshakePool* pool)
    : socket_(std::move(socket)), context_(context), pool_(pool) {
    SSL_CTX_up_ref(context_);
}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)),
      context_(std::exchange(other.context_, nullptr)),
      pool_(other.pool_),
      ssl_(std::exchange(other.ssl_, nullptr)),
      first_record_(std::move(other.first_record_)),
      descriptor_(other.descriptor_) {}

TlsStream::~TlsStream() {
    SSL_free(ssl_);  // leaves the descriptor to socket_
    SSL_CTX_free(context_);
}

void TlsStream::close() {
    std::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    if (on_pool_) {
        // A queued step sees the flag and does nothing; one already running meets the
        // shut-down connection and fails. The descriptor is closed once the step is back.
        abandoned_.store(true, std::memory_order_relaxed);
        close_after_pool_ = true;
        return;
    }
    socket_.close(ignored);
}

bool TlsStream::first_record_arrived() {
    // A TLS record begins with its content type (22: handshake), the version (2 bytes) and the
    // length of its body (2 bytes, at most 2^14 plus what a protected record may add). Its
    // bytes are taken from the socket as they come: bytes left there would make every wait
    // for more end at once.
    constexpr unsigned char handshake_record = 22;
    constexpr std::size_t header_size = 5;
    constexpr std::size_t longest_body = 16384 + 2048;
    const int descriptor = socket_.native_handle();
    if (first_record_ == nullptr) {
        // Nothing is kept for a connection that has sent nothing yet.
        unsigned char first = 0;
        const ssize_t received = receive(descriptor, &first, 1);
        if (received < 0 && try_again_later(errno)) return false;
        if (received <= 0) return true;  // end of stream or an error: the handshake fails on it
        first_record_ = std::make_unique<std::vector<unsigned char>>(1, first);
    }
    std::vector<unsigned char>& taken = *first_record_;
    for (;;) {
        if (taken[0] != handshake_record) return true;
        std::size_t whole = header_size;
        if (taken.size() >= header_size) {
            const std::size_t body = static_cast<std::size_t>(taken[3]) << 8 | taken[4];
            if (body > longest_body) return true;
            whole += body;
        }
        if (taken.size() >= whole) return true;
        // Received into a scratch buffer and kept only as far as it arrived: a client that
        // announces a long record and then stalls costs what it sent, not what it announced.
        static thread_local std::array<unsigned char, header_size + longest_body> scratch;
        const ssize_t received = receive(descriptor, scratch.data(), whole - taken.size());
        if (received < 0 && try_again_later(errno)) return false;
        if (received <= 0) return true;
        taken.insert(taken.end(), scratch.begin(), scratch.begin() + received);
    }
}

TlsStream::Attempt TlsStream::pool_step(int descriptor) {
    if (abandoned_.load(std::memory_order_relaxed)) {
        return {Want::nothing, asio::error::operation_aborted};
    }
    // A client that reset the connection, or ended its side, while the step waited for its
    // turn can never finish the handshake: a flood of ClientHellos that reset at once costs
    // this poll each, not a signature.
    pollfd gone{descriptor, POLLRDHUP, 0};
    if (::poll(&gone, 1, 0) > 0 && (gone.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        return {Want::nothing, asio::error::connection_reset};
    }
    return try_handshake();
}

std::error_code TlsStream::queue_full() {
    return std::make_error_code(std::errc::resource_unavailable_try_again);
}

bool TlsStream::next_step_is_costly() const {
    if (ssl_ == nullptr) return true;
    // Once the server has sent its Finished, what is left (the client's Finished, the session
    // tickets) is cheap; before that, the next step may answer a ClientHello (a first one, or
    // the second after a retry request) with a signature. A client certificate, when the
    // context asks for one, comes after the server's Finished: verifying its chain and then
    // the client's signature costs about a millisecond, so those two steps go to the pool too.
    const bool verifies_client = (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) != 0;
    switch (SSL_get_state(ssl_)) {
        case TLS_ST_SW_FINISHED:
        case TLS_ST_SR_CERT:
            return verifies_client;
        case TLS_ST_EARLY_DATA:
        case TLS_ST_SR_END_OF_EARLY_DATA:
        case TLS_ST_SR_CERT_VRFY:
        case TLS_ST_SR_FINISHED:
        case TLS_ST_SW_SESSION_TICKET:
        case TLS_ST_OK:
            return false;
        default:
            return true;
    }
}

bool TlsStream::ready_now(Want want) {
    pollfd ready{socket_.native_handle(), static_cast<short>(want == Want::read ? POLLIN : POLLOUT),
                 0};
    return ::poll(&ready, 1, 0) > 0;
}

template <typename Call>
TlsStream::Attempt TlsStream::call_openssl(Call call) {
    if (ssl_ == nullptr) return {Want::nothing, asio::error::not_connected, 0};
    ERR_clear_error();
    errno = 0;
    std::size_t bytes = 0;
    const int result = call(bytes);
    const int system_error = errno;
    if (result == 1) return {Want::nothing, {}, bytes};
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            return {Want::read, {}, 0};
        case SSL_ERROR_WANT_WRITE:
            return {Want::write, {}, 0};
        case SSL_ERROR_ZERO_RETURN:
            return {Want::nothing, asio::error::eof};
        case SSL_ERROR_SYSCALL:
            // A socket error, or (with no error number) an end of stream OpenSSL saw nothing
            // wrong with but which still cut the connection short.
            if (system_error != 0) return {Want::nothing, {system_error, std::system_category()}};
            if (ERR_peek_last_error() != 0) return {Want::nothing, tls_library_error()};
            return {Want::nothing, asio::ssl::error::stream_truncated};
        default:
            return {Want::nothing, tls_library_error()};
    }
}

TlsStream::Attempt TlsStream::try_handshake() {
    if (ssl_ == nullptr) {
        ERR_clear_error();  // so that a failure below reports its own error
        SSL* made = SSL_new(context_);
        const BIO_METHOD* method = bio_method();
        BIO* bio = made == nullptr || method == nullptr ? nullptr : BIO_new(method);
        if (bio == nullptr) {
            SSL_free(made);
            return {Want::nothing, tls_library_error()};
        }
        descriptor_ = socket_.native_handle();
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
        SSL_set_bio(made, bio, bio);  // the SSL object owns the BIO from here
        // Give the record buffers back whenever nothing is in flight: an idle connection then
        // holds none.
        SSL_set_mode(made, SSL_MODE_RELEASE_BUFFERS);
        // Read whatever has arrived in one receive rather than a record's header and body in
        // two; what is read beyond one record stays in OpenSSL and is handed out first.
        SSL_set_read_ahead(made, 1);
        SSL_set_accept_state(made);
        ssl_ = made;
    }
    return call_openssl([this](std::size_t&) { return SSL_do_handshake(ssl_); });
}

TlsStream::Attempt TlsStream::try_read(asio::mutable_buffer buffer) {
    return call_openssl([this, buffer](std::size_t& read) {
        return SSL_read_ex(ssl_, buffer.data(), buffer.size(), &read);
    });
}

asio::mutable_buffer TlsStream::read_scratch() {
    // The most data one TLS record carries.
    static thread_local std::array<unsigned char, 16384> scratch;
    return asio::buffer(scratch);
}

TlsStream::Attempt TlsStream::try_write(asio::const_buffer buffer) {
    // Without SSL_MODE_ENABLE_PARTIAL_WRITE a write succeeds only once all of it is sent; a
    // write that wants the socket is tried again with the same buffer, as OpenSSL requires.
    return call_openssl([this, buffer](std::size_t& written) {
        return SSL_write_ex(ssl_, buffer.data(), buffer.size(), &written);
    });
}
