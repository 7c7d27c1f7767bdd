#include "reporttool/dialog/pellory_app.h"

#include "platform/system_paths.h"
#include "reporttool/dialog/dialog_resources.h"
#include "reporttool/dialog/pellory_dlg.h"

namespace pellory {

CPelloryApp::CPelloryApp(int& argc, char** argv) : app_(argc, argv) {
    QApplication::setApplicationName(QStringLiteral("Pellory"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.0.1"));
}

bool CPelloryApp::InitInstance() {
    EnsureBuiltInResources();
    RegisterSatelliteResources(platform::module_path().parent_path());
    QApplication::setWindowIcon(ProgramIcon());

    CPelloryDlg dialog;
    dialog.DoModal();  // the result is of no further use
    return false;
}

}  // namespace pellory
