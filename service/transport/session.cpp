#include "service/transport/session.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "certificate/certificate_names.h"
#include "service/transport/handshake_failure.h"

Session::Session(Stream&& stream, asio::io_context& io_context, ClientLedger& ledger,
                 FailureReport report, Admission admission)
    : Session(std::move(stream), io_context, ledger, std::move(report), TestSettings{}, admission) {
}

Session::Session(Stream&& stream, asio::io_context& io_context, ClientLedger& ledger,
                 FailureReport report, TestSettings settings, Admission admission)
    : stream_(std::move(stream)),
      ledger_(ledger),
      deadline_(io_context),
      client_ip_(),
      client_name_(),
      protocol_version_(0),
      signed_in_(false),
      keep_alive_seconds_(settings.keep_alive_seconds),
      handshake_bound_(settings.handshake_bound),
      before_request_(std::move(settings.before_request)),
      report_(std::move(report)),
      sign_in_bound_(admission.sign_in_bound),
      roster_(admission.unsigned_connections),
      signed_roster_(admission.signed_in_connections) {
    // No wait exists yet, so this cancels nothing; a session that never signs in is never
    // closed by its deadline.
    deadline_.expires_at(asio::steady_timer::time_point::max());
}

void Session::join_signed_in() {
    if (signed_roster_ == nullptr) return;
    // As with the unsigned roster, the membership goes with the session.
    signed_.join(*signed_roster_, [this] {
        guarded([this] {
            sign_out(LogAction::SignOut_NodeLost_Error);
            close();
        });
    });
}

void Session::start() {
    if (roster_ != nullptr) {
        // The roster is on this thread and the membership goes with the session, so `this`
        // is alive whenever the roster calls it.
        unsigned_.join(*roster_,
                       [this] { close_unsigned(ServiceMetrics::UnsignedClose::descriptor_limit); });
    }
    bound_handshake();
    do_handshake();
}

protocol::SessionState Session::state() {
    return {buffer_.hold(),    client_ip_, client_name_,
            protocol_version_, signed_in_, certified_names_ ? &*certified_names_ : nullptr};
}

void Session::handle_request(char command, protocol::ReplyReady reply) {
    protocol::handle_command(ledger_, state(), command, std::move(reply), [this](auto step) {
        const auto period = std::chrono::seconds(keep_alive_seconds_);
        switch (step) {
            case protocol::DeadlineStep::watch:
                // The wait armed here is cancelled at once by the new expiry; its handler
                // finds the expiry ahead and re-arms, so one wait runs until a period after
                // the sign-in. A wait still armed from an earlier sign-in on this connection
                // serves as well: the new expiry re-arms it the same way.
                if (!deadline_wait_armed_) check_deadline();
                deadline_.expires_after(period);
                break;
            case protocol::DeadlineStep::push:
                // Re-arms a running wait on the new expiry; without one only the expiry moves.
                deadline_.expires_after(period);
                break;
            case protocol::DeadlineStep::release:
                // The running wait re-arms on the unchanged expiry, so a connection that stays
                // open after signing out is still closed when it passes (with no further row).
                deadline_.cancel();
                break;
        }
    });
}

void Session::sign_out(LogAction action) {
    protocol::sign_out(ledger_, client_ip_, client_name_, signed_in_, action);
}

void Session::check_deadline() {
    auto self = shared_from_this();
    deadline_wait_armed_ = true;
    // Wait for the keep-alive deadline (or for a cancellation when it moves).
    deadline_.async_wait([this, self](const std::error_code& /*error*/) {
        deadline_wait_armed_ = false;
        guarded([this] {
            // Expiry and cancellation are told apart by the clock, not by the error code.
            if (!stream_.lowest_layer().is_open()) return;
            if (deadline_.expiry() <= std::chrono::steady_clock::now()) {
                if (!ever_signed_in_) {
                    close_unsigned(ServiceMetrics::UnsignedClose::sign_in_bound);
                    return;
                }
                sign_out(LogAction::SignOut_KeepAlive_Error);
                close();
            } else {
                check_deadline();
            }
        });
    });
}

void Session::close() {
    stream_.close();
    deadline_.cancel();
}

void Session::close_unsigned(ServiceMetrics::UnsignedClose reason) {
    unsigned_.leave();
    if (ever_signed_in_ || closed_unsigned_ || !stream_.lowest_layer().is_open()) return;
    closed_unsigned_ = true;
    ServiceMetrics::instance().count_unsigned_close(reason);
    guarded([this] {
        if (handshake_done_) {
            ledger_.log_event(client_ip_, client_name_, LogAction::SignIn_Timeout_Error);
        }
        close();
    });
}

void Session::do_handshake() {
    auto self = shared_from_this();
    // Server side of the TLS handshake, once the client's first record is whole; ended by
    // bound_handshake() when it takes too long.
    stream_.async_handshake([this, self](const std::error_code& error) {
        handshake_done_ = true;
        // The bound has passed when its expiry has: the handshake then failed for it.
        tally_.handshake_done(
            handshake_outcome(error, deadline_.expiry() <= std::chrono::steady_clock::now(),
                              stream_.native_handle()));
        guarded([this, &error] {
            // Cancels the bound's wait; the deadline is back at the largest instant.
            deadline_.expires_at(asio::steady_timer::time_point::max());
            if (!error) {
                learn_certified_names();
                if (sign_in_bound_.count() > 0 && !closed_unsigned_) {
                    // The connection has this long to sign in (see check_deadline()).
                    deadline_.expires_after(sign_in_bound_);
                    check_deadline();
                }
                do_read();
                return;
            }
            unsigned_.leave();
            ledger_.log_event(client_ip_, client_name_, LogAction::HandshakeConnect_Error);
        });
    });
}

void Session::learn_certified_names() {
    // The context that made this connection decides whether a certificate was required; the
    // handshake has then verified it.
    SSL* ssl = stream_.native_handle();
    if (ssl == nullptr || (SSL_get_verify_mode(ssl) & SSL_VERIFY_FAIL_IF_NO_PEER_CERT) == 0) {
        return;
    }
    // FAIL_IF_NO_PEER_CERT guarantees a certificate once the handshake succeeded; without
    // one, no name is allowed.
    const X509* peer = SSL_get0_peer_certificate(ssl);
    certified_names_ = peer != nullptr ? certificate_names(*peer) : CertificateNames{};
}

void Session::bound_handshake() {
    auto self = shared_from_this();
    // Wait for the handshake bound; deadline_ is free until the handshake is over. Closing
    // the socket makes the pending handshake fail, which writes its row.
    deadline_.expires_after(handshake_bound_);
    deadline_.async_wait([this, self](const std::error_code& /*error*/) {
        if (!handshake_done_) close();
    });
}

void Session::do_read() {
    auto self = shared_from_this();
    // One read is one request: whatever arrived, up to the whole buffer, lands at its start.
    // The buffer is made only once the request has come (see RequestBuffer).
    stream_.async_read_some(
        protocol::buffer_size,
        [this](std::size_t read) {
            protocol::Buffer& data = buffer_.hold();
            buffer_.written(read);
            return asio::buffer(data);
        },
        [this, self](const std::error_code& error, std::size_t /*read*/) {
            guarded([this, &self, &error] {
                if (error) {
                    // Close now: the descriptor and the session go with this handler.
                    sign_out(LogAction::SignOut_NetworkCommunication_Error);
                    close();
                    return;
                }
                const char command = buffer_.hold()[0];
                if (before_request_) before_request_(command);
                const ClientLedger::RecordMark mark = ledger_.record_mark();
                handle_request(command, [this, self, mark](std::size_t length) {
                    guarded([&] {
                        // The reply may come after the ledger's decision: only then is a
                        // sign-in known.
                        if (signed_in_ && !ever_signed_in_) {
                            // From now on the keep-alives keep the connection.
                            ever_signed_in_ = true;
                            unsigned_.leave();
                            join_signed_in();
                        }
                        write_when_recorded(mark, length);
                    });
                });
            });
        });
}

void Session::write_when_recorded(ClientLedger::RecordMark mark, std::size_t length) {
    // A reply tells the client that the event is recorded, so it leaves once the request's
    // rows are (at once when it recorded none, or once the ledger's patience has run out).
    auto self = shared_from_this();
    ledger_.when_recorded(mark,
                          [this, self, length] { guarded([this, length] { do_write(length); }); });
}

void Session::do_write(std::size_t length) {
    auto self = shared_from_this();
    // Send the whole reply, never more than the buffer holds.
    length = std::min(length, protocol::buffer_size);
    buffer_.written(length);
    stream_.async_write(asio::buffer(buffer_.hold(), length),
                        [this, self](const std::error_code& error, std::size_t /*written*/) {
                            guarded([this, &error] {
                                if (error) {
                                    sign_out(LogAction::SignOut_NetworkCommunication_Error);
                                    close();
                                    return;
                                }
                                // Until the next request arrives only the leftovers are kept.
                                buffer_.release();
                                do_read();
                            });
                        });
}

template <typename Step>
void Session::guarded(Step step) noexcept {
    try {
        step();
    } catch (const std::exception& error) {
        end_after_failure(error);
    } catch (...) {
        end_after_failure(unknown_exception());
    }
}

void Session::end_after_failure(const std::exception& error) noexcept {
    // Take the client out of the registry, so that its address may sign in again at once;
    // the sign-out row may fail for the same reason as the handler, which is reported too.
    try {
        sign_out(LogAction::SignOut_NetworkCommunication_Error);
    } catch (const std::exception& sign_out_error) {
        report_failure(report_, "A client's sign-out after a failure could not be recorded",
                       sign_out_error);
    } catch (...) {
        report_failure(report_, "A client's sign-out after a failure could not be recorded",
                       unknown_exception());
    }
    close();
    report_failure(report_, "A client connection was closed after a failure", error);
}
