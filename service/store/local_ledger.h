#pragma once
// The ledger of one service on its own: the client registry in memory (client_registry.h)
// and the table LOG in Log.db, written by the event log store's thread (event_store.h).
//
//   sign_in (I/O thread)
//     insert_client ---already signed in---> row "SignIn_IP_AlreadySignedIn_Error" queued
//        | inserted                          -> done(already_signed_in)
//        v
//     row "SignIn_Success" queued (should that fail, the address is taken out again)
//     -> done(signed_in)
//   the reply: when_recorded(mark) -> CommitWatch -> the batch with the row is committed,
//     or the patience (1 s) has passed
//
// The decision is made inside sign_in() and the rows are queued there: each is numbered in
// the store's queue, so record_mark() is the number of the last row queued and a reply waits
// for the rows queued after its mark through the CommitWatch of the I/O context the ledger
// is attached to (attach()).
//
// The host makes the ledger before the I/O context and keeps it after: it opens the store
// (ensure_log_table), records the start and stop rows, and closes the store once the network
// is down.
//
// Threads: as ClientLedger; attach() on the thread that will run the I/O context, before it
// runs; the store's own operations as event_store.h says.

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "service/state/service_context.h"
#include "service/store/client_ledger.h"
#include "service/store/client_registry.h"
#include "service/store/commit_watch.h"
#include "service/store/event_store.h"

class LocalLedger final : public ClientLedger {
public:
    // While it lives, replies wait for their rows on one I/O context (see attach()).
    // Destroy it on the thread that runs that context, or once the context no longer runs,
    // and do not run that context again afterwards (destroy it next): a wake-up or a timer of
    // the watch may still be queued there. Replies still waiting are dropped unanswered.
    class Attachment {
    public:
        Attachment(Attachment&& other) noexcept;
        Attachment& operator=(Attachment&&) = delete;
        ~Attachment();

    private:
        friend class LocalLedger;
        Attachment(LocalLedger& ledger, std::unique_ptr<CommitWatch> watch);

        LocalLedger* ledger_;  // null once moved from
        std::unique_ptr<CommitWatch> watch_;
    };

    // An empty registry and a closed store that queues at most `queue_bound` rows.
    explicit LocalLedger(std::size_t queue_bound = EventStore::default_queue_bound);

    // Makes Log.db ready at `database_path()` and starts the store's writer (EventStore::open,
    // whose exceptions it throws): LOG with its five columns when it is missing; an existing
    // LOG of the right shape is never altered.
    void ensure_log_table(EventStore::PathSource database_path);
    // Readies the store as the service's start does once `context` has read its settings:
    // keeps the rows of context.keep_days() days, then ensure_log_table() at
    // context.database_path(). `context` must outlive the store's writer. Throws what
    // ensure_log_table() throws.
    void open(const ServiceContext& context);

    // Lets replies wait for their rows on `io_context` until the Attachment goes. The I/O
    // context must outlive the Attachment. Throws std::logic_error while another Attachment
    // lives (one I/O context at a time), std::bad_alloc.
    Attachment attach(asio::io_context& io_context,
                      std::chrono::milliseconds patience = CommitWatch::default_patience);

    // ClientLedger. sign_in() decides inside the call and calls `done` there.
    void sign_in(const std::string& client_ip, const std::string& client_name,
                 SignInDone done) override;
    bool sign_out(const std::string& client_ip, const std::string& client_name,
                  LogAction action) override;
    void log_event(const std::string& client_ip, const std::string& client_name,
                   LogAction action) override;
    std::int32_t client_count() override;
    RecordMark record_mark() override;
    // Throws std::logic_error when a row was queued after `mark` and no Attachment lives.
    void when_recorded(RecordMark mark, std::function<void()> done) override;
    std::size_t rows_waiting() override;

    // The event log store itself: for its settings (keep days, event source), its figures,
    // flushing and closing it.
    EventStore& event_store() { return store_; }
    // The client registry itself.
    ClientRegistry& registry() { return registry_; }

private:
    ClientRegistry registry_;
    CommitWatch* watch_ = nullptr;  // the Attachment's; I/O thread only
    // Last, so that it goes first: its writer stops before the rest of the ledger goes.
    EventStore store_;
};
