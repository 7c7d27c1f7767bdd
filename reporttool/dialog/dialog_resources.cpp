#include "reporttool/dialog/dialog_resources.h"

#include <QFile>
#include <QFontMetrics>
#include <QResource>
#include <QUiLoader>

// Q_INIT_RESOURCE must be used outside any namespace.
static void InitPelloryResources() {
    Q_INIT_RESOURCE(pellory);
}

namespace pellory {
namespace {

constexpr char kSatelliteRoot[] = "/satellite";

QString& RegisteredSatellite() {
    static QString file;  // the rcc file mapped under kSatelliteRoot, empty when none
    return file;
}

QString SatellitePath(const QString& name) {
    return QStringLiteral(":%1/pellory/%2").arg(QLatin1String(kSatelliteRoot), name);
}

QString BuiltInPath(const QString& name) {
    return QStringLiteral(":/pellory/") + name;
}

// The dialog base units of `font` in pixels: the average width of the Latin letters and the
// character height. A dialog unit is a quarter of the first across and an eighth of the
// second down, so a layout keeps its proportions to the text whatever the font.
struct BaseUnits {
    int x;
    int y;
};

BaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(letters / 26 + 1) / 2, metrics.height()};
}

int Scale(int units, int base, int divisor) {
    return (units * base + divisor / 2) / divisor;
}

QRect ToPixels(const QRect& units, BaseUnits base) {
    return QRect(Scale(units.x(), base.x, 4), Scale(units.y(), base.y, 8),
                 Scale(units.width(), base.x, 4), Scale(units.height(), base.y, 8));
}

QWidget* LoadForm(const QString& path, QWidget* parent, const QStringList& required) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return nullptr;
    QUiLoader loader;
    QWidget* form = loader.load(&file, parent);
    if (form == nullptr) return nullptr;
    for (const QString& name : required) {
        if (form->findChild<QWidget*>(name) == nullptr) {
            delete form;
            return nullptr;
        }
    }
    return form;
}

}  // namespace

void EnsureBuiltInResources() {
    static const bool initialised = (InitPelloryResources(), true);
    (void)initialised;
}

bool RegisterSatelliteResources(const std::filesystem::path& program_folder) {
    EnsureBuiltInResources();
    UnregisterSatelliteResources();
    const QString file =
        QString::fromStdString((program_folder / "data" / "en_US.resources").string());
    if (!QFile::exists(file)) return false;
    if (!QResource::registerResource(file, QLatin1String(kSatelliteRoot))) return false;
    RegisteredSatellite() = file;
    return true;
}

void UnregisterSatelliteResources() {
    QString& file = RegisteredSatellite();
    if (file.isEmpty()) return;
    QResource::unregisterResource(file, QLatin1String(kSatelliteRoot));
    file.clear();
}

QString ResourcePath(const QString& name) {
    EnsureBuiltInResources();
    const QString satellite = SatellitePath(name);
    return QFile::exists(satellite) ? satellite : BuiltInPath(name);
}

QWidget* LoadDialogForm(const QString& name, QWidget* parent, const QStringList& required) {
    EnsureBuiltInResources();
    QWidget* form = nullptr;
    if (QFile::exists(SatellitePath(name))) form = LoadForm(SatellitePath(name), parent, required);
    if (form == nullptr) form = LoadForm(BuiltInPath(name), parent, required);
    if (form == nullptr) return nullptr;

    const BaseUnits base = BaseUnitsOf(parent != nullptr ? parent->font() : form->font());
    const auto controls = form->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* control : controls) control->setGeometry(ToPixels(control->geometry(), base));
    const QRect own = ToPixels(QRect(QPoint(0, 0), form->size()), base);
    form->setGeometry(own);
    return form;
}

QString LoadResourceString(const QString& name) {
    QFile file(ResourcePath(name));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).trimmed();
}

QImage LoadBanner() {
    return QImage(ResourcePath(QStringLiteral("images/banner.png")));
}

QIcon ProgramIcon() {
    QIcon icon;
    for (int size : {128, 48, 32, 16}) {
        icon.addFile(ResourcePath(QStringLiteral("images/icon_%1.png").arg(size)),
                     QSize(size, size));
    }
    return icon;
}

}  // namespace pellory
