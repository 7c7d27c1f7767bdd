#include "service/host/quorvane_service.h"

#include <asio.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/heap.h"
#include "platform/process_limits.h"
#include "platform/system_paths.h"
#include "platform/thread_pool.h"
#include "service/host/credential_notices.h"
#include "service/host/heap_return.h"
#include "service/host/monitoring.h"
#include "service/host/periodic_task.h"
#include "service/metrics/service_metrics.h"
#include "service/site/health_endpoint.h"
#include "service/state/registry_settings.h"
#include "service/state/service_context.h"
#include "service/transport/server.h"

using namespace platform;

namespace {

// The heap record that carries the worker's function and argument to its thread.
struct WorkItem {
    void (*function)(Quorvane*);
    Quorvane* argument;
};

DWORD run_work_item(void* context) {
    auto* item = static_cast<WorkItem*>(context);
    item->function(item->argument);
    delete item;
    return 0;
}

// The exit code of a start that failed because the server could not be created.
DWORD code_for_server_failure(const std::error_code& code) {
    // Asio's own system category does not map its codes to the portable conditions, so both
    // spellings are checked.
    if (code == asio::error::address_in_use || code == std::errc::address_in_use) {
        return WSAEADDRINUSE;
    }
    if (code == asio::error::access_denied || code == std::errc::permission_denied) {
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_INVALID_DATA;  // the credentials could not be loaded
}

// How long a stop lets queued event rows be written before it lists them as lost.
constexpr std::chrono::seconds kStopWriteLimit{10};

std::string instance_label() {
    return "\"" + ServiceContext::instance().instance_name() + "\"";
}

// The event-log text for a failure on the I/O thread that no client could be told of: what
// was lost, why, and that serving goes on.
std::string network_failure_text(const std::string& what_happened, const std::exception& error) {
    return what_happened + ": " + error.what() + ". The service goes on serving.";
}

// The warning about a "KeepDays" value that is no number, at start and at a reload.
std::string keep_days_warning(const std::string& problem) {
    return "The \"KeepDays\" setting cannot be used: " + problem +
           ". Log.db keeps every row. Write it as \"KeepDays\"=dword:<hexadecimal number of "
           "days>, or leave it out to keep every row.";
}

// What retention does with `keep_days`, as the start entry and a reload say it.
std::string retention_text(std::uint32_t keep_days) {
    if (keep_days == 0) return "every row is kept";
    return "rows older than " + std::to_string(keep_days) + (keep_days == 1 ? " day" : " days") +
           " are removed (\"KeepDays\")";
}

// What to do about a server that could not start: only a failure of the port itself points
// at the port.
std::string start_failure_advice(DWORD code, const std::string& what, unsigned port) {
    const auto begins = [&what](const char* step) { return what.rfind(step, 0) == 0; };
    if (code == WSAEADDRINUSE) {
        return "Another program, or another instance, uses port " + std::to_string(port) +
               " (\"ss -tlnp 'sport = :" + std::to_string(port) +
               "'\" names it); stop it or give this instance another \"Port\".";
    }
    if (code == ERROR_ACCESS_DENIED) {
        return "A port below 1024 may be bound only by root or under the unit; choose a port "
               "above 1023.";
    }
    for (const char* step : {"context", "use_certificate_chain", "use_private_key", "use_tmp_dh",
                             "verify_ca", "use_crl"}) {
        if (begins(step)) {
            return "Correct the credentials in " + system_path("/etc/quorvane/resources").string() +
                   " and start the instance again; \"quorvane -check " +
                   ServiceContext::instance().instance_name() +
                   "\" checks them without starting it.";
        }
    }
    if (begins("handshake threads")) {
        return "Lower \"HandshakeThreads\", or raise the limit on processes and threads.";
    }
    for (const char* step : {"open", "set_option", "bind", "listen"}) {
        if (begins(step)) return "Check the \"Port\" setting and the network of this machine.";
    }
    return "";
}

}  // namespace

Quorvane::Quorvane(const char* service_name, bool can_stop, bool can_shutdown,
                   bool can_pause_continue)
    : CServiceBase(service_name, can_stop, can_shutdown, can_pause_continue,
                   /*can_param_change=*/true) {}

Quorvane::~Quorvane() {
    if (stopped_event_.is_set()) worker_thread_.join();
}

void Quorvane::OnStart(DWORD, char**) {
    WriteEventEntry("Quorvane in OnStart", EVENTLOG_INFORMATION_TYPE);
    auto* item = new WorkItem{&Quorvane::run_worker, this};
    if (!QueueUserWorkItem(&run_work_item, item, WT_EXECUTELONGFUNCTION, &worker_thread_)) {
        delete item;
        throw GetLastError();
    }
    std::unique_lock lock(worker_mutex_);
    worker_changed_.wait(lock, [this] { return phase_ != Phase::starting; });
    if (phase_ == Phase::failed) throw start_failure_;
}

void Quorvane::OnStop() {
    WriteEventEntry("Quorvane in OnStop", EVENTLOG_INFORMATION_TYPE);
    stop_worker();
}

void Quorvane::OnShutdown() {
    WriteEventEntry("Quorvane in OnShutdown", EVENTLOG_INFORMATION_TYPE);
    stop_worker();
}

void Quorvane::stop_worker() {
    {
        // Under the lock the worker cannot withdraw and destroy the server meanwhile.
        std::lock_guard lock(worker_mutex_);
        stop_requested_ = true;
        if (server_ != nullptr) server_->stop();
    }
    // Once the worker has ended, no client event can be queued any more, so the stop row
    // comes after every one of them.
    stopped_event_.wait();
    ledger().log_event("", "", LogAction::Service_Stopped);
    if (site_) {
        const SiteSpool::Left left = site_->close(kStopWriteLimit);
        if (left.unsent > 0 || left.unspooled > 0) {
            WriteEventEntry(("The node stops with " + std::to_string(left.unsent) +
                             " row(s) not yet sent to the site database; they wait in its spool "
                             "and are sent, in order, at its next start." +
                             (left.unspooled == 0
                                  ? std::string()
                                  : " " + std::to_string(left.unspooled) +
                                        " row(s) could not even be written to the spool and are "
                                        "lost."))
                                .c_str(),
                            left.unspooled == 0 ? EVENTLOG_WARNING_TYPE : EVENTLOG_ERROR_TYPE);
        }
        site_.reset();
        return;
    }
    const EventStore::Unwritten unwritten = ledger_.event_store().close(kStopWriteLimit);
    if (unwritten.rows.empty() && unwritten.dropped == 0) return;
    WriteEventEntry(
        ("The service stops with " + std::to_string(unwritten.rows.size()) +
         " event row(s) that Log.db did not take within " +
         std::to_string(kStopWriteLimit.count()) + " s" +
         (unwritten.dropped == 0 ? std::string()
                                 : " and " + std::to_string(unwritten.dropped) +
                                       " row(s) dropped earlier because the queue was full") +
         "; each row not written follows in an entry of its own.")
            .c_str(),
        EVENTLOG_ERROR_TYPE);
    for (const EventRow& row : unwritten.rows) {
        WriteEventEntry(("Row not written to Log.db: " + describe_row(row)).c_str(),
                        EVENTLOG_ERROR_TYPE);
    }
}

void Quorvane::OnParamChange() {
    // Under the lock the worker cannot withdraw and destroy the server meanwhile; a reload
    // takes milliseconds, and the worker waits for it only when the service stops.
    std::lock_guard lock(worker_mutex_);
    if (server_ == nullptr || stop_requested_) return;
    bool succeeded = true;
    try {
        const CertificateFacts certificate = server_->reload_credentials();
        WriteEventEntry(credentials_reloaded_text(certificate).c_str(), EVENTLOG_INFORMATION_TYPE);
        check_certificate_expiry(certificate);
    } catch (const std::exception& error) {
        WriteEventEntry(credentials_not_reloaded_text(error.what()).c_str(), EVENTLOG_ERROR_TYPE);
        succeeded = false;
    }
    auto& context = ServiceContext::instance();
    // The settings that take effect while the service runs.
    const DwordSetting keep_days = context.read_keep_days();
    if (keep_days.problem) {
        WriteEventEntry(keep_days_warning(*keep_days.problem).c_str(), EVENTLOG_WARNING_TYPE);
    }
    const std::uint32_t kept_before = ledger_.event_store().keep_days();
    ledger_.event_store().set_keep_days(keep_days.value);
    if (keep_days.value != kept_before) {
        WriteEventEntry(("The \"KeepDays\" setting is now " + std::to_string(keep_days.value) +
                         " (it was " + std::to_string(kept_before) + "): from now on " +
                         retention_text(keep_days.value) + ".")
                            .c_str(),
                        EVENTLOG_INFORMATION_TYPE);
    }
    const PortSetting port_setting = context.read_port_setting();
    if (port_setting.port != context.port()) {
        WriteEventEntry(
            ((port_setting.port == 0
                  ? "The \"Port\" setting no longer names a port: " + port_setting.why
                  : "The \"Port\" setting is now " + std::to_string(port_setting.port)) +
             "; the service goes on listening on port " + std::to_string(server_->port()) +
             " and changes port only when it is restarted.")
                .c_str(),
            EVENTLOG_WARNING_TYPE);
    }
    succeeded = reload_metrics_endpoint() && succeeded;
    ServiceMetrics::instance().count_reload(succeeded);
}

EntryWriter Quorvane::entry_writer() {
    return [this](const std::string& text, WORD type) { WriteEventEntry(text.c_str(), type); };
}

bool Quorvane::reload_metrics_endpoint() {
    try {
        MetricsSettings settings = ServiceContext::instance().read_metrics_settings();
        // Unchanged settings leave a running endpoint alone; one that could not listen (its
        // port was taken) is tried again.
        if (settings == metrics_settings_ && (metrics_endpoint_ || !settings.enabled())) {
            return true;
        }
        if (metrics_endpoint_ && !settings.enabled()) {
            WriteEventEntry(("The metrics endpoint at " + metrics_endpoint_->url() +
                             " is closed: \"MetricsPort\" no longer asks for one.")
                                .c_str(),
                            EVENTLOG_INFORMATION_TYPE);
        }
        // The old endpoint goes first, so that new settings may name the same port.
        metrics_endpoint_.reset();
        metrics_settings_ = std::move(settings);
        metrics_endpoint_ = start_metrics_endpoint(metrics_settings_, entry_writer(), ledger());
        return true;
    } catch (const std::exception& error) {
        WriteEventEntry(("The metrics settings could not be applied: " + std::string(error.what()) +
                         ". The service serves on without metrics.")
                            .c_str(),
                        EVENTLOG_ERROR_TYPE);
        return false;
    }
}

void Quorvane::check_certificate_expiry(const CertificateFacts& certificate) const {
    const auto notice = expiry_notice(certificate, std::chrono::system_clock::now(),
                                      reload_hint(ServiceContext::instance().instance_name()));
    if (notice) WriteEventEntry(notice->text.c_str(), notice->type);
}

std::string Quorvane::serving_text(const Server& server, std::uint64_t descriptor_limit) const {
    auto& context = ServiceContext::instance();
    const std::string instance = context.instance_name().empty()
                                     ? std::string("the default instance")
                                     : "instance " + instance_label();
    const std::string metrics = metrics_endpoint_ ? metrics_endpoint_->url()
                                : metrics_settings_.enabled()
                                    ? std::string("none, as its endpoint could not start")
                                    : std::string("off");
    return "Serving " + instance + " on TCP port " + std::to_string(server.port()) + " (up to " +
           std::to_string(descriptor_limit) + " open descriptors, " +
           std::to_string(server.handshake_threads()) +
           " handshake threads); client certificates: " +
           (context.client_certificates_required() ? "required" : "not asked for") +
           "; retention: " + retention_text(context.keep_days()) + "; metrics: " + metrics + ".";
}

void Quorvane::warn_of_unusable_settings(const Server& server) const {
    auto& context = ServiceContext::instance();
    if (const auto warning = port_warning(context.port_setting(), server.port())) {
        WriteEventEntry(warning->c_str(), EVENTLOG_WARNING_TYPE);
    }
    if (const auto problem = context.handshake_threads_problem()) {
        WriteEventEntry(("The \"HandshakeThreads\" setting cannot be used as it is: " + *problem +
                         ". The service uses " + std::to_string(server.handshake_threads()) +
                         " handshake threads. Write it as \"HandshakeThreads\"=dword:"
                         "<hexadecimal number>, or leave it out for one per core.")
                            .c_str(),
                        EVENTLOG_WARNING_TYPE);
    }
    if (const auto problem = context.sign_in_seconds_problem()) {
        WriteEventEntry(
            ("The \"SignInSeconds\" setting cannot be used as it is: " + *problem +
             ". Connections have " + std::to_string(ServiceContext::kDefaultSignInSeconds) +
             " seconds after their handshake to sign in. Write it as "
             "\"SignInSeconds\"=dword:<hexadecimal number>, or 0 for no bound.")
                .c_str(),
            EVENTLOG_WARNING_TYPE);
    }
    if (const auto problem = context.client_certificates_problem()) {
        WriteEventEntry(("The \"ClientCertificates\" setting cannot be used as it is: " + *problem +
                         ". The service requires client certificates. Write it as "
                         "\"ClientCertificates\"=dword:00000001 to require them, or "
                         "dword:00000000 (or leave it out) to ask for none.")
                            .c_str(),
                        EVENTLOG_WARNING_TYPE);
    }
    if (const auto problem = context.keep_days_problem()) {
        WriteEventEntry(keep_days_warning(*problem).c_str(), EVENTLOG_WARNING_TYPE);
    }
}

void Quorvane::run_worker(Quorvane* service) {
    service->serve();
}

void Quorvane::serve() {
    auto& context = ServiceContext::instance();
    const std::uint64_t descriptor_limit = raise_open_file_limit();
    const auto refuse_name = [this](const std::exception& error) {
        fail_start(ERROR_INVALID_NAME, "Service start failed: the instance name cannot be used: " +
                                           std::string(error.what()));
    };
    ledger_.event_store().set_event_source(name());
    try {
        context.initialise();
        if (!context.site_settings().in_site()) ledger_.open(context);
    } catch (const std::length_error& error) {
        refuse_name(error);
        return;
    } catch (const std::invalid_argument& error) {
        refuse_name(error);
        return;
    } catch (const std::exception& error) {
        fail_start(ERROR_OPEN_FAILED, "Service start failed: the data of instance " +
                                          instance_label() +
                                          " cannot be prepared: " + error.what());
        return;
    }

    if (context.site_settings().in_site() && !open_site()) return;

    DWORD failure = 0;
    std::string reason;
    bool ended_by_stop = true;
    {
        // Declared in this order so that the server goes before the ledger's attachment (replies
        // waiting for rows are dropped with it), and both before their I/O context.
        std::optional<asio::io_context> io_context;
        std::optional<LocalLedger::Attachment> attachment;
        std::optional<Server> server;
        std::unique_ptr<HealthEndpoint> health;
        const auto port = static_cast<unsigned short>(context.port());
        try {
            io_context.emplace();
            if (!site_) attachment.emplace(ledger_.attach(*io_context));
            server.emplace(
                *io_context, port, ledger(),
                [this](const std::string& what_happened, const std::exception& error) {
                    WriteEventEntry(network_failure_text(what_happened, error).c_str(),
                                    EVENTLOG_ERROR_TYPE);
                },
                ConnectionLimits{
                    .handshake_threads = context.handshake_threads(),
                    .handshake_queue = {},
                    .handshake_caller_share = {},
                    .sign_in_bound = std::chrono::seconds(context.sign_in_seconds()),
                });
        } catch (const std::exception& error) {
            const auto* system_error = dynamic_cast<const std::system_error*>(&error);
            failure = system_error != nullptr ? code_for_server_failure(system_error->code())
                                              : ERROR_INVALID_DATA;
            const std::string advice = start_failure_advice(failure, error.what(), port);
            reason = "Service start failed: the server cannot start on port " +
                     std::to_string(port) + ": " + error.what() + "." +
                     (advice.empty() ? "" : " " + advice);
        }
        if (failure == 0 && site_) {
            // A node that no longer trusts its lease closes its clients' connections, so that
            // they sign in on another node before this node's sessions are ended there.
            site_->attach(*io_context, [this, &running = *server] {
                const std::size_t closed = running.close_signed_in();
                WriteEventEntry(("The node cannot renew its lease in the site database while "
                                 "another node holds its own: it steps aside, takes no "
                                 "sign-ins, and closed its " +
                                 std::to_string(closed) +
                                 " signed-in client connection(s), which sign in again on "
                                 "another node.")
                                    .c_str(),
                                EVENTLOG_WARNING_TYPE);
            });
            const SiteSettings& site = context.site_settings();
            if (site.health_port != 0) {
                try {
                    health = std::make_unique<HealthEndpoint>(*io_context, site.health_address,
                                                              site.health_port,
                                                              [this] { return site_->health(); });
                } catch (const std::exception& error) {
                    WriteEventEntry(("The health endpoint cannot listen on " + site.health_address +
                                     ":" + std::to_string(site.health_port) + ": " + error.what() +
                                     ". A load balancer that asks it sees this node as down; "
                                     "free the port or change \"HealthPort\".")
                                        .c_str(),
                                    EVENTLOG_ERROR_TYPE);
                }
            }
        }
        if (failure == 0) {
            warn_of_unusable_settings(*server);
            // Not yet under the lock: OnParamChange looks at the endpoint only once server_
            // is published below. Started before the start entry, which says whether it runs.
            metrics_settings_ = context.read_metrics_settings();
            metrics_endpoint_ = start_metrics_endpoint(metrics_settings_, entry_writer(), ledger());
            WriteEventEntry(serving_text(*server, descriptor_limit).c_str(),
                            EVENTLOG_INFORMATION_TYPE);
            check_certificate_expiry(server->certificate());
            const PeriodicTask daily_expiry_check(
                *io_context, std::chrono::hours(24),
                [this, &running = *server] { check_certificate_expiry(running.certificate()); });
            // After a wave of connections has gone, its memory goes back to the system.
            HeapReturn heap_return;
            const PeriodicTask heap_return_check(
                *io_context, std::chrono::seconds(10), [&heap_return] {
                    if (heap_return.observe(ServiceMetrics::instance().open_connections())) {
                        platform::HeapCompact();
                    }
                });
            // Queued like every row: a reader's lock on Log.db delays it, not the start.
            ledger().log_event("", "", LogAction::Service_Started);
            bool run = false;
            {
                std::lock_guard lock(worker_mutex_);
                run = !stop_requested_;
                if (run) server_ = &*server;
                phase_ = Phase::listening;
                worker_changed_.notify_all();
            }
            if (run) {
                const unsigned served_port = server->port();
                StatusLine status_line(*io_context, [this, served_port] {
                    return status_text(ledger().client_count(),
                                       static_cast<std::int64_t>(ledger().rows_waiting()),
                                       served_port);
                });
                run_io_context(*io_context, *server);
            }
            std::lock_guard lock(worker_mutex_);
            server_ = nullptr;
            metrics_endpoint_.reset();
            ended_by_stop = stop_requested_;
        }
        health.reset();
        if (site_) site_->detach();
        // Leaving the scope destroys the server (its handshake threads finish the step they
        // compute), then the ledger's attachment (replies waiting for rows are dropped, and
        // the store no longer calls into it), then the I/O context: pending operations of open
        // connections are abandoned and their sessions released without a row.
    }
    if (failure != 0) {
        fail_start(failure, reason);
        return;
    }
    if (!ended_by_stop) {
        WriteEventEntry("The network service ended without a stop request; the service stops.",
                        EVENTLOG_ERROR_TYPE);
        PostServiceControl(SERVICE_CONTROL_STOP);
    }
    // The last touch of this object: OnStop may return, and the object go, once it is set.
    stopped_event_.set();
}

bool Quorvane::open_site() {
    auto& context = ServiceContext::instance();
    const SiteSettings& site = context.site_settings();
    for (const std::string& problem : site.problems) {
        WriteEventEntry(("A site setting cannot be used as written: " + problem + ".").c_str(),
                        EVENTLOG_WARNING_TYPE);
    }
    try {
        site_ = std::make_unique<SiteLedger>(
            SiteLedger::Settings{
                .conninfo = site.database,
                .node = site.node_name,
                .spool_file = context.data_folder() / "Spool.db",
                // A peer asks the address the node listens on; when it listens on every
                // address, the one the database sees the node come from.
                .health = {.host = site.health_address == SiteSettings::kDefaultHealthAddress ||
                                           site.health_address == "::"
                                       ? std::string()
                                       : site.health_address,
                           .port = site.health_port}},
            [this](const std::string& text, bool failed) {
                WriteEventEntry(text.c_str(),
                                failed ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE);
            });
        site_->open();
    } catch (const std::exception& error) {
        site_.reset();
        fail_start(ERROR_OPEN_FAILED, "Service start failed: node \"" + site.node_name +
                                          "\" of instance " + instance_label() +
                                          " cannot join its site: " + error.what() + ".");
        return false;
    }
    WriteEventEntry(("This instance is node \"" + site.node_name +
                     "\" of a site: who is signed in and the rows are kept in the site "
                     "database, with this node's rows spooled in " +
                     (context.data_folder() / "Spool.db").string() + " until they are sent.")
                        .c_str(),
                    EVENTLOG_INFORMATION_TYPE);
    return true;
}

void Quorvane::run_io_context(asio::io_context& io_context, Server& server) {
    // A handler that throws leaves run(); the context itself is intact and run() may simply be
    // called again, so one failed connection never ends the service for all the others.
    for (;;) {
        try {
            io_context.run();
            return;
        } catch (const std::exception& error) {
            // Sessions and the accept loop catch their own failures; this is the last resort.
            try {
                WriteEventEntry(network_failure_text("A network handler failed", error).c_str(),
                                EVENTLOG_ERROR_TYPE);
            } catch (...) {
                // Out of memory even for the entry: serving goes on all the same.
            }
        }
        // The failure may have left the accept loop unarmed (memory ran out even for the
        // pause before the next accept): arm it again, waiting a little while it cannot be.
        for (;;) {
            try {
                server.keep_accepting();
                break;
            } catch (...) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }
}

void Quorvane::fail_start(DWORD code, const std::string& reason) {
    WriteEventEntry(reason.c_str(), EVENTLOG_ERROR_TYPE);
    stopped_event_.set();
    // The last touch of this object: OnStart returns, and the object may go, once it sees this.
    std::lock_guard lock(worker_mutex_);
    phase_ = Phase::failed;
    start_failure_ = code;
    worker_changed_.notify_all();
}
