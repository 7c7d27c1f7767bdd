#pragma once
// A throwaway PostgreSQL 15 cluster for a test: made by initdb in a temporary folder of its
// own, its server started on a free loopback port, and stopped by its postmaster's PID when
// the object goes (a fast shutdown; the folder goes with it). Nothing of the machine's own
// clusters is used or touched.
//
// initdb and the server refuse to run as root: a test run as root runs them as the system
// user "postgres" (of the postgresql-15 package), which then owns the folder; any other user
// runs them as itself. Connections need no password (trust, loopback and the cluster's own
// socket folder only); the superuser is "postgres".

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_folder.h"

namespace test_support {

class PostgresCluster {
public:
    // Makes and starts the cluster and waits (at most a minute) until it accepts connections.
    // Throws std::runtime_error naming the step that failed with the program's own output
    // (initdb's, or the server's log).
    PostgresCluster();
    // Stops the server and waits for it to end.
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

    // Stops the server (a fast shutdown: connections are ended) and starts it again on the same
    // port with the same data, for a test of an outage. start_server() throws as the
    // constructor does.
    void stop_server() noexcept { stop(); }
    void start_server();

    // The server's log so far. Every statement is logged, each line beginning with the
    // application name of its connection and a bar ("quorvane node-a lease|..."), so that a
    // test can count the statements of one connection.
    std::string server_log() const;

    // A libpq connection string for `database` as `user` over loopback TCP.
    std::string connection_string(const std::string& database = "postgres",
                                  const std::string& user = "postgres") const;

    // Why no cluster can be made here (the server programs are missing, or the user to run
    // them as does not exist); nothing when one can.
    static std::optional<std::string> skip_reason();

private:
    // Stops the server: SIGINT (fast shutdown), after 30 s SIGQUIT; waits for its end.
    void stop() noexcept;

    TempFolder folder_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace test_support
