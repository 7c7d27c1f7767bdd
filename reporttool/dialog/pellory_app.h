#pragma once
// The application object of Pellory's dialog program. It owns the QApplication, which needs
// the command line, so it lives on run_dialog's stack rather than as a global. Main thread.

#include <QApplication>

namespace pellory {

class CPelloryApp {
public:
    CPelloryApp(int& argc, char** argv);

    // Maps the satellite resources (silently skipped when missing or broken), runs the main
    // dialog modally and returns false: the program ends when the dialog closes.
    bool InitInstance();

private:
    QApplication app_;
};

}  // namespace pellory
