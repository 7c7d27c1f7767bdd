// The service control framework driven through the real dispatcher: controls arrive as real
// signals sent to this process (every thread blocks them, so the dispatcher takes them), and
// every status report is observed. Event entries go to a file (QUORVANE_EVENT_LOG).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/service_control.h"
#include "service/host/service_base.h"
#include "tests/service/host/service_process.h"

using namespace platform;

namespace {

struct Flags {
    bool can_stop = true;
    bool can_shutdown = true;
    bool can_pause_continue = false;
    bool can_param_change = false;
};

// A service whose hooks do what the test asks and count their calls.
class ScriptedService : public CServiceBase {
public:
    ScriptedService(const char* name, Flags flags)
        : CServiceBase(name, flags.can_stop, flags.can_shutdown, flags.can_pause_continue,
                       flags.can_param_change) {}

    std::function<void()> start_action;
    std::function<void()> stop_action;          // runs on the first stop only
    std::function<void()> param_change_action;  // runs on each new-settings control
    std::vector<std::string> start_arguments;
    int stops = 0;
    int shutdowns = 0;

protected:
    void OnStart(DWORD argc, char** argv) override {
        for (DWORD i = 0; i < argc; ++i) start_arguments.emplace_back(argv[i]);
        WriteEventEntry("started");
        if (start_action) start_action();
    }
    void OnStop() override {
        if (++stops == 1 && stop_action) stop_action();
    }
    void OnShutdown() override { ++shutdowns; }
    void OnParamChange() override {
        WriteEventEntry("settings read");
        if (param_change_action) param_change_action();
    }
};

// Signals to send when the service reports a state for the n-th time.
struct Trigger {
    DWORD state;
    int occurrence;
    std::vector<int> signals;
};

class ServiceFramework : public testing::Test {
protected:
    void SetUp() override {
        setenv("QUORVANE_EVENT_LOG", root_.event_log().c_str(), 1);
        unsetenv("NOTIFY_SOCKET");
        set_service_status_observer([this](const SERVICE_STATUS& status) { observe(status); });
    }
    void TearDown() override {
        set_service_status_observer({});
        unsetenv("QUORVANE_EVENT_LOG");
    }

    // Runs `service` to its end; `triggers` drive it.
    void run(CServiceBase& service, std::vector<Trigger> triggers = {}) {
        triggers_ = std::move(triggers);
        ASSERT_EQ(CServiceBase::Run(service), TRUE);
    }

    std::vector<DWORD> states() const {
        std::vector<DWORD> result;
        for (const auto& report : reports_) result.push_back(report.dwCurrentState);
        return result;
    }
    std::vector<std::string> entries() const { return host_test::read_lines(root_.event_log()); }
    // Forgets the reports and entries of an earlier run, for one more run in the same test.
    void reset() {
        std::lock_guard lock(mutex_);
        reports_.clear();
        occurrences_.clear();
        std::filesystem::remove(root_.event_log());
    }

    std::vector<SERVICE_STATUS> reports_;

private:
    void observe(const SERVICE_STATUS& status) {
        std::lock_guard lock(mutex_);
        reports_.push_back(status);
        const int seen = ++occurrences_[status.dwCurrentState];
        for (const auto& trigger : triggers_) {
            if (trigger.state != status.dwCurrentState || trigger.occurrence != seen) continue;
            // Sent to the process: it stays pending until the dispatcher takes it.
            for (int signal : trigger.signals) kill(getpid(), signal);
        }
    }

    host_test::TempRoot root_;
    std::mutex mutex_;
    std::vector<Trigger> triggers_;
    std::map<DWORD, int> occurrences_;
};

// Check points are numbered once per process and never reset, so this test must be the
// first to run a service in its process (CTest runs every test in a process of its own).
TEST_F(ServiceFramework, ChecksPointsCountPendingReportsAndAreZeroForSteadyStates) {
    ScriptedService service("Test", Flags{});
    run(service, {{SERVICE_RUNNING, 1, {SIGTERM}}});

    ASSERT_EQ(reports_.size(), 4u);
    const DWORD expected[4][2] = {{SERVICE_START_PENDING, 1},
                                  {SERVICE_RUNNING, 0},
                                  {SERVICE_STOP_PENDING, 2},
                                  {SERVICE_STOPPED, 0}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports_[i].dwCurrentState, expected[i][0]);
        EXPECT_EQ(reports_[i].dwCheckPoint, expected[i][1]);
        EXPECT_EQ(reports_[i].dwServiceType, SERVICE_WIN32_OWN_PROCESS);
        EXPECT_EQ(reports_[i].dwControlsAccepted, 5u);
        EXPECT_EQ(reports_[i].dwWin32ExitCode, 0u);
        EXPECT_EQ(reports_[i].dwWaitHint, 0u);
    }
}

struct Scenario {
    const char* name;
    Flags flags;
    std::function<void()> start_action;
    std::function<void()> stop_action;
    std::vector<Trigger> triggers;
    std::vector<DWORD> states;
    DWORD last_exit_code;
    std::vector<std::string> entries;  // after "started"
    int stops;
    int shutdowns;
};

[[noreturn]] void raise_code(DWORD code) {
    throw code;
}
[[noreturn]] void raise_other() {
    throw std::runtime_error("hook failed");
}

const DWORD SP = SERVICE_START_PENDING, R = SERVICE_RUNNING, XP = SERVICE_STOP_PENDING,
            X = SERVICE_STOPPED, PP = SERVICE_PAUSE_PENDING, P = SERVICE_PAUSED,
            CP = SERVICE_CONTINUE_PENDING;

std::vector<Scenario> scenarios() {
    return {
        {"StopHookRaisingCodeKeepsItRunning",
         Flags{},
         nullptr,
         [] { raise_code(5); },
         {{R, 1, {SIGTERM}}, {R, 2, {SIGTERM}}},
         {SP, R, XP, R, XP, X},
         0,
         {"error\tTest\tService Stop failed w/err 0x00000005"},
         2,
         0},
        {"StopHookRaisingOtherRestoresState",
         Flags{},
         nullptr,
         raise_other,
         {{R, 1, {SIGTERM}}, {R, 2, {SIGINT}}},
         {SP, R, XP, R, XP, X},
         0,
         {"error\tTest\tService failed to stop."},
         2,
         0},
        {"StartHookRaisingCodeStopsWithIt",
         Flags{},
         [] { raise_code(0x431); },
         nullptr,
         {},
         {SP, X},
         0x431,
         {"error\tTest\tService Start failed w/err 0x00000431"},
         0,
         0},
        {"StartHookRaisingOtherStopsWithZero",
         Flags{},
         raise_other,
         nullptr,
         {},
         {SP, X},
         0,
         {"error\tTest\tService failed to start."},
         0,
         0},
        {"NewSettingsNotAcceptedAreRefused",
         Flags{},
         nullptr,
         nullptr,
         {{R, 1, {SIGHUP, SIGTERM}}},
         {SP, R, XP, X},
         0,
         {},
         1,
         0},
        {"PauseNotAcceptedIsRefused",
         Flags{},
         nullptr,
         nullptr,
         {{R, 1, {SIGUSR1, SIGTERM}}},
         {SP, R, XP, X},
         0,
         {},
         1,
         0},
        {"PauseAndContinueWhenAccepted",
         Flags{true, true, true},
         nullptr,
         nullptr,
         {{R, 1, {SIGUSR1}}, {P, 1, {SIGUSR2}}, {R, 2, {SIGTERM}}},
         {SP, R, PP, P, CP, R, XP, X},
         0,
         {},
         1,
         0},
        {"ShutdownStopsWithoutStopHook",
         Flags{},
         nullptr,
         nullptr,
         {{R, 1, {SIGPWR}}},
         {SP, R, X},
         0,
         {},
         0,
         1},
    };
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Scenario& c, std::ostream* out) {
    *out << c.name;
}

class ControlScenarios : public ServiceFramework, public testing::WithParamInterface<Scenario> {};

TEST_P(ControlScenarios, ReportsAndEntries) {
    const Scenario& scenario = GetParam();
    ScriptedService service("Test", scenario.flags);
    service.start_action = scenario.start_action;
    service.stop_action = scenario.stop_action;
    run(service, scenario.triggers);

    EXPECT_EQ(states(), scenario.states);
    EXPECT_EQ(reports_.back().dwWin32ExitCode, scenario.last_exit_code);
    for (const auto& report : reports_) {
        if (report.dwCurrentState == R || report.dwCurrentState == X) {
            EXPECT_EQ(report.dwCheckPoint, 0u);
        } else {
            EXPECT_NE(report.dwCheckPoint, 0u);
        }
    }
    std::vector<std::string> expected_entries{"information\tTest\tstarted"};
    expected_entries.insert(expected_entries.end(), scenario.entries.begin(),
                            scenario.entries.end());
    EXPECT_EQ(entries(), expected_entries);
    EXPECT_EQ(service.stops, scenario.stops);
    EXPECT_EQ(service.shutdowns, scenario.shutdowns);
}

INSTANTIATE_TEST_SUITE_P(Framework, ControlScenarios, testing::ValuesIn(scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceFramework, ControlsAcceptedFollowTheFlags) {
    const std::pair<Flags, DWORD> table[] = {
        {{false, false, false}, 0},       {{true, true, false}, 5}, {{true, false, true}, 3},
        {{false, true, false}, 4},        {{true, true, true}, 7},  {{true, true, false, true}, 13},
        {{false, false, false, true}, 8},
    };
    for (const auto& [flags, accepted] : table) {
        reports_.clear();
        ScriptedService service("Test", flags);
        service.start_action = [] { raise_code(1); };  // ends the run at once
        run(service);
        ASSERT_FALSE(reports_.empty());
        EXPECT_EQ(reports_.front().dwControlsAccepted, accepted);
        EXPECT_EQ(reports_.back().dwControlsAccepted, accepted);
    }
}

// SIGHUP asks a service that accepts it to read its settings again: the hook runs with no
// state report before or after it, and a failing hook leaves the service running.
TEST_F(ServiceFramework, NewSettingsRunTheirHookWithoutAReport) {
    const struct {
        const char* name;
        std::function<void()> action;
        std::vector<std::string> entries;  // after "started"
    } cases[] = {
        {"hook succeeds", nullptr, {"information\tTest\tsettings read"}},
        {"hook raises a code",
         [] { raise_code(13); },
         {"information\tTest\tsettings read",
          "error\tTest\tService ParamChange failed w/err "
          "0x0000000d"}},
        {"hook raises something else",
         raise_other,
         {"information\tTest\tsettings read",
          "error\tTest\tService failed to apply new settings."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        ScriptedService service("Test", Flags{true, true, false, true});
        service.param_change_action = c.action;
        // Pending signals are taken lowest number first: SIGHUP (1) before SIGTERM (15).
        run(service, {{R, 1, {SIGHUP, SIGTERM}}});

        EXPECT_EQ(states(), (std::vector<DWORD>{SP, R, XP, X}));
        std::vector<std::string> expected{"information\tTest\tstarted"};
        expected.insert(expected.end(), c.entries.begin(), c.entries.end());
        EXPECT_EQ(entries(), expected);
        EXPECT_EQ(service.stops, 1);
    }
}

TEST_F(ServiceFramework, NullNameIsTheEmptyName) {
    ScriptedService service(nullptr, Flags{});
    run(service, {{R, 1, {SIGTERM}}});

    EXPECT_STREQ(service.name(), "");
    EXPECT_EQ(service.start_arguments, std::vector<std::string>{""});
    EXPECT_EQ(entries(), std::vector<std::string>{"information\t\tstarted"});
}

}  // namespace
