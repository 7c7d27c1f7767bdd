#include "reporttool/dialog/about_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "reporttool/dialog/dialog_resources.h"

namespace pellory {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    QWidget* form = LoadDialogForm(QStringLiteral("dialogs/about_dialog.ui"), this,
                                   {QStringLiteral("iconLabel"), QStringLiteral("okButton")});
    if (form == nullptr) return;
    form->move(0, 0);
    setWindowTitle(form->windowTitle());
    setFixedSize(form->size());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

    auto* icon = form->findChild<QLabel*>(QStringLiteral("iconLabel"));
    const int side = qMin(icon->width(), icon->height());
    icon->setPixmap(ProgramIcon().pixmap(side, side));
    auto* ok = form->findChild<QPushButton*>(QStringLiteral("okButton"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace pellory
