#include "reporttool/core/report_source.h"

#include "reporttool/core/log_database.h"
#include "reporttool/core/site_connection_string.h"
#include "reporttool/core/site_log_source.h"
#include "reporttool/core/sqlite_log_source.h"

namespace pellory {

std::unique_ptr<LogSource> ReportSource::open() const {
    if (kind == SourceKind::kSite) return std::make_unique<SiteLogSource>(text);
    return std::make_unique<SqliteLogSource>(OpenLogReadOnly(text));
}

std::string ReportSource::name() const {
    if (kind == SourceKind::kSite) return "the site database " + WithoutPassword(text);
    return text;
}

}  // namespace pellory
