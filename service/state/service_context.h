#pragma once
// The one object per service process that holds what every part of the service reads: the
// instance name, the settings read from the registry file, and where the instance keeps its
// data (the data folder and Log.db in it). Who is signed in and the rows of LOG are the
// ledger's (service/store/client_ledger.h), which the host makes and hands on; nothing here
// changes while clients are served.
//
// Locking: one non-recursive mutex guards reads of the port through port(). It is taken and
// released inside that call; no other operation takes it.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "service/state/metrics_settings.h"
#include "service/state/port_setting.h"
#include "service/state/registry_settings.h"
#include "service/state/site_settings.h"

class ServiceContext {
public:
    // The context of this process, constructed on first use from any thread (thread-safe
    // one-time initialisation) with an empty name, port 0 and no clients.
    static ServiceContext& instance();

    // Stores the instance name (UTF-8). No lock: called once by the command line before any
    // service thread exists.
    void set_instance_name(const std::string& name);
    // A copy of the instance name. No lock: the name does not change once threads exist.
    std::string instance_name() const;

    // Reads "Port", "HandshakeThreads", "KeepDays" and "ClientCertificates" from the registry
    // file. Called once per service start on the worker thread, before the host makes Log.db
    // ready (LocalLedger::ensure_log_table at database_path()). Throws std::length_error when
    // the instance name is beyond the limit of the registry key path (the message names the
    // limit and the value).
    void initialise();
    // The port read by initialise() (0 before, and 0 for the system to choose one), read
    // under the mutex.
    std::uint32_t port();
    // The "Port" setting that initialise() read, with its note for the administrator (see
    // port_setting.h). Worker thread, after initialise().
    const PortSetting& port_setting() const;
    // "Port" as it is now in the registry file, for a reload to compare with the port served.
    // Any thread once the instance name is set. Throws std::length_error as
    // registry_key_path() does.
    PortSetting read_port_setting() const;

    // The most handshake threads a setting may ask for.
    static constexpr std::uint32_t kMostHandshakeThreads = 256;
    // "HandshakeThreads" read by initialise(): how many threads do the TLS handshakes'
    // private-key work (0, the default: one per core), at most kMostHandshakeThreads. Worker
    // thread, after initialise().
    std::uint32_t handshake_threads() const;
    // What is wrong with "HandshakeThreads" (not a REG_DWORD, or above the most allowed,
    // which is then used instead); nothing otherwise. Worker thread, after initialise().
    std::optional<std::string> handshake_threads_problem() const;

    // Reads "KeepDays" from the registry file as it is now, for initialise() and for a reload
    // (which hands the value to the event log store): for how many days Log.db keeps its rows
    // (0: every row; see service/store/event_store.h), and what is wrong with the value when
    // it exists but is no REG_DWORD (the value is then 0). Any thread once the instance name
    // is set. Throws std::length_error as registry_key_path() does.
    DwordSetting read_keep_days() const;
    // "KeepDays" read by initialise() (0 before, and when the value is unusable). Worker
    // thread, after initialise().
    std::uint32_t keep_days() const;
    // What is wrong with the "KeepDays" value that initialise() found; nothing otherwise.
    // Worker thread, after initialise().
    std::optional<std::string> keep_days_problem() const;
    // "MetricsPort" and "MetricsAddress" as they are now in the registry file (see
    // metrics_settings.h); read anew at each call, so that a reload may compare them with the
    // running endpoint's. Any thread. Throws what registry_key_path() throws.
    MetricsSettings read_metrics_settings() const;

    // "SignInSeconds" read by initialise(): how many seconds a connection has after its TLS
    // handshake to sign in before it is closed (0: no bound); kDefaultSignInSeconds when the
    // value is missing or no REG_DWORD. Worker thread, after initialise().
    static constexpr std::uint32_t kDefaultSignInSeconds = 30;
    std::uint32_t sign_in_seconds() const;
    // What is wrong with "SignInSeconds" (not a REG_DWORD); nothing otherwise. Worker thread,
    // after initialise().
    std::optional<std::string> sign_in_seconds_problem() const;

    // "ClientCertificates" read by initialise(): whether every client must present a
    // certificate of the workstation CA and sign in under a name it carries. Absent or 0: no;
    // 1: yes. Any other value (another number, not a REG_DWORD) also gives yes, so that a
    // setting that was meant to protect the service never leaves it open; the problem then
    // says why. Worker thread, after initialise().
    bool client_certificates_required() const;
    // What is wrong with "ClientCertificates" (not a REG_DWORD, or a number other than 0 and
    // 1); nothing otherwise. Worker thread, after initialise().
    std::optional<std::string> client_certificates_problem() const;

    // Reads "ClientCertificates" under `key_path` (initialise() does so with the rest) for
    // client_certificates_required() and client_certificates_problem(); alone, for
    // `quorvane -check`, which checks the credentials without preparing Log.db. Called before
    // any service thread reads the setting.
    void read_client_certificates_setting(const std::string& key_path);

    // Why the instance name cannot be used, in the words initialise() would throw: beyond the
    // limit of the registry key path or of the data folder (its path included), or a name
    // that cannot name a folder of its own (instance_name.h). Nothing when it can be used.
    // Creates nothing. Any thread once the name is set.
    std::optional<std::string> instance_name_refusal() const;

    // The longest instance name, in bytes of UTF-8: the registry key path holds no more.
    static constexpr std::size_t kMostInstanceNameBytes = 34;

    // "Software\<instance name>\" in UTF-8. Throws std::length_error beyond 44 bytes
    // (an instance name over kMostInstanceNameBytes).
    std::string registry_key_path() const;
    // <Public Documents>/<instance name>, created (one level) when missing. Throws
    // std::length_error for an instance name over 99 bytes, std::invalid_argument for one
    // that cannot name a folder of its own (before anything is made),
    // std::filesystem::filesystem_error ("create_directory") when the folder cannot be made.
    std::filesystem::path data_folder() const;
    // data_folder()/Log.db. Throws std::length_error when the data folder path is over 259
    // bytes, and whatever data_folder() throws.
    std::filesystem::path database_path() const;

    // "SiteDatabase", "NodeName", "HealthPort" and "HealthAddress" read by initialise() (see
    // site_settings.h): whether the instance is a node of a site. Worker thread, after
    // initialise().
    const SiteSettings& site_settings() const { return site_settings_; }
    // Tests only: forget the port and the settings read, keep the name.
    void reset_for_tests();

private:
    ServiceContext() = default;

    // <Public Documents>/<instance name> without creating the instance's folder (Public
    // Documents itself is made with its parents when `create_parents`). Throws what
    // data_folder() throws.
    std::filesystem::path data_folder_path(bool create_parents = true) const;
    // Throws std::length_error when `folder` is longer than a data folder path may be.
    static void check_data_folder_path_length(const std::filesystem::path& folder);

    std::mutex mutex_;
    std::string instance_name_;
    SiteSettings site_settings_;
    std::uint32_t port_ = 0;
    PortSetting port_setting_;                                // written by initialise() only
    std::uint32_t handshake_threads_ = 0;                     // written by initialise() only
    std::optional<std::string> handshake_threads_problem_;    // written by initialise() only
    std::uint32_t keep_days_ = 0;                             // written by initialise() only
    std::optional<std::string> keep_days_problem_;            // written by initialise() only
    std::uint32_t sign_in_seconds_ = kDefaultSignInSeconds;   // written by initialise() only
    std::optional<std::string> sign_in_seconds_problem_;      // written by initialise() only
    bool client_certificates_required_ = false;               // written by initialise() only
    std::optional<std::string> client_certificates_problem_;  // written by initialise() only
};
