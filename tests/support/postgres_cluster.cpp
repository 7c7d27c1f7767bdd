#include "tests/support/postgres_cluster.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"

namespace test_support {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kServerPrograms = "/usr/lib/postgresql/15/bin";

// Who runs initdb and the server: "postgres" when this process is root, else no one else.
struct RunAs {
    bool switch_user = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

std::optional<RunAs> run_as() {
    if (geteuid() != 0) return RunAs{};
    const passwd* user = getpwnam("postgres");
    if (user == nullptr) return std::nullopt;
    return RunAs{true, user->pw_uid, user->pw_gid};
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts `arguments` (the program first) as `who`, its standard output and error going to
// `output`, and returns its PID. Throws std::system_error when it cannot be started.
pid_t spawn(const RunAs& who, const std::vector<std::string>& arguments, const fs::path& output) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        // The child: only async-signal-safe calls until exec.
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0) _exit(126);
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0 || dup2(in, STDIN_FILENO) < 0) _exit(126);
        if (who.switch_user &&
            (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0)) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

std::optional<std::string> PostgresCluster::skip_reason() {
    for (const char* program : {"initdb", "postgres"}) {
        if (access((kServerPrograms / program).c_str(), X_OK) != 0) {
            return (kServerPrograms / program).string() +
                   " is missing; scripts/install-deps installs postgresql-15";
        }
    }
    if (!run_as()) return "the user \"postgres\" that runs the server for root does not exist";
    return std::nullopt;
}

PostgresCluster::PostgresCluster() : folder_("quorvane-postgres") {
    if (const auto reason = skip_reason()) throw std::runtime_error(*reason);
    const RunAs who = *run_as();
    const fs::path data = folder_ / "data";
    const fs::path sockets = folder_ / "sockets";
    const fs::path log = folder_ / "server.log";
    fs::create_directory(sockets);
    if (who.switch_user && chown(folder_.path().c_str(), who.uid, who.gid) != 0) {
        throw std::system_error(errno, std::generic_category(), "chown " + folder_.path().string());
    }
    if (who.switch_user && chown(sockets.c_str(), who.uid, who.gid) != 0) {
        throw std::system_error(errno, std::generic_category(), "chown " + sockets.string());
    }

    const fs::path initdb_log = folder_ / "initdb.log";
    const pid_t initdb =
        spawn(who,
              {(kServerPrograms / "initdb").string(), "--pgdata=" + data.string(),
               "--username=postgres", "--auth=trust", "--encoding=UTF8", "--locale=C", "--no-sync"},
              initdb_log);
    int status = 0;
    if (waitpid(initdb, &status, 0) != initdb || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("initdb failed: " + read_text(initdb_log));
    }

    port_ = free_port();
    start_server();
}

void PostgresCluster::start_server() {
    const RunAs who = *run_as();
    const fs::path data = folder_ / "data";
    const fs::path sockets = folder_ / "sockets";
    const fs::path log = folder_ / "server.log";
    int status = 0;
    pid_ = spawn(who,
                 {(kServerPrograms / "postgres").string(), "-D", data.string(), "-p",
                  std::to_string(port_), "-k", sockets.string(), "-c", "listen_addresses=127.0.0.1",
                  "-c", "fsync=off", "-c", "log_statement=all", "-c", "log_line_prefix=%a|"},
                 log);
    const auto give_up = std::chrono::steady_clock::now() + 1min;
    while (PQping(connection_string().c_str()) != PQPING_OK) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the PostgreSQL server ended at its start: " + read_text(log));
        }
        if (std::chrono::steady_clock::now() > give_up) {
            stop();
            throw std::runtime_error(
                "the PostgreSQL server did not accept connections within a minute: " +
                read_text(log));
        }
        std::this_thread::sleep_for(20ms);
    }
}

std::string PostgresCluster::server_log() const {
    return read_text(folder_ / "server.log");
}

PostgresCluster::~PostgresCluster() {
    stop();
}

std::string PostgresCluster::connection_string(const std::string& database,
                                               const std::string& user) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + database +
           " user=" + user + " connect_timeout=10";
}

void PostgresCluster::stop() noexcept {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            kill(pid_, SIGQUIT);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
}

}  // namespace test_support
