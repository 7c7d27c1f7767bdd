#pragma once
// Asks another node's health endpoint whether it holds its lease in the site database: one
// "GET /health" over plain HTTP, with a bound on the whole exchange. A node that cannot renew
// its own lease asks its peers, to tell "this node is cut off" (a peer still holds its lease,
// and will end this node's sessions once its lease runs out) from "nobody can reach the
// database" (no one can end anyone's sessions, so the clients may stay).
//
// Threads: on the thread that runs `io_context`; `answer` runs there.

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The body a node's health endpoint answers with while it holds its lease begins so, followed
// by " for N s\n": how long it has renewed its lease without a break.
inline constexpr std::string_view kHealthLeaseHeld = "lease held";
// The body while it cannot reach the site database and nobody else seems to either: it keeps
// its signed-in clients and takes no sign-ins.
inline constexpr std::string_view kHealthServingWithoutSite = "serving without the site database\n";

// The body while the node holds its lease, renewed without a break for `unbroken`.
std::string lease_held_text(std::chrono::seconds unbroken);

// Calls `answer` once with how long the node at `host`:`port` has held its lease without a
// break, when it answers 200 with a lease_held_text(); with nothing when it answers anything
// else, cannot be reached, or takes longer than `limit`.
using HoldsLease = std::function<void(std::optional<std::chrono::seconds>)>;
void ask_holds_lease(asio::io_context& io_context, const std::string& host, std::uint16_t port,
                     std::chrono::milliseconds limit, HoldsLease answer);
