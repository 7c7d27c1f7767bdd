#pragma once
// CServiceBase: the reusable service control framework. A derived class fills the hooks
// (OnStart, OnStop, ...); the framework connects the process to its control dispatcher
// (platform/service_control.h), reports every state change with the right check point,
// turns failures of the hooks into event log entries and state reports, and gives derived
// classes two writers for the event log.
//
// Error convention of the service host: a hook raises a Windows error code as an exception
// object of type DWORD; any other exception stands for a failure without a code.
//
// Threads: ServiceMain, and with it Start and OnStart, runs on the thread the dispatcher
// creates for the service. ControlHandler, and with it Stop, Pause, Continue, Shutdown,
// ParamChange and their hooks, runs on the thread that called Run. The dispatcher delivers no
// control while the service is start-pending, so the two never overlap; ReportStatus still takes a
// lock so that a report from any other thread cannot tear the status record.

#include <functional>
#include <mutex>
#include <optional>

#include "platform/service_control.h"
#include "platform/windows_types.h"

class CServiceBase {
public:
    using DWORD = platform::DWORD;
    using WORD = platform::WORD;
    using BOOL = platform::BOOL;

    // Makes `service` the process's service and runs the control dispatcher on the calling
    // thread until the service has reported SERVICE_STOPPED. Returns TRUE then; FALSE when
    // the dispatcher cannot be started (platform::GetLastError() tells why). `service` must
    // outlive the call.
    static BOOL Run(CServiceBase& service);

    // `service_name` is not copied: the caller keeps the text alive for the object's life; a
    // null name stands for the empty name. The flags choose the controls accepted:
    // stop (1), shutdown notice (4), pause and continue (2), new settings (8, SIGHUP).
    CServiceBase(const char* service_name, bool can_stop = true, bool can_shutdown = true,
                 bool can_pause_continue = false, bool can_param_change = false);
    virtual ~CServiceBase() = default;

    CServiceBase(const CServiceBase&) = delete;
    CServiceBase& operator=(const CServiceBase&) = delete;

    // The service name (never null).
    const char* name() const { return name_; }

    // How the service ended, for a process that reports it in its exit status: the exit code
    // of the last SERVICE_STOPPED report when it is not 0; 1 (ERROR_INVALID_FUNCTION's value,
    // standing for "failed, without a code") when the start failed without a code; 0
    // otherwise. Call after Run() has returned.
    DWORD FailureCode() const;

protected:
    // Hooks; in the base class they do nothing. Each runs inside its wrapper (below), which
    // reports the pending state before and the final state after it.
    virtual void OnStart(DWORD argc, char** argv);
    virtual void OnStop();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnShutdown();
    // The settings may have changed (SIGHUP): read them again. Unlike the other hooks it
    // reports no state, before or after; a failure it raises becomes an error entry
    // ("Service ParamChange failed w/err 0x...", or "Service failed to apply new settings.")
    // and the service goes on in its state.
    virtual void OnParamChange();

    // Sets the state, exit code and wait hint, gives the report its check point (0 for
    // SERVICE_RUNNING and SERVICE_STOPPED, otherwise the next number of the process-wide
    // series starting at 1) and reports the whole record. Never fails visibly. Any thread.
    void ReportStatus(DWORD current_state, DWORD win32_exit_code = 0, DWORD wait_hint = 0);

    // Writes one entry under the service's name; silently nothing when the event source
    // cannot be opened. Any thread.
    void WriteEventEntry(const char* message,
                         WORD type = platform::EVENTLOG_INFORMATION_TYPE) const;
    // Writes the error entry "<operation> failed w/err 0x%08lx", cut to 259 characters.
    void WriteErrorEntry(const char* operation, DWORD error) const;

private:
    static void ServiceMain(DWORD argc, char** argv);
    static void ControlHandler(DWORD control);

    // The wrappers around the hooks: report the pending state, run the hook, report the
    // final state; a failure of the hook becomes an error entry and the fallback state.
    void Start(DWORD argc, char** argv);
    void Stop();
    void Pause();
    void Continue();
    void Shutdown();
    void ParamChange();

    // What a wrapper reports once its hook has run.
    struct HookReports {
        const char* operation;     // names the hook in "<operation> failed w/err 0x..."
        const char* failure_text;  // the error entry for a failure without a code
        DWORD state_after_success;
        std::optional<DWORD> state_after_failure;  // none: a failure reports nothing
        bool code_as_exit_code;  // a failure's code becomes the report's exit code
    };
    // Runs `hook`; a Windows error code it raises becomes WriteErrorEntry, any other
    // exception the failure text, each followed by the failure's report; success reports
    // state_after_success.
    void RunHook(const std::function<void()>& hook, const HookReports& reports);

    DWORD CurrentState() const;

    const char* name_;
    bool start_failed_ = false;  // written by the start's wrapper only
    platform::SERVICE_STATUS status_;
    platform::SERVICE_STATUS_HANDLE status_handle_ = nullptr;
    mutable std::mutex status_mutex_;  // guards status_ and s_checkpoint

    static CServiceBase* s_service;
    static DWORD s_checkpoint;
};
