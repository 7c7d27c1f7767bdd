#pragma once
// Quorvane: the service itself. OnStart hands the network work to one long-running worker; the
// worker reads the settings, readies the ledger, creates the I/O context and the TLS server on
// the configured port, records "Service_Started" and runs the I/O context until OnStop stops
// it.
//
//   control thread         service thread            worker thread
//   --------------         --------------            -------------
//                          OnStart: queue worker --> initialise, Log.db ready,
//                                                    ledger attached, Server(port, ledger)
//                          wait for listening <----- server_ published, "Service_Started"
//                          (report running)          run I/O context ...
//   OnStop: stop I/O ---------------------------------> run returns
//                                                      server_ withdrawn, server and
//   wait stopped_event_ <----------------------------- I/O context destroyed, event set
//   "Service_Stopped", then at most 10 s for the event log store to write every queued row
//
// OnStart returns only once the server listens and the start row is queued, so the service
// is reported running only when it accepts connections. When the start cannot be completed
// (the instance or its Log.db cannot be prepared, the server cannot be created) the worker
// writes an error entry with the reason and OnStart raises a Windows error code: the
// framework reports SERVICE_STOPPED with that exit code.
//
// Once the server listens, the worker starts the metrics endpoint when "MetricsPort" asks for
// one (a port that cannot be bound is a warning entry, and the service serves on without it),
// and keeps the service manager's status line current while the I/O context runs
// (monitoring.h); the endpoint ends with the server.
//
// At start the worker raises the process's descriptor limit to its hard limit and writes an
// information entry naming the port served and the optional features in force; a port the
// setting does not name plainly (no setting, a value that is no REG_DWORD or no port) gets a
// warning entry naming the registry file, the key and the port served instead
// (port_setting.h). A failed start says what failed and, only for a failure of the port, what
// to do about the port.
//
// Reload (SIGHUP, which `systemctl reload` sends): OnParamChange reads the credential files
// again and puts them in use for every handshake that starts afterwards; connections already
// open are not touched. Files it cannot use leave the credentials in use as they were, with an
// error entry naming the file and the cause. It also says when the "Port" setting differs
// from the port served, which changes only with a restart, and when "KeepDays" changed. When
// "MetricsPort" or "MetricsAddress" changed, the metrics endpoint is ended and started again as
// they now ask (or closed, with an information entry); an endpoint they ask for that could not
// listen is tried again. Each reload counts in quorvane_reloads_total, as a failure when it
// wrote an error entry. At start, at each reload and once a day, a server certificate that ends
// within 30 days gets a warning entry, one that has ended an error entry.
//
// The service's record is its ledger: standing alone, the local ledger
// (service/store/local_ledger.h: the client registry and the event log store, which writes the
// rows on a thread of its own and reports in the event log when they have to wait); with a
// "SiteDatabase" setting, the site ledger (service/site/site_ledger.h: the site's PostgreSQL
// database shared by every node, the node's spool and lease), and the health endpoint when
// "HealthPort" asks for one. The object holds the local ledger from construction to
// destruction and the site ledger from the start to the stop; the
// worker attaches it to the I/O context and hands it to the Server, which hands it to every
// session. A failure inside a
// network handler ends that one connection; the server reports it here and this worker writes
// an error entry naming the failure, while other clients are still served. Should a handler's
// exception leave the I/O context all the same, the worker reports it the same way and runs
// the I/O context on.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "certificate/certificate_facts.h"
#include "platform/manual_reset_event.h"
#include "platform/thread_pool.h"
#include "service/host/monitoring.h"
#include "service/host/service_base.h"
#include "service/site/site_ledger.h"
#include "service/state/metrics_settings.h"
#include "service/store/local_ledger.h"

class Server;
namespace asio {
class io_context;
}

class Quorvane : public CServiceBase {
public:
    // `service_name` as for CServiceBase (kept alive by the caller). Never throws.
    Quorvane(const char* service_name, bool can_stop = true, bool can_shutdown = true,
             bool can_pause_continue = false);
    // Waits for the worker's thread to end once the worker has finished, so that nothing of
    // it outlives the object. Every path that reports the service stopped (a stop, a
    // shutdown, a failed start) has let the worker finish first.
    ~Quorvane() override;

protected:
    // Writes "Quorvane in OnStart", starts the worker and waits until the server listens.
    // Raises a DWORD: the code of a failed start, or the worker thread's own failure.
    void OnStart(DWORD argc, char** argv) override;
    // Writes "Quorvane in OnStop", stops the I/O context when a server runs, waits until the
    // worker has torn the network down, queues "Service_Stopped" and closes the event log
    // store, giving it 10 s to write every queued row; each row it could not write becomes
    // an error entry, and the stop goes on.
    void OnStop() override;
    // The system is going down: writes "Quorvane in OnShutdown", then stops as OnStop does,
    // so that the worker has ended before the framework reports the service stopped and the
    // process exits.
    void OnShutdown() override;
    // Reloads the credentials (see above) while the server runs; does nothing before the
    // server listens or once the stop has begun. Runs on the control thread.
    void OnParamChange() override;

private:
    // The worker's entry point; `service` is the Quorvane object. Runs once per start.
    static void run_worker(Quorvane* service);

    enum class Phase { starting, listening, failed };

    // The worker's steps.
    void serve();
    // Runs the I/O context until it stops; a failure that leaves a handler is reported and
    // the loop (with the server's accept loop) goes on.
    void run_io_context(asio::io_context& io_context, Server& server);
    // What OnStop and OnShutdown share: stop the network, write "Service_Stopped", wait
    // for the worker.
    void stop_worker();
    void fail_start(DWORD code, const std::string& reason);
    // At start, once `server` listens: a warning entry for each setting that exists but
    // cannot be used as it is ("Port", "HandshakeThreads", "ClientCertificates",
    // "KeepDays"), saying what the service does instead and how to write it.
    void warn_of_unusable_settings(const Server& server) const;
    // The start entry: the instance, the port served, the limits, and the optional features
    // in force (client certificates, retention, the metrics endpoint). Worker thread, once
    // the metrics endpoint has been started.
    std::string serving_text(const Server& server, std::uint64_t descriptor_limit) const;
    // Reads the metrics settings again; when they changed, or they ask for an endpoint that
    // could not listen before, ends the running endpoint and starts the one they ask for, with
    // the entries of a start. Returns false when the settings could not be applied (an error
    // entry says why). REQUIRES: worker_mutex_ held and server_ set.
    bool reload_metrics_endpoint();
    // Writes event-log entries for monitoring.h.
    EntryWriter entry_writer();
    // Writes the expiry entry the server certificate calls for, if any.
    void check_certificate_expiry(const CertificateFacts& certificate) const;

    // Who is signed in and the rows of LOG: from the worker's start until the stop row is
    // written and the store closed (after the worker has ended). In a site, site_ is the
    // ledger and ledger_ stays closed.
    LocalLedger ledger_;
    std::unique_ptr<SiteLedger> site_;
    ClientLedger& ledger() { return site_ ? static_cast<ClientLedger&>(*site_) : ledger_; }
    // Readies the site ledger of a "SiteDatabase" setting; false (an error entry written and
    // the start failed) when it cannot.
    bool open_site();
    Server* server_ = nullptr;  // the running server; guarded by worker_mutex_
    // The metrics settings in force and the endpoint they asked for (null: none), while the
    // server runs; guarded by worker_mutex_ once server_ is published (see monitoring.h).
    MetricsSettings metrics_settings_;
    std::unique_ptr<MetricsEndpoint> metrics_endpoint_;
    platform::ManualResetEvent stopped_event_;
    platform::WorkItemThread worker_thread_;

    // What the worker publishes to OnStart and OnStop.
    std::mutex worker_mutex_;
    std::condition_variable worker_changed_;
    Phase phase_ = Phase::starting;
    DWORD start_failure_ = 0;
    bool stop_requested_ = false;
};
