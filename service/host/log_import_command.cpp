#include "service/host/log_import_command.h"

#include <cstdio>
#include <exception>
#include <string>

#include "service/site/log_import.h"
#include "service/state/service_context.h"

int import_log_command(const char* instance_name) {
    auto& context = ServiceContext::instance();
    context.set_instance_name(instance_name);
    try {
        if (const auto refused = context.instance_name_refusal()) {
            std::fprintf(stderr, "quorvane: nothing was imported: %s.\n", refused->c_str());
            return 1;
        }
        context.initialise();
        const SiteSettings& site = context.site_settings();
        if (!site.in_site()) {
            std::fprintf(stderr,
                         "quorvane: nothing was imported: instance \"%s\" has no \"SiteDatabase\" "
                         "setting. Set it (see \"Several nodes\" in the administration guide) and "
                         "run the import again.\n",
                         instance_name);
            return 1;
        }
        const auto log_db = context.database_path();
        PgConnection connection(site.database, "quorvane " + site.node_name + " import");
        const LogImportResult result = import_log(log_db, connection, site.node_name);
        std::printf(
            "Imported %lld new row(s) of %s into the site database as node \"%s\"; "
            "%lld row(s) were there already.\n",
            static_cast<long long>(result.added), log_db.string().c_str(), site.node_name.c_str(),
            static_cast<long long>(result.already_there));
        if (!result.left_out.empty()) {
            std::printf("%zu row(s) were left out, as the site table cannot hold them:\n",
                        result.left_out.size());
            for (const std::string& line : result.left_out) std::printf("  %s\n", line.c_str());
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr,
                     "quorvane: the import stopped: %s. Rows already added stay; run the import "
                     "again once the cause is mended, and it goes on from there.\n",
                     error.what());
        return 1;
    }
}
