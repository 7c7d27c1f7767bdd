#include "reporttool/dialog/run_dialog.h"

#include <cstdio>
#include <cstdlib>

#include "reporttool/dialog/pellory_app.h"

namespace pellory {

namespace {

bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Whether Qt has somewhere to show a window: an X or Wayland display, or a platform chosen
// by name (offscreen, say). Without one Qt aborts the program with a text about reinstalling.
bool DisplayAvailable() {
    return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM");
}

}  // namespace

int run_dialog(int& argc, char** argv) {
    if (!DisplayAvailable()) {
        std::fputs(
            "pellory: there is no display to open the report dialog on (DISPLAY and "
            "WAYLAND_DISPLAY are not set); write the report from the command line instead, "
            "see pellory --help\n",
            stderr);
        return 2;
    }
    CPelloryApp app(argc, argv);
    app.InitInstance();
    return 0;
}

}  // namespace pellory
