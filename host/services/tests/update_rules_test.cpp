// Version precedence, manifest reading and minisign verification (signatures made by minisign).
#include "services/minisign.h"
#include "services/semver.h"
#include "services/update_manifest.h"
#include "minisign_fixture.h"

#include <gtest/gtest.h>

namespace kelvra {
namespace {

// Tests the rules an update has to pass: version order, reading the manifest and checking a
// minisign signature. Versions and manifests are covered mainly by tables of inputs with the
// expected verdict. Signatures are made at run time by the minisign program through a key fixture,
// then parsed and checked against a file or against bytes in memory. The tampering tests start
// from a valid signature and change one input each, so a refusal points to that change.
struct OrderCase {
    const char* lower;
    const char* higher;
    friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.lower << " < " << c.higher; }
};

class SemVerOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(SemVerOrder, LowerRanksBelowHigher) {
    const auto a = SemVer::parse(GetParam().lower);
    const auto b = SemVer::parse(GetParam().higher);
    // Both texts must parse before they are dereferenced, so a typing error in the table fails
    // here and not as undefined behaviour.
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a < *b);
    EXPECT_TRUE(*b > *a);
    EXPECT_FALSE(*b < *a);
}

// Numeric fields compare as numbers: 0.1.10 ranks above 0.1.8 and beta.11 above beta.2, where a
// text comparison would turn both around. A pre-release ranks below its release, a shorter list of
// identifiers below a longer one with the same start (alpha, alpha.1), and a numeric identifier
// below a word (alpha.1, alpha.beta).
INSTANTIATE_TEST_SUITE_P(Table, SemVerOrder,
                         ::testing::Values(OrderCase{"0.1.8", "0.1.9"}, OrderCase{"0.1.8", "0.1.10"},
                                           OrderCase{"0.1.8", "0.2.0"}, OrderCase{"0.9.9", "1.0.0"},
                                           OrderCase{"0.1.9-rc.1", "0.1.9"}, OrderCase{"0.1.9-alpha", "0.1.9-alpha.1"},
                                           OrderCase{"0.1.9-alpha.1", "0.1.9-alpha.beta"},
                                           OrderCase{"0.1.9-beta.2", "0.1.9-beta.11"},
                                           OrderCase{"0.1.9-beta.11", "0.1.9-rc.1"}, OrderCase{"0.1.8", "0.1.9-rc.1"}));

TEST(SemVer, BuildMetadataDoesNotRank) {
    // Equal rank means that a build differing only in the part after the plus sign is neither
    // newer nor older.
    EXPECT_EQ(compare(*SemVer::parse("0.1.8+linux"), *SemVer::parse("0.1.8")), std::strong_ordering::equal);
}

class SemVerInvalid : public ::testing::TestWithParam<const char*> {};
TEST_P(SemVerInvalid, IsRefused) { EXPECT_FALSE(SemVer::parse(GetParam())); }
// All three numbers are required, without leading zeros or surrounding spaces, and identifiers may
// not be empty. The last entry is about 10^20, beyond the largest unsigned 64-bit value of about
// 1.8 * 10^19, so it must be refused and not wrap around.
INSTANTIATE_TEST_SUITE_P(Table, SemVerInvalid,
                         ::testing::Values("", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+",
                                           "1.2.3-a..b", " 1.2.3", "1.2.-3", "99999999999999999999.0.0"));

// Another platform is listed first, so a reader that just took the first entry would return the
// wrong URL.
const char* kManifest = R"({
  "version": "0.2.0", "notes": "Исправления", "pub_date": "2025-01-01T00:00:00Z",
  "platforms": {
    "windows-x86_64": {"url": "https://u.example/win.exe", "signature": "c2ln"},
    "linux-x86_64": {"url": "https://u.example/kelvra-zav", "signature": "c2ln"}
  }})";

TEST(Manifest, PicksThisPlatformsPackage) {
    const auto offer = parseManifest(kManifest, {"linux-x86_64", false});
    EXPECT_EQ(offer.version.toString(), "0.2.0");
    EXPECT_EQ(offer.url, "https://u.example/kelvra-zav");
    EXPECT_EQ(offer.notes, "Исправления");
    EXPECT_EQ(offer.pubDate, "2025-01-01T00:00:00Z");
}

struct ManifestCase {
    // Also becomes the test's name suffix, which allows only letters, digits and underscores.
    const char* name;
    const char* json;
    // Lets a plain http package URL through; other schemes such as file stay refused.
    bool allowHttp;
    bool ok;
    friend void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.name; }
};

class ManifestRulesTable : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestRulesTable, AcceptsOrRefuses) {
    const auto& c = GetParam();
    if (c.ok) {
        EXPECT_NO_THROW(parseManifest(c.json, {"linux-x86_64", c.allowHttp}));
    } else {
        EXPECT_THROW(parseManifest(c.json, {"linux-x86_64", c.allowHttp}), ManifestError);
    }
}

// The two http_package rows share one text and differ only in the flag, which shows that the flag
// alone decides. The file_url row sets the flag and must still fail. A version has to be a string:
// the number 1 is refused, while a leading v is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestRulesTable,
    ::testing::Values(
        ManifestCase{"minimal",
                     R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})", false,
                     true},
        ManifestCase{"v_prefix",
                     R"({"version":"v1.0.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})",
                     false, true},
        ManifestCase{"no_platform",
                     R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://h/p","signature":"s"}}})",
                     false, false},
        ManifestCase{"http_package",
                     R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"http://h/p","signature":"s"}}})", false,
                     false},
        ManifestCase{"http_package_in_test_mode",
                     R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"http://h/p","signature":"s"}}})", true,
                     true},
        ManifestCase{"file_url",
                     R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"file:///etc/passwd","signature":"s"}}})",
                     true, false},
        ManifestCase{"no_signature", R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})", false,
                     false},
        ManifestCase{"bad_version",
                     R"({"version":"latest","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})",
                     false, false},
        ManifestCase{"version_number",
                     R"({"version":1,"platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})", false,
                     false},
        ManifestCase{"not_json", "<html>", false, false}, ManifestCase{"array", "[]", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

class Minisign : public ::testing::Test {
protected:
    Minisign() {
        // The process id keeps test processes running at the same time from writing to the same
        // file.
        file_ = std::filesystem::temp_directory_path() / ("kelvra-signed-" + std::to_string(::getpid()));
        testing::writeText(file_, "new program bytes\n");
    }
    ~Minisign() override { std::filesystem::remove(file_); }
    testing::MinisignKey key_;
    std::filesystem::path file_;
};

TEST_F(Minisign, AcceptsEveryFormOfTheKeyAndBothSignatureAlgorithms) {
    // Cuts off the comment line and leaves the bare key line, the third form that parse must
    // accept.
    const std::string keyLine = key_.publicKeyFile().substr(key_.publicKeyFile().find('\n') + 1);
    for (const std::string& keyText : {key_.publicKeyFile(), key_.publicKeyBase64(), keyLine}) {
        const auto key = MinisignPublicKey::parse(keyText);
        for (bool legacy : {false, true}) {
            const std::string sigFile = key_.sign(file_, legacy);
            // The signature is parsed wrapped in base64 here and as plain file text below; both
            // forms must give a signature that verifies.
            const auto sig = MinisignSignature::parse(testing::base64(sigFile));
            // The default signature covers a hash of the file and the legacy one covers the file
            // itself, so the flag must follow what was asked of minisign.
            EXPECT_EQ(sig.prehashed, !legacy);
            EXPECT_EQ(sig.trustedComment, "kelvra test");
            EXPECT_NO_THROW(verifyFile(key, sig, file_));
            EXPECT_NO_THROW(verifyBytes(key, MinisignSignature::parse(sigFile), "new program bytes\n"));
        }
    }
}

TEST_F(Minisign, RefusesTamperingAndOtherKeys) {
    const auto key = MinisignPublicKey::parse(key_.publicKeyBase64());
    const std::string sigFile = key_.sign(file_);
    const auto sig = MinisignSignature::parse(sigFile);

    EXPECT_THROW(verifyBytes(key, sig, "new program bytes!\n"), MinisignError) << "changed content";

    auto comment = sig;
    // The content signature does not cover the trusted comment; a second signature in the file
    // does, so an edited comment must fail although the content is unchanged.
    comment.trustedComment = "kelvra test, edited";
    EXPECT_THROW(verifyBytes(key, comment, "new program bytes\n"), MinisignError) << "changed trusted comment";

    testing::MinisignKey other;
    EXPECT_THROW(verifyBytes(MinisignPublicKey::parse(other.publicKeyFile()), sig, "new program bytes\n"),
                 MinisignError)
        << "another key";

    auto sameIdOtherKey = MinisignPublicKey::parse(other.publicKeyFile());
    // With the id copied over, a comparison of key ids passes, so the refusal has to come from the
    // signature check itself.
    sameIdOtherKey.keyId = key.keyId;
    EXPECT_THROW(verifyBytes(sameIdOtherKey, sig, "new program bytes\n"), MinisignError) << "key id is not proof";
}

class MinisignMalformed : public ::testing::TestWithParam<const char*> {};
TEST_P(MinisignMalformed, SignatureIsRefused) { EXPECT_THROW(MinisignSignature::parse(GetParam()), MinisignError); }
// The last two entries have all four lines in place, so they must be refused for what the lines
// hold and not for their number.
INSTANTIATE_TEST_SUITE_P(Table, MinisignMalformed,
                         ::testing::Values("", "not base64 at all!", "dW50cnVzdGVkIGNvbW1lbnQ6IHg=",
                                           "untrusted comment: x\nRWQ=\ntrusted comment: y\nAAAA\n",
                                           "untrusted comment: x\n\n\n\n"));

} // namespace
} // namespace kelvra
