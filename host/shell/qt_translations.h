// Qt's own texts (file dialogs, standard buttons, the web engine's context menus) in the interface's
// language, Russian. Catalogues are looked for in a "translations" folder beside the program first
// (a self-contained bundle carries its own), then where the system's Qt keeps them.
#pragma once

#include <QString>
#include <QStringList>
#include <QTranslator>

#include <memory>
#include <vector>

namespace kelvra {

// The folders searched, in order: <program folder>/translations, then Qt's translations path.
QStringList qtTranslationFolders(const QString& programFolder);

class QtTranslations {
public:
    // Loads every catalogue found (qtbase_ru, qtwebengine_ru…) and installs it into the application,
    // which must exist; catalogues that are missing are skipped.
    explicit QtTranslations(const QString& programFolder);
    ~QtTranslations();
    QtTranslations(const QtTranslations&) = delete;
    QtTranslations& operator=(const QtTranslations&) = delete;

    // How many catalogues were installed.
    std::size_t loaded() const { return translators_.size(); }

private:
    std::vector<std::unique_ptr<QTranslator>> translators_;
};

} // namespace kelvra
