#pragma once
// "quorvane -import-log NAME": copies instance NAME's Log.db into the site database its
// "SiteDatabase" setting names, under its node name (service/site/log_import.h), and says on
// standard output what it did. Returns the program's exit status: 0 when every row is in the
// site (added now or before; rows left out are listed), 1 when the import could not run or
// stopped (the message says why and what to do; running it again goes on where it stopped).

int import_log_command(const char* instance_name);
