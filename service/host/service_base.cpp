#include "service/host/service_base.h"

#include <cstdio>

#include "platform/event_log.h"

using namespace platform;

CServiceBase* CServiceBase::s_service = nullptr;
CServiceBase::DWORD CServiceBase::s_checkpoint = 1;

CServiceBase::BOOL CServiceBase::Run(CServiceBase& service) {
    s_service = &service;
    SERVICE_TABLE_ENTRY table[] = {{service.name_, &CServiceBase::ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcher(table);
}

CServiceBase::CServiceBase(const char* service_name, bool can_stop, bool can_shutdown,
                           bool can_pause_continue, bool can_param_change)
    : name_(service_name != nullptr ? service_name : "") {
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = SERVICE_START_PENDING;
    DWORD accepted = 0;
    if (can_stop) accepted |= SERVICE_ACCEPT_STOP;
    if (can_shutdown) accepted |= SERVICE_ACCEPT_SHUTDOWN;
    if (can_pause_continue) accepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
    if (can_param_change) accepted |= SERVICE_ACCEPT_PARAMCHANGE;
    status_.dwControlsAccepted = accepted;
}

void CServiceBase::OnStart(DWORD, char**) {}
void CServiceBase::OnStop() {}
void CServiceBase::OnPause() {}
void CServiceBase::OnContinue() {}
void CServiceBase::OnShutdown() {}
void CServiceBase::OnParamChange() {}

void CServiceBase::ServiceMain(DWORD argc, char** argv) {
    CServiceBase* service = s_service;
    service->status_handle_ = RegisterServiceCtrlHandler(service->name_, &ControlHandler);
    if (service->status_handle_ == nullptr) {
        // Without a handler nobody can report for the service; the dispatcher ends when this
        // function returns, and the entry says why.
        service->WriteErrorEntry("RegisterServiceCtrlHandler", GetLastError());
        return;
    }
    service->Start(argc, argv);
}

void CServiceBase::ControlHandler(DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            s_service->Stop();
            break;
        case SERVICE_CONTROL_PAUSE:
            s_service->Pause();
            break;
        case SERVICE_CONTROL_CONTINUE:
            s_service->Continue();
            break;
        case SERVICE_CONTROL_SHUTDOWN:
            s_service->Shutdown();
            break;
        case SERVICE_CONTROL_PARAMCHANGE:
            s_service->ParamChange();
            break;
        default:
            break;  // interrogate and anything else: no change, no report
    }
}

void CServiceBase::Start(DWORD argc, char** argv) {
    ReportStatus(SERVICE_START_PENDING);
    RunHook(
        [&] {
            try {
                OnStart(argc, argv);
            } catch (...) {
                start_failed_ = true;
                throw;
            }
        },
        {"Service Start", "Service failed to start.", SERVICE_RUNNING, SERVICE_STOPPED, true});
}

CServiceBase::DWORD CServiceBase::FailureCode() const {
    std::lock_guard lock(status_mutex_);
    if (status_.dwCurrentState == SERVICE_STOPPED && status_.dwWin32ExitCode != 0) {
        return status_.dwWin32ExitCode;
    }
    return start_failed_ ? 1 : 0;
}

void CServiceBase::Stop() {
    const DWORD original_state = CurrentState();
    ReportStatus(SERVICE_STOP_PENDING);
    RunHook([&] { OnStop(); },
            {"Service Stop", "Service failed to stop.", SERVICE_STOPPED, original_state, false});
}

void CServiceBase::Pause() {
    ReportStatus(SERVICE_PAUSE_PENDING);
    RunHook([&] { OnPause(); },
            {"Service Pause", "Service failed to pause.", SERVICE_PAUSED, SERVICE_RUNNING, false});
}

void CServiceBase::Continue() {
    ReportStatus(SERVICE_CONTINUE_PENDING);
    RunHook([&] { OnContinue(); }, {"Service Continue", "Service failed to resume.",
                                    SERVICE_RUNNING, SERVICE_PAUSED, false});
}

void CServiceBase::Shutdown() {
    RunHook([&] { OnShutdown(); }, {"Service Shutdown", "Service failed to shut down.",
                                    SERVICE_STOPPED, std::nullopt, false});
}

void CServiceBase::ParamChange() {
    try {
        OnParamChange();
    } catch (DWORD error) {
        WriteErrorEntry("Service ParamChange", error);
    } catch (...) {
        WriteEventEntry("Service failed to apply new settings.", EVENTLOG_ERROR_TYPE);
    }
}

void CServiceBase::RunHook(const std::function<void()>& hook, const HookReports& reports) {
    try {
        hook();
    } catch (DWORD error) {
        WriteErrorEntry(reports.operation, error);
        if (reports.state_after_failure) {
            ReportStatus(*reports.state_after_failure, reports.code_as_exit_code ? error : 0);
        }
        return;
    } catch (...) {
        WriteEventEntry(reports.failure_text, EVENTLOG_ERROR_TYPE);
        if (reports.state_after_failure) ReportStatus(*reports.state_after_failure);
        return;
    }
    ReportStatus(reports.state_after_success);
}

CServiceBase::DWORD CServiceBase::CurrentState() const {
    std::lock_guard lock(status_mutex_);
    return status_.dwCurrentState;
}

void CServiceBase::ReportStatus(DWORD current_state, DWORD win32_exit_code, DWORD wait_hint) {
    SERVICE_STATUS report;
    {
        std::lock_guard lock(status_mutex_);
        status_.dwCurrentState = current_state;
        status_.dwWin32ExitCode = win32_exit_code;
        status_.dwWaitHint = wait_hint;
        status_.dwCheckPoint = current_state == SERVICE_RUNNING || current_state == SERVICE_STOPPED
                                   ? 0
                                   : s_checkpoint++;
        report = status_;
    }
    // Reported outside the lock: the report may end the dispatcher, whose thread then
    // destroys this object.
    SetServiceStatus(status_handle_, &report);
}

void CServiceBase::WriteEventEntry(const char* message, WORD type) const {
    EVENT_SOURCE_HANDLE source = RegisterEventSource(name_);
    if (source == nullptr) return;
    ReportEvent(source, type, message != nullptr ? message : "");
    DeregisterEventSource(source);
}

void CServiceBase::WriteErrorEntry(const char* operation, DWORD error) const {
    char message[260];
    std::snprintf(message, sizeof message, "%s failed w/err 0x%08lx",
                  operation != nullptr ? operation : "", static_cast<unsigned long>(error));
    WriteEventEntry(message, EVENTLOG_ERROR_TYPE);
}
