#pragma once
// Makes the site's tables when they are missing, as the node's start does: the statements of
// site_schema.sql, built into the program, run one by one; each makes only what is missing.
// When every table is there already, nothing runs, so a role that may only use them (the
// least-privileged role the file grants) starts as well.

#include "service/site/pg_connection.h"

// Throws SiteDatabaseError; when the role lacks a right, its message names the statement that
// needed it and says how to load the schema as the database's owner.
void ensure_site_schema(PgConnection& site);
