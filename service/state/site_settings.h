#pragma once
// The settings that put an instance in a site of several nodes, read from the instance's
// registry key:
//
//   "SiteDatabase" (REG_SZ)  a libpq connection string naming the site's PostgreSQL database,
//                            e.g. "host=pg1,pg2 target_session_attrs=read-write dbname=quorvane
//                            user=quorvane". Missing or empty: the instance stands alone with
//                            its own Log.db, exactly as without these settings. A password
//                            belongs in a password file (~/.pgpass or PGPASSFILE), never here.
//   "NodeName"     (REG_SZ)  the node's name in the site; default: the machine's host name.
//                            Two nodes on one machine need names of their own.
//   "HealthPort"   (REG_DWORD) the port of the health endpoint a load balancer asks
//                            ("GET /health": 200 while the node holds its lease and serves,
//                            503 otherwise); 0 or missing: none.
//   "HealthAddress" (REG_SZ) the address it listens on; default 0.0.0.0.

#include <cstdint>
#include <string>
#include <vector>

struct SiteSettings {
    static constexpr const char* kDefaultHealthAddress = "0.0.0.0";

    std::string database;  // empty: no site, the instance stands alone
    std::string node_name;
    std::uint16_t health_port = 0;
    std::string health_address = kDefaultHealthAddress;
    // What cannot be used as written, each with what is done instead.
    std::vector<std::string> problems;

    bool in_site() const { return !database.empty(); }
};

// Reads the settings under `key_path`. Throws what the registry reads throw.
SiteSettings read_site_settings(const std::string& key_path);
