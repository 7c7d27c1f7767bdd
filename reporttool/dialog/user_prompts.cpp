#include "reporttool/dialog/user_prompts.h"

#include <QFileDialog>

namespace pellory {
namespace {

std::optional<QString> RunFileDialog(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

}  // namespace

std::optional<QString> QtUserPrompts::AskOpenFile(QWidget* parent, const QString& filter,
                                                  const QString& default_suffix,
                                                  const QString& initial_folder) {
    QFileDialog dialog(parent, QStringLiteral("Open"), initial_folder, filter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(default_suffix);
    return RunFileDialog(dialog);
}

std::optional<QString> QtUserPrompts::AskSaveFile(QWidget* parent, const QString& filter,
                                                  const QString& default_suffix) {
    QFileDialog dialog(parent, QStringLiteral("Save As"), QString(), filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(default_suffix);
    return RunFileDialog(dialog);  // QFileDialog confirms before replacing an existing file
}

void QtUserPrompts::ShowMessage(QWidget* parent, const QString& text, QMessageBox::Icon icon) {
    QMessageBox box(icon, QLatin1String(kMessageCaption), text, QMessageBox::Ok, parent);
    box.exec();
}

}  // namespace pellory
