#pragma once
// Pellory's resources: the dialogs (.ui), the About entry's text, the banner and the icon.
//
// The built-in ones are compiled into the program under ":/pellory/". A satellite file
// <program folder>/data/en_US.resources (a binary resource file made with rcc, its files under
// the same "/pellory/" prefix) is mapped under ":/satellite/" and wins for every name it
// carries; a name it lacks, or a dialog of it that does not load, comes from the built-in set.
//
// Call from the GUI thread, after QApplication exists.

#include <QIcon>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <filesystem>

namespace pellory {

// Makes the built-in resources available; safe to call more than once.
void EnsureBuiltInResources();

// Maps <program_folder>/data/en_US.resources so that its files take precedence. Returns true
// when it was loaded; a missing or broken file is silent and leaves the built-in set alone.
// A satellite registered earlier is dropped first.
bool RegisterSatelliteResources(const std::filesystem::path& program_folder);

// Drops the satellite registered by RegisterSatelliteResources, if any.
void UnregisterSatelliteResources();

// The resource path of `name` (such as "images/banner.png"): the satellite's when it has one,
// else the built-in one.
QString ResourcePath(const QString& name);

// Loads the dialog form `name` (such as "dialogs/main_dialog.ui") as a child of `parent`. The
// geometry in the file is in dialog units; it is turned into pixels with the parent's font,
// and the form is resized to its own size in pixels. A form that lacks a child named in
// `required` does not count as loaded. Returns nullptr when neither the satellite's nor the
// built-in form loads. The form is owned by `parent`.
QWidget* LoadDialogForm(const QString& name, QWidget* parent, const QStringList& required);

// The text of a string resource (UTF-8 file), empty when missing.
QString LoadResourceString(const QString& name);

// The banner picture at its own pixel size (null when missing) and the program icon with all
// its sizes.
QImage LoadBanner();
QIcon ProgramIcon();

}  // namespace pellory
