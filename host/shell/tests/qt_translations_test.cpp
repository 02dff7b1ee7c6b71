#include "shell/qt_translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kelvra {
namespace {

QString fileDialogText(const char* source) { return QCoreApplication::translate("QFileDialog", source); }

class QtTranslationsTest : public ::testing::Test {
protected:
    int argc_ = 1;
    char name_[16] = "translations";
    char* argv_[2] = {name_, nullptr};
    QCoreApplication app_{argc_, argv_};
};

TEST_F(QtTranslationsTest, QtsOwnDialogTextsComeInRussian) {
    const QtTranslations texts(QString{});
    EXPECT_EQ(texts.loaded(), 2U); // qtbase and qtwebengine
    EXPECT_EQ(fileDialogText("Look in:"), QStringLiteral("Перейти к:"));
}

TEST_F(QtTranslationsTest, TheProgramsOwnFolderComesFirst) {
    // A bundle that carries its own catalogue under the base name: here the web engine's, which has
    // no file-dialog texts, so the system's qtbase catalogue must not be the one in use.
    QTemporaryDir bundle;
    ASSERT_TRUE(bundle.isValid());
    ASSERT_TRUE(QDir(bundle.path()).mkdir(QStringLiteral("translations")));
    const QString system = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    ASSERT_TRUE(QFile::copy(system + QStringLiteral("/qtwebengine_ru.qm"),
                            bundle.path() + QStringLiteral("/translations/qtbase_ru.qm")));
    const QtTranslations texts(bundle.path());
    EXPECT_EQ(texts.loaded(), 2U);
    EXPECT_EQ(fileDialogText("Look in:"), QStringLiteral("Look in:"));
    EXPECT_EQ(qtTranslationFolders(bundle.path()),
              (QStringList{bundle.path() + QStringLiteral("/translations"), system}));
}

} // namespace
} // namespace kelvra
