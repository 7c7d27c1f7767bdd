#pragma once
// The wire protocol of the service: the message buffer, the request and reply bytes, and the
// decisions of command handling, all on a buffer and a session's protocol state, so that they
// can be exercised without any network.
//
// A connection carries strictly alternating requests and replies. One read of the transport
// is one request; it lands at the start of the session's buffer, and the reply is written
// over it from index 0. Bytes that a read or a reply does not overwrite keep their earlier
// content.
//
// Who is signed in and the rows of LOG are the ledger's (service/store/client_ledger.h): the
// session passes its ledger into every call that signs in, signs out or records a row.
//
// Threads: everything here runs on the service's I/O thread; nothing takes a lock of its own
// (the ledger guards itself).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "certificate/certificate_names.h"
#include "service/state/log_action.h"
#include "service/store/client_ledger.h"

namespace protocol {

// Size of a session's buffer: the largest request and the largest reply.
inline constexpr std::size_t buffer_size = 1024;
// The only protocol version the service accepts; sent back as "00016".
inline constexpr std::int32_t server_protocol_version = 16;
// A signed-in client that sends nothing for this long is signed out and disconnected.
inline constexpr std::int64_t keep_alive_period_seconds = 660;

// Command bytes (byte 0 of every request).
inline constexpr char command_opening = '3';
inline constexpr char command_sign_in = '4';
inline constexpr char command_keep_alive = '5';
inline constexpr char command_sign_out = '6';

// Reply letters (byte 0 of every reply).
inline constexpr char reply_ok = 'o';
inline constexpr char reply_refused = 'n';
inline constexpr char reply_wrong_instance = 'v';
inline constexpr char reply_no_fields = 'x';
inline constexpr char reply_wrong_version = 'w';
inline constexpr char reply_already_signed_in = 't';
inline constexpr char reply_unknown_command = 's';

// The reasons sent with reply_refused: the connection has not reported a protocol version;
// the client name of an opening request is not one that the client's certificate carries;
// the ledger could not decide a sign-in in time (its database cannot be reached).
inline constexpr std::int32_t reason_no_protocol_version = 119;
inline constexpr std::int32_t reason_name_not_certified = 120;
inline constexpr std::int32_t reason_record_unreachable = 121;

inline constexpr char line_feed = '\n';

using Buffer = std::array<char, buffer_size>;

// Reads the number of `width` characters at `offset` of `data` the way strtol with base 10
// reads exactly those characters: leading white space and one sign are accepted and reading
// stops at the first non-digit, so "016", " 16" and "16\n" all give 16.
// Returns nullopt when no digit can be read or when the field does not lie wholly inside
// `data` (the request is then malformed). Never reads outside `data`.
std::optional<std::int32_t> read_number(const Buffer& data, std::size_t offset, std::size_t width);

// The fields of one opening request. The client name and address travel together; either
// both are present or neither.
struct OpeningRequest {
    std::string instance_name;                  // field 1; empty when the request has no fields
    std::optional<std::string> client_name;     // field 2
    std::optional<std::string> client_address;  // field 3
    std::optional<std::int32_t> protocol_version;

    bool operator==(const OpeningRequest&) const = default;
};

// Reads the opening request in `data` (byte 0 is the command and is not looked at). The
// request has one of four shapes: no fields ('3' and a line feed); field 1 only; fields 1 to
// 3; fields 1 to 3 and a five-character version. A line feed is looked for only at the three
// places where a shape may end, so a field may hold any byte, line feeds included; nothing
// after the version is read.
// Returns nullopt for a malformed request: a length or version field without a digit, a
// negative length, or a field or the byte after it lying beyond `data`. Never reads outside
// `data`.
std::optional<OpeningRequest> read_opening_request(const Buffer& data);

// Writes `letter` at index 0 and a line feed at index 1 and returns 2. Nothing else in
// `data` changes.
std::size_t write_reply(Buffer& data, char letter);
// Writes `letter`, then `number` in decimal with leading zeros to `width` (3 or 5) digits,
// then a line feed, and returns the length (5 or 7). Nothing else in `data` changes.
// `number` must be non-negative and fit in `width` digits.
std::size_t write_reply(Buffer& data, char letter, std::int32_t number, std::size_t width);

// A session's protocol state, borrowed: the session owns these members and lends them until
// the request's reply is ready (see handle_command). Every member is read and written
// through the references.
struct SessionState {
    Buffer& data;
    std::string& client_ip;
    std::string& client_name;
    std::int32_t& protocol_version;
    bool& signed_in;
    // The names the connection's client certificate allows when client certificates are
    // required; null when they are not (nothing then depends on a certificate).
    const CertificateNames* certified_names = nullptr;
};

// What the session must do with its keep-alive deadline while a request is handled.
enum class DeadlineStep {
    // A sign-in was accepted: start watching the deadline and set it one period ahead.
    watch,
    // A keep-alive: set the deadline one period ahead (a running watch follows it).
    push,
    // A sign-out: cancel the running wait, keep the expiry (the connection still closes
    // when it passes).
    release,
};

// Applies a DeadlineStep to the session's deadline timer. Called at most once per request, on
// the I/O thread, at the point of command handling where the step belongs (a sign-in's step
// once the ledger has signed the client in; a sign-out's after the sign-out itself).
using DeadlineControl = std::function<void(DeadlineStep)>;

// Told that the reply is in state.data, `length` bytes long: the session may send it (once
// the ledger has recorded the request's rows). Called once per request, on the I/O thread.
using ReplyReady = std::function<void(std::size_t length)>;

// Handles one request whose command byte is `command` (data[0]): reads the rest of it from
// state.data, updates the protocol state, signs the client address in to or out of `ledger`,
// records the rows there, has `deadline` move the keep-alive deadline, writes the reply into
// state.data and calls `reply` with its length n (2, 5 or 7; data[n - 1] is a line feed).
// `reply` is called inside this call, except for a sign-in whose decision the ledger gives
// later: it is then called when the decision comes, and `state` and `deadline` are used
// until then, so the session lends them (and keeps itself alive through `reply`) until
// `reply` has been called or dropped (a ledger that stops serving drops it).
//
// A malformed opening request is answered 'x' and changes nothing; the connection stays
// open. While signed in, a new opening exchange leaves the client name and address as they
// signed in. A sign-in the ledger cannot decide in time is answered 'n' "121" and changes
// nothing. Throws whatever the ledger throws, and what `reply` or `deadline` throw when
// called inside this call; changes made before the failure stay (a sign-in the ledger took
// up stays signed in), and no reply is to be sent then.
//
// With state.certified_names set (client certificates required), two rules are added. An
// opening request whose client name the certificate does not allow is answered 'n' "120"
// before anything else is looked at: none of its fields is kept and the stored protocol
// version is cleared, so the connection counts as one without an opening exchange. A sign-in
// while no protocol version is stored is answered 'n' "119" and changes nothing (no row):
// only a connection whose opening exchange named the certificate's client may sign in, so
// no client signs in under a name, or the empty address, that its certificate does not
// vouch for.
//
// Every reply that refuses a request without writing a row ('v', 'w', 'x', 'n' "119",
// 'n' "120") is counted in ServiceMetrics' quorvane_refusals_total.
void handle_command(ClientLedger& ledger, SessionState state, char command, ReplyReady reply,
                    const DeadlineControl& deadline);

// Takes a signed-in session out of `ledger`: if `signed_in` is set and the ledger held
// `client_ip`, clears `signed_in`; the ledger records a row with `action`, `client_name` and
// the number of clients left. Otherwise changes nothing and writes nothing. Never touches
// the connection, the deadline or the session's buffer. Throws whatever the ledger throws.
void sign_out(ClientLedger& ledger, const std::string& client_ip, const std::string& client_name,
              bool& signed_in, LogAction action);

}  // namespace protocol
