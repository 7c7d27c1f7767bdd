#include "reporttool/dialog/run_dialog.h"

#include "reporttool/dialog/pellory_app.h"

namespace pellory {

int run_dialog(int& argc, char** argv) {
    CPelloryApp app(argc, argv);
    app.InitInstance();
    return 0;
}

}  // namespace pellory
