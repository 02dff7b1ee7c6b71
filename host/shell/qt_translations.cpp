/*
 * Finds one translator per catalogue, trying the folders in order, and keeps those installed for
 * as long as the object lives.
 */
#include "shell/qt_translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>

namespace kelvra {
namespace {

constexpr const char* kLanguage = "ru";
// qtbase: dialogs and buttons; qtwebengine: the page's context menu and its own dialogs.
constexpr const char* kCatalogues[] = {"qtbase", "qtwebengine"};

} // namespace

QStringList qtTranslationFolders(const QString& programFolder) {
    QStringList folders;
    if (!programFolder.isEmpty()) folders << QDir(programFolder).filePath(QStringLiteral("translations"));
    folders << QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    return folders;
}

QtTranslations::QtTranslations(const QString& programFolder) {
    const QStringList folders = qtTranslationFolders(programFolder);
    for (const char* catalogue : kCatalogues) {
        const QString name = QStringLiteral("%1_%2").arg(QLatin1String(catalogue), QLatin1String(kLanguage));
        // The first folder whose file loads wins: qtbase_ru beside the program hides the system's
        // copy. The break also follows a refused installation, so no later folder is tried then.
        for (const QString& folder : folders) {
            auto translator = std::make_unique<QTranslator>();
            if (!translator->load(name, folder)) continue;
            if (QCoreApplication::installTranslator(translator.get())) translators_.push_back(std::move(translator));
            break;
        }
    }
}

QtTranslations::~QtTranslations() {
    // The application keeps plain pointers to the translators, so they are taken out before the
    // vector frees them.
    for (const auto& t : translators_) QCoreApplication::removeTranslator(t.get());
}

} // namespace kelvra
