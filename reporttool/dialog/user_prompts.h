#pragma once
// The questions Pellory's dialog asks the user in modal boxes of their own: which file to
// open or save to, and messages. The dialog asks through this interface so that tests can
// answer in place of a person; QtUserPrompts is what the program uses.
//
// Called on the GUI thread; `parent` is the dialog that asks (it may still be hidden).

#include <QMessageBox>
#include <QString>
#include <QWidget>
#include <optional>

namespace pellory {

class UserPrompts {
public:
    virtual ~UserPrompts() = default;

    // An open-file box for one file: `filter` in QFileDialog's form ("SQLite (*.db)"),
    // `default_suffix` added to a name typed without one, starting in `initial_folder`. A name
    // that does not exist may be chosen. Returns the full path, nullopt when cancelled.
    virtual std::optional<QString> AskOpenFile(QWidget* parent, const QString& filter,
                                               const QString& default_suffix,
                                               const QString& initial_folder) = 0;
    // A save-file box that asks before an existing file is replaced. Returns the full path,
    // nullopt when cancelled (also when the replacement is not confirmed).
    virtual std::optional<QString> AskSaveFile(QWidget* parent, const QString& filter,
                                               const QString& default_suffix) = 0;
    // A message box captioned "Pellory" with `icon` and an OK button; returns when it closes.
    virtual void ShowMessage(QWidget* parent, const QString& text, QMessageBox::Icon icon) = 0;
};

// The real boxes: QFileDialog and QMessageBox.
class QtUserPrompts : public UserPrompts {
public:
    std::optional<QString> AskOpenFile(QWidget* parent, const QString& filter,
                                       const QString& default_suffix,
                                       const QString& initial_folder) override;
    std::optional<QString> AskSaveFile(QWidget* parent, const QString& filter,
                                       const QString& default_suffix) override;
    void ShowMessage(QWidget* parent, const QString& text, QMessageBox::Icon icon) override;
};

// The caption of every message box of the program.
inline const char kMessageCaption[] = "Pellory";

}  // namespace pellory
