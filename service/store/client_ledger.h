#pragma once
// What sessions and command handling know of the service's record: who is signed in, how
// many are, and the rows of LOG. The service host makes one ledger and hands it to the
// Server, which hands it to each Session, which hands it to command handling; nothing
// reaches it as a global. So the path of a sign-in reads from the constructors:
//
//   Server(..., ledger) -> Session(..., ledger) -> protocol::handle_command(ledger, ...)
//        -> ledger.sign_in(address, name, done) -> decision, row, count -> done(decision)
//        -> the reply, once ledger.when_recorded() says its row is recorded
//
// A ledger makes each sign-in's decision, its row and the change of the count one step:
// they happen together or not at all, and `done` hears the decision only once they have
// happened. The local ledger (local_ledger.h: the client registry in memory and Log.db)
// decides inside the call and queues the row, and the reply then waits for the row's commit;
// a ledger shared by several nodes decides, writes the row and changes the count in one
// transaction of its database and calls `done` after that commit.
//
// Addresses and names are bytes, compared byte for byte; any byte may occur in them.
//
// Threads: sign_in, sign_out, record_mark and when_recorded are called on the thread that
// runs the I/O context the ledger serves, and their callbacks run on that thread. log_event
// and client_count may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "service/state/log_action.h"

class ClientLedger {
public:
    // The decision on one sign-in.
    enum class SignInDecision {
        // The address was not signed in and now is; the row "SignIn_Success" is recorded
        // with the count that includes it.
        signed_in,
        // The address is signed in already (through any connection); nothing changed but the
        // row "SignIn_IP_AlreadySignedIn_Error", recorded with the count as it is.
        already_signed_in,
        // The ledger could not decide within its patience (its database cannot be reached);
        // nothing changed and no row was recorded. The local ledger never gives it.
        record_unreachable,
    };
    using SignInDone = std::function<void(SignInDecision)>;

    // A point in the ledger's record: what has been recorded up to a moment (see
    // record_mark()).
    using RecordMark = std::uint64_t;

    virtual ~ClientLedger() = default;

    // Decides whether `client_ip` may sign in, records the decision's row (with
    // `client_name`) and the count after it, and calls `done` once with the decision: inside
    // this call or later, on the I/O thread, within the ledger's patience (at most about a
    // second). `done` is dropped without a call only when the ledger stops serving the I/O
    // context first (the service stops). What `done` throws leaves this call when `done` runs
    // inside it, and the I/O context's run() otherwise. Throws std::bad_alloc when the sign-in
    // cannot be taken up; nothing changed then and `done` is not called.
    virtual void sign_in(const std::string& client_ip, const std::string& client_name,
                         SignInDone done) = 0;

    // Releases `client_ip`, signed in through the caller's connection, and records a row with
    // `action`, the address, `client_name` and the count after the release. Returns whether
    // the address was held (false: nothing changed and no row is recorded). The address is
    // released even when its row cannot be recorded; the failure (std::bad_alloc) is thrown
    // afterwards, so that an address is never held by a connection that is gone.
    virtual bool sign_out(const std::string& client_ip, const std::string& client_name,
                          LogAction action) = 0;

    // Records one row: `client_ip`, `client_name`, the time of this call, `action` and the
    // number of signed-in clients at that moment. Returns at once (the row may follow later).
    // Throws std::bad_alloc only.
    virtual void log_event(const std::string& client_ip, const std::string& client_name,
                           LogAction action) = 0;

    // The number of signed-in clients now.
    virtual std::int32_t client_count() = 0;

    // The point the record has reached now; rows recorded from here on lie after it.
    virtual RecordMark record_mark() = 0;

    // Calls `done` once every row recorded after `mark` is durable, or once the ledger's
    // patience has passed while one still waits (the row stays on its way and follows): at
    // once, inside this call, when no row was recorded after `mark`. `done` must not throw.
    // Throws std::bad_alloc (nothing waits then and `done` is not called).
    virtual void when_recorded(RecordMark mark, std::function<void()> done) = 0;

    // The rows recorded and not yet durable in the record's final place (for the status line
    // and the metrics). Any thread.
    virtual std::size_t rows_waiting() = 0;
};
