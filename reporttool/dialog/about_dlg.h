#pragma once
// The About box: the program icon, "Pellory Version 1.0.0.1", a second line and OK. Built
// from dialogs/about_dialog.ui (object names iconLabel, versionLabel, noteLabel, okButton).
// GUI thread only.

#include <QDialog>

namespace pellory {

class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace pellory
