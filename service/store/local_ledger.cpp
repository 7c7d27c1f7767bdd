#include "service/store/local_ledger.h"

#include <stdexcept>
#include <utility>

LocalLedger::Attachment::Attachment(LocalLedger& ledger, std::unique_ptr<CommitWatch> watch)
    : ledger_(&ledger), watch_(std::move(watch)) {
    ledger_->watch_ = watch_.get();
}

LocalLedger::Attachment::Attachment(Attachment&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)), watch_(std::move(other.watch_)) {}

LocalLedger::Attachment::~Attachment() {
    if (ledger_ != nullptr) ledger_->watch_ = nullptr;
}

LocalLedger::LocalLedger(std::size_t queue_bound) : store_(queue_bound) {}

void LocalLedger::ensure_log_table(EventStore::PathSource database_path) {
    store_.open(std::move(database_path));
}

void LocalLedger::open(const ServiceContext& context) {
    store_.set_keep_days(context.keep_days());
    ensure_log_table([&context] { return context.database_path(); });
}

LocalLedger::Attachment LocalLedger::attach(asio::io_context& io_context,
                                            std::chrono::milliseconds patience) {
    if (watch_ != nullptr) {
        throw std::logic_error("a local ledger serves one I/O context at a time");
    }
    return Attachment(*this, std::make_unique<CommitWatch>(io_context, store_, patience));
}

void LocalLedger::sign_in(const std::string& client_ip, const std::string& client_name,
                          SignInDone done) {
    const InsertResult result = registry_.insert_client(client_ip);
    const bool inserted = result == InsertResult::inserted;
    try {
        // The count read after the insertion: this client is in it.
        store_.append(
            client_ip, client_name,
            inserted ? LogAction::SignIn_Success : LogAction::SignIn_IP_AlreadySignedIn_Error,
            registry_.client_count());
    } catch (...) {
        // No sign-in without its row: the address is free again, and the caller fails.
        if (inserted) registry_.erase_client(client_ip);
        throw;
    }
    done(inserted ? SignInDecision::signed_in : SignInDecision::already_signed_in);
}

bool LocalLedger::sign_out(const std::string& client_ip, const std::string& client_name,
                           LogAction action) {
    if (!registry_.erase_client(client_ip)) return false;
    // The count read after the removal: this client is no longer in it.
    store_.append(client_ip, client_name, action, registry_.client_count());
    return true;
}

void LocalLedger::log_event(const std::string& client_ip, const std::string& client_name,
                            LogAction action) {
    store_.append(client_ip, client_name, action, registry_.client_count());
}

std::int32_t LocalLedger::client_count() {
    return registry_.client_count();
}

ClientLedger::RecordMark LocalLedger::record_mark() {
    return store_.rows_queued();
}

void LocalLedger::when_recorded(RecordMark mark, std::function<void()> done) {
    wait_for_rows(watch_, store_.rows_queued(), mark, std::move(done));
}

std::size_t LocalLedger::rows_waiting() {
    return store_.rows_waiting();
}
