#pragma once
// "quorvane -check NAME": loads the credentials exactly as the service of instance NAME
// would at start or reload, without serving, so that an administrator (or the unit's
// ExecReload=, before it signals the service) learns whether they can be used.

// Prints on standard output that the credentials can be used, naming the server
// certificate, its end and, when it ends within 30 days or has ended, that warning too; or
// prints on standard error why they cannot (the same cause texts as the service's entries).
// An instance name the service would refuse, or an instance without its registry key (so
// without the settings that decide which files belong to its credentials), is refused before
// any file is read, with the reason on standard error. Returns whether they can be used. The
// instance name must have been set in the ServiceContext.
bool check_credentials();
