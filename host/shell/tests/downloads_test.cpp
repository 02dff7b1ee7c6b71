/*
 * Runs names a page might propose through proposedSavePath with one fixed Cyrillic folder and
 * compares the whole resulting path, so both the kept file name and the folder it lands in are
 * checked.
 */
#include "shell/downloads.h"

#include <gtest/gtest.h>

namespace kelvra {
namespace {

struct ProposedCase {
    const char* name;
    const char* expected;
};

class ProposedSavePath : public ::testing::TestWithParam<ProposedCase> {};

// The page names the file; only its last component is kept, inside the download folder.
TEST_P(ProposedSavePath, StaysInTheDownloadFolder) {
    EXPECT_EQ(proposedSavePath(QStringLiteral("/home/u/Загрузки"), QString::fromUtf8(GetParam().name)),
              QString::fromUtf8(GetParam().expected));
}

// Directory parts are cut, so "../../etc/passwd" keeps only "passwd", and blanks around a name are
// trimmed. ".." and "dir/" leave no usable last component and become "download".
INSTANTIATE_TEST_SUITE_P(Names, ProposedSavePath,
                         ::testing::Values(ProposedCase{"image-1a2b3c4d.png", "/home/u/Загрузки/image-1a2b3c4d.png"},
                                           ProposedCase{"../../etc/passwd", "/home/u/Загрузки/passwd"},
                                           ProposedCase{"/tmp/x.gif", "/home/u/Загрузки/x.gif"},
                                           ProposedCase{"  снимок.jpg ", "/home/u/Загрузки/снимок.jpg"},
                                           ProposedCase{"", "/home/u/Загрузки/download"},
                                           ProposedCase{"..", "/home/u/Загрузки/download"},
                                           ProposedCase{"dir/", "/home/u/Загрузки/download"}));

} // namespace
} // namespace kelvra
