// The service control stand-ins: the dispatcher with real signals sent to this process, the
// notifications a Type=notify unit sends (systemd is not running here: a unix datagram socket
// of the test stands in for its notification socket), the event log file, and the service
// manager against a private unit folder (without systemd, so systemctl is never called).

#include "platform/service_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/service_manager.h"
#include "tests/service/host/service_process.h"

using namespace platform;

namespace {

// --- Dispatcher --------------------------------------------------------------------------

// The service below reports running, then sends itself each signal of `chain` in turn: the
// handler records the control it gets for one signal and sends the next, and stops the
// service after the last.
const std::vector<std::pair<int, DWORD>> chain = {
    {SIGHUP, SERVICE_CONTROL_PARAMCHANGE}, {SIGUSR1, SERVICE_CONTROL_PAUSE},
    {SIGUSR2, SERVICE_CONTROL_CONTINUE},   {SIGPWR, SERVICE_CONTROL_SHUTDOWN},
    {SIGINT, SERVICE_CONTROL_STOP},        {SIGTERM, SERVICE_CONTROL_STOP},
};
std::vector<DWORD> controls_received;
SERVICE_STATUS_HANDLE status_handle = nullptr;
std::vector<std::string> main_arguments;

SERVICE_STATUS status_of(DWORD state) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_PARAMCHANGE;
    return status;
}

void chain_handler(DWORD control) {
    controls_received.push_back(control);
    if (controls_received.size() < chain.size()) {
        kill(getpid(), chain[controls_received.size()].first);
    } else {
        auto stopped = status_of(SERVICE_STOPPED);
        SetServiceStatus(status_handle, &stopped);
    }
}

void chain_service_main(DWORD argc, char** argv) {
    for (DWORD i = 0; i < argc; ++i) main_arguments.emplace_back(argv[i]);
    status_handle = RegisterServiceCtrlHandler("Chain", &chain_handler);
    auto pending = status_of(SERVICE_START_PENDING);
    SetServiceStatus(status_handle, &pending);
    // Sent while start-pending: held back until the service reports running.
    kill(getpid(), chain.front().first);
    auto running = status_of(SERVICE_RUNNING);
    SetServiceStatus(status_handle, &running);
}

TEST(Dispatcher, SignalsBecomeControlsOnTheCallingThreadAfterTheStart) {
    controls_received.clear();
    main_arguments.clear();
    SERVICE_TABLE_ENTRY table[] = {{"Chain", &chain_service_main}, {nullptr, nullptr}};

    ASSERT_EQ(StartServiceCtrlDispatcher(table), TRUE);

    std::vector<DWORD> expected;
    for (const auto& link : chain) expected.push_back(link.second);
    EXPECT_EQ(controls_received, expected);
    EXPECT_EQ(main_arguments, std::vector<std::string>{"Chain"});
}

void silent_service_main(DWORD, char**) {}

TEST(Dispatcher, EndsWhenTheServiceGivesUpWithoutAHandler) {
    SERVICE_TABLE_ENTRY table[] = {{"Silent", &silent_service_main}, {nullptr, nullptr}};
    EXPECT_EQ(StartServiceCtrlDispatcher(table), TRUE);
    EXPECT_EQ(RegisterServiceCtrlHandler("Late", &chain_handler), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

// --- Notifications to systemd ---------------------------------------------------------

TEST(Notifications, EveryReportTellsItsStateAndRunningAndStoppingAreFlagged) {
    host_test::TempRoot root;
    host_test::NotifySocket socket(root / "notify");
    setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
    auto* handle = reinterpret_cast<SERVICE_STATUS_HANDLE>(&socket);  // any non-null handle

    const std::vector<std::pair<SERVICE_STATUS, std::string>> table = [] {
        auto stopped = status_of(SERVICE_STOPPED);
        stopped.dwWin32ExitCode = 0x6e;
        return std::vector<std::pair<SERVICE_STATUS, std::string>>{
            {status_of(SERVICE_START_PENDING), "STATUS=SERVICE_START_PENDING"},
            {status_of(SERVICE_RUNNING), "READY=1\nSTATUS=SERVICE_RUNNING"},
            {status_of(SERVICE_STOP_PENDING), "STOPPING=1\nSTATUS=SERVICE_STOP_PENDING"},
            {status_of(SERVICE_PAUSED), "STATUS=SERVICE_PAUSED"},
            {stopped, "STATUS=SERVICE_STOPPED (exit code 0x0000006e)"},
        };
    }();
    for (const auto& [status, message] : table) {
        ASSERT_EQ(SetServiceStatus(handle, &status), TRUE);
        EXPECT_EQ(socket.next(std::chrono::seconds(30)), message);
    }
    unsetenv("NOTIFY_SOCKET");
}

TEST(Notifications, NullHandleReportsNothing) {
    auto status = status_of(SERVICE_RUNNING);
    EXPECT_EQ(SetServiceStatus(nullptr, &status), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// --- Event log file ---------------------------------------------------------------------

TEST(EventLog, EachEntryIsOneLineOfTypeSourceAndMessage) {
    host_test::TempRoot root;
    setenv("QUORVANE_EVENT_LOG", root.event_log().c_str(), 1);
    struct Case {
        const char* source;
        WORD type;
        std::string message;
        std::string line;
    };
    const Case cases[] = {
        {"Demo", EVENTLOG_INFORMATION_TYPE, "Quorvane in OnStart",
         "information\tDemo\tQuorvane in OnStart"},
        {"Demo", EVENTLOG_ERROR_TYPE, "Service Stop failed w/err 0x00000005",
         "error\tDemo\tService Stop failed w/err 0x00000005"},
        {nullptr, EVENTLOG_INFORMATION_TYPE, "no name", "information\t\tno name"},
        {"Tab\tName", EVENTLOG_ERROR_TYPE, "two\nlines\r\nand\ta tab",
         "error\tTab Name\ttwo lines  and a tab"},
        {"Demo", EVENTLOG_INFORMATION_TYPE, "", "information\tDemo\t"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EVENT_SOURCE_HANDLE source = RegisterEventSource(c.source);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(ReportEvent(source, c.type, c.message), TRUE);
        DeregisterEventSource(source);
        expected.push_back(c.line);
    }
    EXPECT_EQ(host_test::read_lines(root.event_log()), expected);
    unsetenv("QUORVANE_EVENT_LOG");
}

TEST(EventLog, UnwritableFileFailsWithoutThrowing) {
    host_test::TempRoot root;
    setenv("QUORVANE_EVENT_LOG", (root / "missing/folder/events.log").c_str(), 1);
    EVENT_SOURCE_HANDLE source = RegisterEventSource("Demo");
    EXPECT_EQ(ReportEvent(source, EVENTLOG_ERROR_TYPE, "lost"), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_OPEN_FAILED);
    DeregisterEventSource(source);
    unsetenv("QUORVANE_EVENT_LOG");
}

// --- Service manager --------------------------------------------------------------------

class ServiceManager : public testing::Test {
protected:
    void SetUp() override { setenv("QUORVANE_ROOT", root_.path().c_str(), 1); }
    void TearDown() override { unsetenv("QUORVANE_ROOT"); }

    std::string unit(const std::string& name) const {
        std::ifstream file(root_ / ("etc/systemd/system/" + name + ".service"));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    host_test::TempRoot root_;
};

TEST_F(ServiceManager, UnitIsANotifyServiceStartedAtBootWhenAutomatic) {
    SC_HANDLE manager = OpenSCManager();
    ASSERT_NE(manager, nullptr);
    SC_HANDLE automatic = CreateService(manager, "Auto", "Quor Vane", SERVICE_AUTO_START,
                                        "\"/opt/quor vane/quorvane\"");
    SC_HANDLE on_demand =
        CreateService(manager, "Manual", "Manual One", SERVICE_DEMAND_START, "\"/x/quorvane\"");
    ASSERT_NE(automatic, nullptr);
    ASSERT_NE(on_demand, nullptr);

    EXPECT_EQ(unit("Auto"),
              "[Unit]\nDescription=Quor Vane\n\n[Service]\nType=notify\n"
              "ExecStart=\"/opt/quor vane/quorvane\"\n\n[Install]\nWantedBy=multi-user.target\n");
    EXPECT_EQ(unit("Manual"),
              "[Unit]\nDescription=Manual One\n\n[Service]\nType=notify\n"
              "ExecStart=\"/x/quorvane\"\n");

    // Without systemd a unit is never active: the stop is refused, the state reads stopped.
    SERVICE_STATUS status{};
    EXPECT_EQ(ControlService(automatic, SERVICE_CONTROL_STOP, &status), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    ASSERT_EQ(QueryServiceStatus(automatic, &status), TRUE);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

    for (SC_HANDLE handle : {automatic, on_demand, manager}) CloseServiceHandle(handle);
}

TEST_F(ServiceManager, NamesThatAreNoUnitNamesAreRefused) {
    SC_HANDLE manager = OpenSCManager();
    ASSERT_NE(manager, nullptr);
    for (const char* name : {"", "..", "a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CreateService(manager, name, "x", SERVICE_AUTO_START, "x"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
    EXPECT_FALSE(std::filesystem::exists(root_ / "etc/systemd/b.service"));
    CloseServiceHandle(manager);
}

}  // namespace
