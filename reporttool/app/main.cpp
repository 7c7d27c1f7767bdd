// The pellory program: with arguments it writes a report from the command line, without them
// it opens the report dialog.

#include "reporttool/cli/command_line.h"

#ifdef PELLORY_HAS_DIALOG
#include "reporttool/dialog/run_dialog.h"
#endif

int main(int argc, char** argv) {
    if (argc > 1) return pellory::run_command_line(argc, argv);
#ifdef PELLORY_HAS_DIALOG
    return pellory::run_dialog(argc, argv);
#else
    // This build has no dialog: say how to use the command line instead.
    pellory::print_command_line_help();
    return 2;
#endif
}
