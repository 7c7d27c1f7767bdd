#pragma once
// The connections that have not signed in yet, oldest first, so that the server can close the
// oldest of them when it runs out of descriptors, before it would have to turn away a client
// that is signed in (or one that wants to sign in now).
//
// A connection joins when it is accepted (Membership::join) and leaves when it signs in, ends
// or is closed through the roster; a Membership leaves by itself when it is destroyed, so a
// roster never holds a connection that has gone.
//
// Threads: the roster and every Membership on the one thread that runs the I/O context.

#include <cstddef>
#include <functional>
#include <list>

class ConnectionRoster {
public:
    // One connection's place in a roster. Not copyable or movable: the roster points at it.
    class Membership {
    public:
        Membership() = default;
        ~Membership() { leave(); }
        Membership(const Membership&) = delete;
        Membership& operator=(const Membership&) = delete;

        // Joins `roster` as its newest member; `close` is what the roster calls to close this
        // connection (it may call leave(), and need not). Leaves a roster joined before.
        void join(ConnectionRoster& roster, std::function<void()> close);
        // Leaves the roster, if in one.
        void leave() noexcept;
        bool listed() const { return roster_ != nullptr; }

    private:
        friend class ConnectionRoster;
        ConnectionRoster* roster_ = nullptr;
        std::list<Membership*>::iterator place_;
        std::function<void()> close_;
    };

    ConnectionRoster() = default;
    // Every member still listed leaves.
    ~ConnectionRoster();
    ConnectionRoster(const ConnectionRoster&) = delete;
    ConnectionRoster& operator=(const ConnectionRoster&) = delete;

    // Takes the `count` oldest members out of the roster and calls the close of each, oldest
    // first; returns how many were closed (fewer when the roster holds fewer).
    std::size_t close_oldest(std::size_t count);

    std::size_t size() const { return members_.size(); }

private:
    std::list<Membership*> members_;
};
