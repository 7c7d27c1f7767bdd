#pragma once
// What a CommitWatch (commit_watch.h) needs of a store whose rows a reply waits for: whether a
// numbered row has been made durable, and one listener called after each commit. The event log
// store (Log.db) and the site spool (service/site/site_spool.h) both offer it.

#include <cstdint>
#include <functional>

class CommitSource {
public:
    virtual ~CommitSource() = default;
    // Whether row `row` (numbered 1, 2, ... in the order rows were queued) and every row before
    // it have left the queue: made durable, or dropped. Any thread.
    virtual bool is_written(std::uint64_t row) const = 0;
    // Makes `listener` the one called after each commit (empty: none) and returns once no
    // call of the previous one runs any more. The listener runs on the store's thread; it must
    // be short and must not call set_commit_listener().
    virtual void set_commit_listener(std::function<void()> listener) = 0;
};
