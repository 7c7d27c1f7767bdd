#include "service/protocol/protocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "service/metrics/service_metrics.h"
#include "service/state/service_context.h"

namespace protocol {

namespace {

// Writes a reply that refuses the request without a row (see write_reply) and counts it in
// quorvane_refusals_total under the reply's text; returns its length.
std::size_t refuse(Buffer& data, std::size_t length) {
    ServiceMetrics::instance().count_refusal(std::string_view(data.data(), length - 1));
    return length;
}

constexpr std::size_t length_width = 3;
constexpr std::size_t version_width = 5;

// The `length` bytes at `offset`, or nullopt when they do not lie wholly inside `data`.
std::optional<std::string> read_field(const Buffer& data, std::size_t offset, std::size_t length) {
    if (offset > data.size() || length > data.size() - offset) return std::nullopt;
    return std::string(data.data() + offset, length);
}

// A length field: a number that is not negative.
std::optional<std::size_t> read_length(const Buffer& data, std::size_t offset) {
    const auto value = read_number(data, offset, length_width);
    if (!value || *value < 0) return std::nullopt;
    return static_cast<std::size_t>(*value);
}

// Whether data[offset] lies inside `data` and is a line feed. `inside` reports the first.
bool line_feed_at(const Buffer& data, std::size_t offset, bool& inside) {
    inside = offset < data.size();
    return inside && data[offset] == line_feed;
}

std::size_t handle_opening(SessionState& state) {
    const std::optional<OpeningRequest> request = read_opening_request(state.data);
    if (!request) {
        // A malformed opening request (a length or version field without a digit, a negative
        // length, a field running past the buffer) is refused as a whole: no field of it is
        // kept, no row is written, and the connection stays open so that the client can send
        // a correct one. It is answered 'x', "no usable fields", the one reply that claims
        // nothing about the instance or the version the client may have meant to send.
        return refuse(state.data, write_reply(state.data, reply_no_fields));
    }
    if (request->client_name && request->client_address && state.certified_names != nullptr &&
        !state.certified_names->allows(*request->client_name)) {
        // Checked first, so that a refused request changes nothing but the version: a name
        // the certificate does not carry must not reach a log row, and the client must send
        // a proper opening exchange before it may sign in.
        state.protocol_version = 0;
        return refuse(state.data, write_reply(state.data, reply_refused, reason_name_not_certified,
                                              length_width));
    }
    if (request->client_name && request->client_address) {
        // A repeated opening exchange replaces the identity rather than adding to it. While
        // the session is signed in, though, the identity stays as it signed in: the registry
        // holds that address, and sign-out must remove exactly it and record it under the
        // same name. The new fields are dropped then; the version and the reply still follow
        // the request.
        if (!state.signed_in) {
            state.client_name = *request->client_name;
            state.client_ip = *request->client_address;
        }
    }
    if (request->protocol_version) state.protocol_version = *request->protocol_version;

    if (request->instance_name != ServiceContext::instance().instance_name()) {
        const bool carried_fields = state.data[1] != line_feed;
        return refuse(state.data, write_reply(state.data, carried_fields ? reply_wrong_instance
                                                                         : reply_no_fields));
    }
    // The stored version decides, so one reported by an earlier exchange still counts.
    if (state.protocol_version == server_protocol_version) {
        return write_reply(state.data, reply_ok, server_protocol_version, version_width);
    }
    if (state.protocol_version == 0) {
        return refuse(state.data, write_reply(state.data, reply_refused, reason_no_protocol_version,
                                              length_width));
    }
    return refuse(state.data, write_reply(state.data, reply_wrong_version));
}

}  // namespace

std::optional<std::int32_t> read_number(const Buffer& data, std::size_t offset, std::size_t width) {
    if (width == 0 || width > version_width || offset > data.size() ||
        width > data.size() - offset) {
        return std::nullopt;
    }
    // strtol needs a terminated text: copy exactly the field, so nothing after it is read.
    char text[version_width + 1] = {};
    std::memcpy(text, data.data() + offset, width);
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text) return std::nullopt;  // no digit
    return static_cast<std::int32_t>(value);
}

std::optional<OpeningRequest> read_opening_request(const Buffer& data) {
    OpeningRequest request;
    if (data[1] == line_feed) return request;  // no fields at all

    const auto l1 = read_length(data, 1);
    if (!l1) return std::nullopt;
    auto instance = read_field(data, 4, *l1);
    if (!instance) return std::nullopt;
    request.instance_name = std::move(*instance);

    bool inside = false;
    const std::size_t after_field1 = 4 + *l1;
    if (line_feed_at(data, after_field1, inside)) return request;  // field 1 only
    if (!inside) return std::nullopt;

    const auto l2 = read_length(data, after_field1);
    if (!l2) return std::nullopt;
    auto name = read_field(data, after_field1 + length_width, *l2);
    if (!name) return std::nullopt;

    const std::size_t l3_offset = after_field1 + length_width + *l2;
    const auto l3 = read_length(data, l3_offset);
    if (!l3) return std::nullopt;
    auto address = read_field(data, l3_offset + length_width, *l3);
    if (!address) return std::nullopt;

    const std::size_t after_field3 = l3_offset + length_width + *l3;
    if (!line_feed_at(data, after_field3, inside)) {
        if (!inside) return std::nullopt;
        const auto version = read_number(data, after_field3, version_width);
        if (!version) return std::nullopt;
        request.protocol_version = *version;
    }
    request.client_name = std::move(*name);
    request.client_address = std::move(*address);
    return request;
}

std::size_t write_reply(Buffer& data, char letter) {
    data[0] = letter;
    data[1] = line_feed;
    return 2;
}

std::size_t write_reply(Buffer& data, char letter, std::int32_t number, std::size_t width) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%0*d", static_cast<int>(width), number);
    data[0] = letter;
    std::memcpy(data.data() + 1, digits, width);
    data[width + 1] = line_feed;
    return width + 2;
}

void sign_out(ClientLedger& ledger, const std::string& client_ip, const std::string& client_name,
              bool& signed_in, LogAction action) {
    if (!signed_in) return;
    if (!ledger.sign_out(client_ip, client_name, action)) return;
    signed_in = false;
}

namespace {

// The reply to a sign-in the ledger has decided, and what the decision changes in the session.
std::size_t apply_sign_in(SessionState& state, ClientLedger::SignInDecision decision,
                          const DeadlineControl& deadline) {
    using Decision = ClientLedger::SignInDecision;
    switch (decision) {
        case Decision::signed_in: {
            const std::size_t length = write_reply(state.data, reply_ok);
            state.signed_in = true;
            deadline(DeadlineStep::watch);
            return length;
        }
        case Decision::already_signed_in:
            // The refusal changes nothing: a watched deadline keeps its expiry.
            return write_reply(state.data, reply_already_signed_in);
        case Decision::record_unreachable:
            break;
    }
    return refuse(state.data,
                  write_reply(state.data, reply_refused, reason_record_unreachable, length_width));
}

}  // namespace

void handle_command(ClientLedger& ledger, SessionState state, char command, ReplyReady reply,
                    const DeadlineControl& deadline) {
    switch (command) {
        case command_opening:
            reply(handle_opening(state));
            return;

        case command_sign_in: {
            // With client certificates, the identity must come from an opening exchange
            // whose name the certificate allowed (it left a version behind).
            if (state.certified_names != nullptr && state.protocol_version == 0) {
                reply(refuse(state.data, write_reply(state.data, reply_refused,
                                                     reason_no_protocol_version, length_width)));
                return;
            }
            // Otherwise signs in whatever address the session holds, the empty one included;
            // no opening exchange is required first. The ledger records the row with its
            // decision; the decision may come later, so what it needs is kept with it.
            ledger.sign_in(state.client_ip, state.client_name,
                           [state, deadline, reply = std::move(reply)](
                               ClientLedger::SignInDecision decision) mutable {
                               reply(apply_sign_in(state, decision, deadline));
                           });
            return;
        }

        case command_keep_alive: {
            const std::size_t length = write_reply(state.data, reply_ok);
            deadline(DeadlineStep::push);
            reply(length);
            return;
        }

        case command_sign_out: {
            const std::size_t length = write_reply(state.data, reply_ok);
            sign_out(ledger, state.client_ip, state.client_name, state.signed_in,
                     LogAction::SignOut_Success);
            deadline(DeadlineStep::release);
            reply(length);
            return;
        }

        default: {
            const std::size_t length = write_reply(state.data, reply_unknown_command);
            ledger.log_event(state.client_ip, state.client_name, LogAction::UnknownCommand_Error);
            reply(length);
            return;
        }
    }
}

}  // namespace protocol
