#pragma once
// What the store tests share: a fresh system root (state_test::FreshRoot) with a local ledger
// of the test's own on it, started as the service starts it.

#include <chrono>
#include <optional>

#include "service/store/local_ledger.h"
#include "tests/service/state/state_test_support.h"

namespace store_test {

class LedgerRoot : public state_test::FreshRoot {
protected:
    void SetUp() override {
        FreshRoot::SetUp();
        fresh_ledger();
    }
    void TearDown() override {
        // Nothing may be written into the root once it is gone.
        ledger_.reset();
        FreshRoot::TearDown();
    }

    // Reads the settings from the registry file and makes Log.db ready, as the service's
    // start does.
    void start() {
        context().initialise();
        ledger().open(context());
    }
    // Replaces the ledger by a new, unopened one (no one signed in, every row kept); the old
    // one writes what it queued first.
    void fresh_ledger() {
        ledger_.reset();
        ledger_.emplace();
        ledger_->event_store().set_event_source("Demo");
    }

    LocalLedger& ledger() { return *ledger_; }
    EventStore& store() { return ledger_->event_store(); }

private:
    std::optional<LocalLedger> ledger_;
};

}  // namespace store_test
