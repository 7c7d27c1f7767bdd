// Message framing and command handling on a buffer and a protocol state, given a local ledger
// (the real client registry and a real Log.db in a temporary data folder); no network.

#include "service/protocol/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/store/local_ledger.h"
#include "tests/service/protocol/service_test_support.h"

namespace {

using protocol::Buffer;
using protocol::DeadlineStep;
using protocol::OpeningRequest;
using service_test::LogRow;
using service_test::row;

using namespace std::string_literals;

// A buffer as a read leaves it: `request` at the start (cut at the buffer's end), `fill`
// everywhere behind it.
Buffer buffer_with(std::string_view request, char fill = '\0') {
    Buffer data;
    data.fill(fill);
    std::copy_n(request.begin(), std::min(request.size(), data.size()), data.begin());
    return data;
}

std::string length_prefixed(std::string_view field) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%03zu", field.size());
    return digits + std::string(field);
}

// An opening request of any of the four shapes; `version` is the five characters sent.
std::string opening(std::string_view instance, std::optional<std::string_view> name = {},
                    std::optional<std::string_view> address = {},
                    std::optional<std::string_view> version = {}) {
    std::string request = "3" + length_prefixed(instance);
    if (name) request += length_prefixed(*name) + length_prefixed(*address);
    if (version) request += *version;
    return request + "\n";
}

std::string reply_of(const Buffer& data, std::size_t length) {
    return std::string(data.data(), std::min(length, data.size()));
}

// The members a session lends to command handling, and the ledger it passes.
struct Protocol {
    explicit Protocol(ClientLedger& ledger) : ledger(&ledger) {}

    ClientLedger* ledger;
    Buffer data{};
    std::string client_ip;
    std::string client_name;
    std::int32_t protocol_version = 0;
    bool signed_in = false;
    // Set: client certificates are required and the certificate carries these names.
    std::optional<CertificateNames> certified;

    protocol::SessionState state() {
        return {data,        client_ip,
                client_name, protocol_version,
                signed_in,   certified ? &*certified : nullptr};
    }

    struct Handled {
        std::size_t reply_length;
        std::optional<DeadlineStep> deadline;  // what the session was told to do, if anything
    };

    // Places `request` over the buffer as one read would, handles it, and checks that the
    // reply is ready at once (a local ledger decides inside the call), that it ends with its
    // line feed, that nothing behind it changed and that the deadline was moved at most once.
    Handled handle(std::string_view request) {
        std::copy_n(request.begin(), std::min(request.size(), data.size()), data.begin());
        const Buffer before = data;
        std::vector<DeadlineStep> steps;
        std::optional<std::size_t> length;
        protocol::handle_command(
            *ledger, state(), data[0],
            [&length](std::size_t n) {
                EXPECT_FALSE(length) << "a second reply";
                length = n;
            },
            [&steps](DeadlineStep step) { steps.push_back(step); });
        if (!length) {
            ADD_FAILURE() << "no reply was ready when handling returned";
            return {0, std::nullopt};
        }
        const std::size_t n = *length;
        EXPECT_TRUE(n == 2 || n == 5 || n == 7) << n;
        EXPECT_EQ(data[n - 1], '\n');
        EXPECT_TRUE(std::equal(data.begin() + n, data.end(), before.begin() + n))
            << "bytes behind the reply were changed";
        EXPECT_LE(steps.size(), 1u);
        return {n, steps.empty() ? std::nullopt : std::optional(steps.front())};
    }
};

// ---------------------------------------------------------------------------------------
// Replies

TEST(WriteReply, WritesLetterDigitsAndLineFeedAndNothingElse) {
    struct Case {
        char letter;
        std::optional<std::pair<std::int32_t, std::size_t>> number;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {protocol::reply_ok, std::pair{protocol::server_protocol_version, 5}, "o00016\n"},
        {protocol::reply_refused, std::pair{protocol::reason_no_protocol_version, 3}, "n119\n"},
        {protocol::reply_ok, {}, "o\n"},
        {protocol::reply_wrong_instance, {}, "v\n"},
        {protocol::reply_no_fields, {}, "x\n"},
        {protocol::reply_wrong_version, {}, "w\n"},
        {protocol::reply_already_signed_in, {}, "t\n"},
        {protocol::reply_unknown_command, {}, "s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Buffer data = buffer_with("", '#');
        const std::size_t n =
            c.number ? protocol::write_reply(data, c.letter, c.number->first, c.number->second)
                     : protocol::write_reply(data, c.letter);
        EXPECT_EQ(n, c.expected.size());
        EXPECT_EQ(reply_of(data, n), c.expected);
        EXPECT_TRUE(std::all_of(data.begin() + n, data.end(), [](char b) { return b == '#'; }));
    }
}

// ---------------------------------------------------------------------------------------
// Numbers

TEST(ReadNumber, ReadsLikeStrtolOnExactlyTheFieldsCharacters) {
    struct Case {
        std::string bytes;
        std::size_t width;
        std::optional<std::int32_t> expected;
    };
    const std::vector<Case> cases = {
        {"016", 3, 16},
        {" 16", 3, 16},
        {"16\n", 3, 16},
        {"+16", 3, 16},
        {"-01", 3, -1},
        {"1a2", 3, 1},
        {"0129", 3, 12},  // the fourth character is not part of the field
        {"00016", 5, 16},
        {"\n 7x", 5, 7},  // leading white space includes a line feed, as for strtol
        {"000", 3, 0},
        {"abc", 3, std::nullopt},
        {"   ", 3, std::nullopt},
        {"-ab", 3, std::nullopt},
        {"\0\0\0"s, 3, std::nullopt},
        {"x0016", 5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(protocol::read_number(buffer_with("3" + c.bytes, '9'), 1, c.width), c.expected);
    }
}

TEST(ReadNumber, AFieldReachingPastTheBufferHasNoNumber) {
    const Buffer data = buffer_with("", '1');
    EXPECT_EQ(protocol::read_number(data, protocol::buffer_size - 3, 3), 111);
    EXPECT_EQ(protocol::read_number(data, protocol::buffer_size - 2, 3), std::nullopt);
    EXPECT_EQ(protocol::read_number(data, protocol::buffer_size + 7, 3), std::nullopt);
}

// ---------------------------------------------------------------------------------------
// Opening requests

OpeningRequest fields(std::string instance, std::optional<std::string> name = {},
                      std::optional<std::string> address = {},
                      std::optional<std::int32_t> version = {}) {
    return {std::move(instance), std::move(name), std::move(address), version};
}

TEST(ReadOpeningRequest, ReadsEachShapeAndRefusesMalformedOnes) {
    const std::string a999(999, 'a');
    struct Case {
        std::string what;
        std::string request;
        std::optional<OpeningRequest> expected;  // nullopt: malformed
    };
    const std::vector<Case> cases = {
        {"no fields", "3\n", fields("")},
        {"field 1 only", opening("Demo"), fields("Demo")},
        {"fields 1 to 3", opening("Demo", "pc1", "192.0.2.7"), fields("Demo", "pc1", "192.0.2.7")},
        {"all four", opening("Demo", "pc1", "192.0.2.7", "00016"),
         fields("Demo", "pc1", "192.0.2.7", 16)},
        {"lengths of 000", opening("", "", "", "00016"), fields("", "", "", 16)},
        {"lengths read the strtol way", "3 04Demo3\n pc1003abc\n", fields("Demo", "pc1", "abc")},
        {"line feeds inside fields", opening("De\nmo", "\n", "1\n2", "00016"),
         fields("De\nmo", "\n", "1\n2", 16)},
        {"any byte inside a field", opening("D\0o"s, "\xff", ""), fields("D\0o"s, "\xff", "")},
        {"bytes after the version ignored", "3004Demo003pc1003abc00016garbage",
         fields("Demo", "pc1", "abc", 16)},
        {"no line feed after the version", "3004Demo003pc1003abc00016",
         fields("Demo", "pc1", "abc", 16)},
        {"a negative version is a version", opening("D", "n", "a", "-0016"),
         fields("D", "n", "a", -16)},
        {"a lone '3' on a fresh buffer", "3", std::nullopt},
        {"length 1 without a digit", "3abcDemo\n", std::nullopt},
        {"length 1 negative", "3-01Demo\n", std::nullopt},
        {"length 2 without a digit", "3004Demo\0\0\0"s, std::nullopt},
        {"length 3 negative", "3004Demo003pc1-03abc\n", std::nullopt},
        {"version without a digit", opening("Demo", "pc1", "abc", "v0016"), std::nullopt},
        // The bounds: with a version the three lengths may add up to 1009, ending at 1023.
        {"lengths 1009 with a version", opening(a999, "0123456789", "", "00016"),
         fields(a999, "0123456789", "", 16)},
        {"lengths 1010 with a version", opening(a999, "0123456789a", "", "00016"), std::nullopt},
        // Without a version the line feed after field 3 must lie at 1023 or before.
        {"lengths 1013 without a version", opening(a999, "0123456789abcd", ""),
         fields(a999, "0123456789abcd", "")},
        {"lengths 1014 without a version", opening(a999, "0123456789abcde", ""), std::nullopt},
        // Three characters give at most 999 for field 1 alone, well inside the buffer.
        {"field 1 only at its largest", opening(a999), fields(a999)},
        {"field 3 running past the buffer", opening(a999, "", std::string(100, 'b')), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Buffer data = buffer_with(c.request);
        EXPECT_EQ(protocol::read_opening_request(data), c.expected);
    }
}

// ---------------------------------------------------------------------------------------
// The opening exchange

class OpeningExchange : public service_test::ServiceTest {};

TEST_F(OpeningExchange, RepliesAndStoresTheIdentityAsTheRequestSays) {
    struct Identity {
        std::string name;
        std::string ip;
        std::int32_t version;
        bool operator==(const Identity&) const = default;
    };
    struct Case {
        std::string what;
        Identity before;
        std::string request;
        std::string reply;
        Identity after;
    };
    const Identity fresh{"", "", 0};
    const Identity earlier{"old", "10.0.0.1", 16};
    const std::vector<Case> cases = {
        {"right instance and version",
         fresh,
         opening("Demo", "pc1", "192.0.2.7", "00016"),
         "o00016\n",
         {"pc1", "192.0.2.7", 16}},
        {"another version",
         fresh,
         opening("Demo", "pc1", "192.0.2.7", "00015"),
         "w\n",
         {"pc1", "192.0.2.7", 15}},
        {"version 0",
         fresh,
         opening("Demo", "pc1", "192.0.2.7", "00000"),
         "n119\n",
         {"pc1", "192.0.2.7", 0}},
        {"no version on a new connection",
         fresh,
         opening("Demo", "pc1", "192.0.2.7"),
         "n119\n",
         {"pc1", "192.0.2.7", 0}},
        {"no version after an earlier one",
         earlier,
         opening("Demo", "pc1", "192.0.2.7"),
         "o00016\n",
         {"pc1", "192.0.2.7", 16}},
        {"field 1 only keeps the identity", earlier, opening("Demo"), "o00016\n", earlier},
        {"another instance still stores the fields",
         fresh,
         opening("Other", "pc1", "192.0.2.7", "00016"),
         "v\n",
         {"pc1", "192.0.2.7", 16}},
        {"no fields", earlier, "3\n", "x\n", earlier},
        {"a second exchange replaces, never joins",
         earlier,
         opening("Demo", "pc2", "10.0.0.2"),
         "o00016\n",
         {"pc2", "10.0.0.2", 16}},
        {"a lone '3' is malformed and changes nothing", earlier, "3", "x\n", earlier},
        {"a malformed version changes nothing", earlier,
         opening("Demo", "pc1", "192.0.2.7", "v0016"), "x\n", earlier},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Protocol p(ledger());
        p.client_name = c.before.name;
        p.client_ip = c.before.ip;
        p.protocol_version = c.before.version;
        const auto outcome = p.handle(c.request);
        EXPECT_EQ(reply_of(p.data, outcome.reply_length), c.reply);
        EXPECT_EQ(outcome.deadline, std::nullopt);
        EXPECT_EQ((Identity{p.client_name, p.client_ip, p.protocol_version}), c.after);
        EXPECT_FALSE(p.signed_in);
    }
    EXPECT_EQ(ledger().client_count(), 0);
    EXPECT_EQ(new_rows(), std::vector<LogRow>{}) << "the opening exchange writes no row";
}

// ---------------------------------------------------------------------------------------
// Sign-in, keep-alive, sign-out and unknown commands, as scripts over one or two
// connections sharing the registry.

struct Step {
    int connection;
    std::string request;
    std::string reply;
    std::optional<DeadlineStep> deadline;
};

struct Script {
    std::string what;
    std::vector<Step> steps;
    std::vector<LogRow> rows;
    std::vector<bool> signed_in_after;  // per connection
    std::int32_t clients_after;
    // Set: every connection presented a certificate with these names, and one is required.
    std::optional<CertificateNames> certified = std::nullopt;
};

class CommandHandling : public service_test::ServiceTest {};

TEST_F(CommandHandling, RepliesRowsAndDeadlineStepsFollowEachScript) {
    const std::string ip = "192.0.2.7";
    const std::string pc1_open = opening("Demo", "pc1", ip, "00016");
    const std::string pc2_open = opening("Demo", "pc2", ip, "00016");
    const std::optional<DeadlineStep> none;
    const auto watch = DeadlineStep::watch;
    const auto push = DeadlineStep::push;
    const auto release = DeadlineStep::release;
    using A = LogAction;

    const std::vector<Script> scripts = {
        {"sign in, keep alive, sign out",
         {{0, pc1_open, "o00016\n", none},
          {0, "4", "o\n", watch},
          {0, "5", "o\n", push},
          {0, "6", "o\n", release}},
         {row(ip, "pc1", A::SignIn_Success, 1), row(ip, "pc1", A::SignOut_Success, 0)},
         {false},
         0},
        {"a second sign-in on one connection is refused and changes nothing",
         {{0, pc1_open, "o00016\n", none}, {0, "4", "o\n", watch}, {0, "4", "t\n", none}},
         {row(ip, "pc1", A::SignIn_Success, 1),
          row(ip, "pc1", A::SignIn_IP_AlreadySignedIn_Error, 1)},
         {true},
         1},
        {"sign-in without an opening exchange signs in the empty address",
         {{0, "4", "o\n", watch}, {1, "4", "t\n", none}},
         {row("", "", A::SignIn_Success, 1), row("", "", A::SignIn_IP_AlreadySignedIn_Error, 1)},
         {true, false},
         1},
        {"two connections reporting the same address",
         {{0, pc1_open, "o00016\n", none},
          {1, pc2_open, "o00016\n", none},
          {0, "4", "o\n", watch},
          {1, "4", "t\n", none},
          {0, "6", "o\n", release},
          {1, "6", "o\n", release}},
         {row(ip, "pc1", A::SignIn_Success, 1),
          row(ip, "pc2", A::SignIn_IP_AlreadySignedIn_Error, 1),
          row(ip, "pc1", A::SignOut_Success, 0)},
         {false, false},
         0},
        {"sign-out and keep-alive without sign-in write nothing",
         {{0, "6", "o\n", release}, {0, "5", "o\n", push}},
         {},
         {false},
         0},
        {"unknown commands, the line feed included",
         {{0, pc1_open, "o00016\n", none},
          {0, "4", "o\n", watch},
          {0, "\n", "s\n", none},
          {0, "7", "s\n", none},
          {0, "2", "s\n", none},
          {0, "\0"s, "s\n", none}},
         {row(ip, "pc1", A::SignIn_Success, 1), row(ip, "pc1", A::UnknownCommand_Error, 1),
          row(ip, "pc1", A::UnknownCommand_Error, 1), row(ip, "pc1", A::UnknownCommand_Error, 1),
          row(ip, "pc1", A::UnknownCommand_Error, 1)},
         {true},
         1},
        {"a new identity while signed in does not move the signed-in one",
         {{0, pc1_open, "o00016\n", none},
          {0, "4", "o\n", watch},
          {0, opening("Demo", "pc9", "10.9.9.9"), "o00016\n", none},
          {0, "6", "o\n", release}},
         {row(ip, "pc1", A::SignIn_Success, 1), row(ip, "pc1", A::SignOut_Success, 0)},
         {false},
         0},
        {"after sign-out a new identity replaces the old one",
         {{0, pc1_open, "o00016\n", none},
          {0, "4", "o\n", watch},
          {0, "6", "o\n", release},
          {0, opening("Demo", "pc9", "10.9.9.9"), "o00016\n", none},
          {0, "4", "o\n", watch}},
         {row(ip, "pc1", A::SignIn_Success, 1), row(ip, "pc1", A::SignOut_Success, 0),
          row("10.9.9.9", "pc9", A::SignIn_Success, 1)},
         {true},
         1},
        {"bytes behind a command byte are ignored",
         {{0, "46", "o\n", watch}, {0, "53", "o\n", push}},
         {row("", "", A::SignIn_Success, 1)},
         {true},
         1},
    };
    // With client certificates required: the certificate carries the common name WS-042 and
    // the DNS name ws-042.example.org.
    const CertificateNames ws042{{"WS-042"}, {"ws-042.example.org"}};
    const std::vector<Script> certified_scripts = {
        {"the certificate's common name signs in",
         {{0, opening("Demo", "WS-042", ip, "00016"), "o00016\n", none}, {0, "4", "o\n", watch}},
         {row(ip, "WS-042", A::SignIn_Success, 1)},
         {true},
         1,
         ws042},
        {"its DNS name signs in whatever the case of its letters",
         {{0, opening("Demo", "WS-042.Example.ORG", ip, "00016"), "o00016\n", none},
          {0, "4", "o\n", watch}},
         {row(ip, "WS-042.Example.ORG", A::SignIn_Success, 1)},
         {true},
         1,
         ws042},
        {"another name is refused, and so is a sign-in after it",
         {{0, opening("Demo", "WS-043", ip, "00016"), "n120\n", none}, {0, "4", "n119\n", none}},
         {},
         {false},
         0,
         ws042},
        {"the common name is matched byte for byte",
         {{0, opening("Demo", "ws-042", ip, "00016"), "n120\n", none},
          {0, opening("Demo", "WS-042 ", ip, "00016"), "n120\n", none},
          {0, opening("Demo", "", ip, "00016"), "n120\n", none}},
         {},
         {false},
         0,
         ws042},
        {"the name is checked before the instance",
         {{0, opening("Other", "WS-043", ip, "00016"), "n120\n", none}},
         {},
         {false},
         0,
         ws042},
        {"sign-in without an opening exchange is refused",
         {{0, "4", "n119\n", none}, {0, opening("Demo"), "n119\n", none}, {0, "4", "n119\n", none}},
         {},
         {false},
         0,
         ws042},
        {"an opening without a version leaves the connection unable to sign in",
         {{0, opening("Demo", "WS-042", ip), "n119\n", none}, {0, "4", "n119\n", none}},
         {},
         {false},
         0,
         ws042},
        {"a refusal takes away the version an earlier opening left",
         {{0, opening("Demo", "WS-042", ip, "00016"), "o00016\n", none},
          {0, opening("Demo", "WS-043", "10.9.9.9", "00016"), "n120\n", none},
          {0, "4", "n119\n", none},
          {0, opening("Demo", "WS-042", ip, "00016"), "o00016\n", none},
          {0, "4", "o\n", watch}},
         {row(ip, "WS-042", A::SignIn_Success, 1)},
         {true},
         1,
         ws042},
        {"a refusal while signed in leaves the signed-in identity",
         {{0, opening("Demo", "WS-042", ip, "00016"), "o00016\n", none},
          {0, "4", "o\n", watch},
          {0, opening("Demo", "WS-043", "10.9.9.9", "00016"), "n120\n", none},
          {0, "5", "o\n", push},
          {0, "6", "o\n", release}},
         {row(ip, "WS-042", A::SignIn_Success, 1), row(ip, "WS-042", A::SignOut_Success, 0)},
         {false},
         0,
         ws042},
        {"a certificate without names allows none",
         {{0, opening("Demo", "WS-042", ip, "00016"), "n120\n", none}, {0, "4", "n119\n", none}},
         {},
         {false},
         0,
         CertificateNames{}},
    };
    std::vector<Script> all_scripts = scripts;
    all_scripts.insert(all_scripts.end(), certified_scripts.begin(), certified_scripts.end());

    for (const auto& script : all_scripts) {
        SCOPED_TRACE(script.what);
        fresh_ledger();
        const std::int64_t first_row = last_row_id();
        std::vector<Protocol> connections(script.signed_in_after.size(), Protocol(ledger()));
        for (Protocol& p : connections) p.certified = script.certified;
        for (const auto& step : script.steps) {
            SCOPED_TRACE(testing::PrintToString(step.request));
            Protocol& p = connections.at(step.connection);
            const auto outcome = p.handle(step.request);
            EXPECT_EQ(reply_of(p.data, outcome.reply_length), step.reply);
            EXPECT_EQ(outcome.deadline, step.deadline);
        }
        EXPECT_EQ(rows_after(first_row), script.rows);
        for (std::size_t i = 0; i < connections.size(); ++i) {
            EXPECT_EQ(connections[i].signed_in, script.signed_in_after[i]) << "connection " << i;
        }
        EXPECT_EQ(ledger().client_count(), script.clients_after);
    }
}

// ---------------------------------------------------------------------------------------
// A sign-in whose decision the ledger gives later

// A ledger that holds each sign-in until the test decides it, as a ledger whose decision is
// made by a database of its own answers later; everything else goes to a local ledger. It
// stands in for such a ledger, which is not built here: what is tested is command handling's
// side of the ledger's contract.
class LaterLedger final : public ClientLedger {
public:
    explicit LaterLedger(LocalLedger& local) : local_(local) {}

    void sign_in(const std::string&, const std::string&, SignInDone done) override {
        pending_.push_back(std::move(done));
    }
    bool sign_out(const std::string& client_ip, const std::string& client_name,
                  LogAction action) override {
        return local_.sign_out(client_ip, client_name, action);
    }
    void log_event(const std::string& client_ip, const std::string& client_name,
                   LogAction action) override {
        local_.log_event(client_ip, client_name, action);
    }
    std::int32_t client_count() override { return local_.client_count(); }
    RecordMark record_mark() override { return local_.record_mark(); }
    std::size_t rows_waiting() override { return local_.rows_waiting(); }
    void when_recorded(RecordMark mark, std::function<void()> done) override {
        local_.when_recorded(mark, std::move(done));
    }

    std::size_t pending() const { return pending_.size(); }
    // Gives the oldest sign-in held its decision.
    void decide(SignInDecision decision) {
        SignInDone done = std::move(pending_.front());
        pending_.pop_front();
        done(decision);
    }

private:
    LocalLedger& local_;
    std::deque<SignInDone> pending_;
};

class LaterDecision : public service_test::ServiceTest {};

// Until the decision comes, the session is as it was and no reply is ready; then the reply,
// the session's state and its deadline follow the decision, exactly once.
TEST_F(LaterDecision, TheReplyAndTheSessionFollowTheDecisionWhenItComes) {
    using Decision = ClientLedger::SignInDecision;
    struct Case {
        Decision decision;
        std::string reply;
        std::optional<DeadlineStep> deadline;
        bool signed_in;
    };
    const std::vector<Case> cases = {
        {Decision::signed_in, "o\n", DeadlineStep::watch, true},
        {Decision::already_signed_in, "t\n", std::nullopt, false},
        {Decision::record_unreachable, "n121\n", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        LaterLedger later(ledger());
        Protocol p(later);
        p.client_ip = "192.0.2.7";
        p.data = buffer_with("4", '#');
        std::vector<DeadlineStep> steps;
        std::vector<std::size_t> replies;
        protocol::handle_command(
            later, p.state(), '4', [&replies](std::size_t n) { replies.push_back(n); },
            [&steps](DeadlineStep step) { steps.push_back(step); });
        ASSERT_EQ(later.pending(), 1u);
        EXPECT_EQ(replies, std::vector<std::size_t>{}) << "a reply before the decision";
        EXPECT_EQ(steps, std::vector<DeadlineStep>{});
        EXPECT_FALSE(p.signed_in);
        EXPECT_EQ(p.data[0], '4');

        later.decide(c.decision);
        ASSERT_EQ(replies, std::vector<std::size_t>{c.reply.size()});
        EXPECT_EQ(reply_of(p.data, replies.front()), c.reply);
        EXPECT_EQ(steps.empty() ? std::nullopt : std::optional(steps.front()), c.deadline);
        EXPECT_LE(steps.size(), 1u);
        EXPECT_EQ(p.signed_in, c.signed_in);
    }
}

// ---------------------------------------------------------------------------------------
// Sign-out as the transport and the deadline use it

class SignOut : public service_test::ServiceTest {};

TEST_F(SignOut, RemovesOnlyAnAddressThisSessionSignedIn) {
    ClientRegistry& registry = ledger().registry();
    ASSERT_EQ(registry.insert_client("10.0.0.1"), InsertResult::inserted);
    ASSERT_EQ(registry.insert_client("10.0.0.2"), InsertResult::inserted);

    // Signed in, with the address in the registry: removed, with the action given.
    Protocol signed_in(ledger());
    signed_in.client_ip = "10.0.0.1";
    signed_in.client_name = "pc1";
    signed_in.signed_in = true;
    protocol::sign_out(ledger(), signed_in.client_ip, signed_in.client_name, signed_in.signed_in,
                       LogAction::SignOut_KeepAlive_Error);
    EXPECT_FALSE(signed_in.signed_in);

    // Not signed in: the registry keeps the address, whatever the action.
    Protocol never(ledger());
    never.client_ip = "10.0.0.2";
    protocol::sign_out(ledger(), never.client_ip, never.client_name, never.signed_in,
                       LogAction::SignOut_NetworkCommunication_Error);

    // Signed in, but the address is gone from the registry: nothing changes.
    Protocol orphan(ledger());
    orphan.client_ip = "10.0.0.3";
    orphan.signed_in = true;
    protocol::sign_out(ledger(), orphan.client_ip, orphan.client_name, orphan.signed_in,
                       LogAction::SignOut_NetworkCommunication_Error);
    EXPECT_TRUE(orphan.signed_in);

    EXPECT_EQ(ledger().client_count(), 1);
    EXPECT_EQ(new_rows(),
              std::vector<LogRow>{row("10.0.0.1", "pc1", LogAction::SignOut_KeepAlive_Error, 1)});
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new service_test::TemporaryServiceRoot);
    return RUN_ALL_TESTS();
}
