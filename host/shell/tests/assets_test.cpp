// The embedded file table: lookup, decompression, MIME types, and the policy put into HTML.
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

namespace kelvra {
namespace {

// size goes in as the buffer's capacity and comes back as the number of bytes written, which the
// resize then trims to.
std::vector<std::uint8_t> compress(const std::string& text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

TEST(AssetTable, findsByExactPathAndDecompresses) {
    const std::string page = "<!doctype html><html><head></head><body>Привет</body></html>";
    // A long run of one character packs into very few bytes, so reading it back tests output far
    // larger than the input.
    const std::string script(100000, 'x');
    // The entries hold raw pointers into these vectors, so both must stay alive and unchanged
    // while the table is used.
    const auto packedPage = compress(page);
    const auto packedScript = compress(script);
    const EmbeddedAsset entries[] = {
        {"/index.html", "text/html", packedPage.data(), packedPage.size(), page.size()},
        {"/assets/app.js", "text/javascript", packedScript.data(), packedScript.size(), script.size()},
    };
    const AssetTable table(entries);

    // The root path is the one alias tested here: it resolves to the /index.html entry.
    ASSERT_NE(table.find("/"), nullptr);
    EXPECT_EQ(table.find("/")->path, "/index.html");
    ASSERT_NE(table.find("/assets/app.js"), nullptr);
    EXPECT_EQ(AssetTable::read(*table.find("/assets/app.js")), script);
    EXPECT_EQ(AssetTable::read(*table.find("/index.html")), page);
    // Lookup does no normalising: case, a trailing slash, a missing leading slash and dot-dot
    // segments each make a path miss.
    for (const char* missing : {"/INDEX.HTML", "/assets/app.js/", "index.html", "/assets/../index.html", "/nope"})
        EXPECT_EQ(table.find(missing), nullptr) << missing;
}

TEST(AssetTable, corruptStreamReadsAsNothing) {
    const auto packed = compress("hello");
    // Without its last byte the stream ends early, so the declared size of 5 is right but the data
    // is incomplete.
    std::vector<std::uint8_t> broken(packed.begin(), packed.end() - 1);
    const EmbeddedAsset truncated{"/a.txt", "text/plain", broken.data(), broken.size(), 5};
    EXPECT_FALSE(AssetTable::read(truncated));
    // Here the stream is whole, but it unpacks to the 5 bytes of hello while the entry declares 4.
    // The stored size is therefore checked, not just used as a hint.
    const EmbeddedAsset wrongSize{"/a.txt", "text/plain", packed.data(), packed.size(), 4};
    EXPECT_FALSE(AssetTable::read(wrongSize));
}

struct MimeCase {
    const char* file;
    const char* type;
};

class MimeTypes : public ::testing::TestWithParam<MimeCase> {};

TEST_P(MimeTypes, byExtension) { EXPECT_EQ(mimeTypeFor(GetParam().file), GetParam().type); }

// Beyond the plain types, the rows pin three rules: the extension matches in any case (x.CSS), a
// dot in a folder name is no extension (/dir.d/noext), and a missing or unknown extension falls
// back to application/octet-stream.
INSTANTIATE_TEST_SUITE_P(
    Files, MimeTypes,
    ::testing::Values(MimeCase{"/index.html", "text/html"}, MimeCase{"/assets/index-3F2a.js", "text/javascript"},
                      MimeCase{"/assets/gate-worklet.mjs", "text/javascript"}, MimeCase{"/assets/x.CSS", "text/css"},
                      MimeCase{"/assets/rnnoise.wasm", "application/wasm"}, MimeCase{"/logo.svg", "image/svg+xml"},
                      MimeCase{"/a/b.woff2", "font/woff2"}, MimeCase{"/sounds/join.mp3", "audio/mpeg"},
                      MimeCase{"/sounds/join.ogg", "audio/ogg"}, MimeCase{"/noext", "application/octet-stream"},
                      MimeCase{"/dir.d/noext", "application/octet-stream"},
                      MimeCase{"/x.unknown", "application/octet-stream"}));

// name becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores.
struct CspCase {
    const char* name;
    const char* html;
    const char* expected;
};

class PolicyInHtml : public ::testing::TestWithParam<CspCase> {};

// Compares the whole document, so a change anywhere else in the HTML fails too, not just a
// misplaced policy tag.
TEST_P(PolicyInHtml, comesBeforeAnyScript) {
    EXPECT_EQ(withContentSecurityPolicy(GetParam().html, "default-src 'self'"), GetParam().expected);
}

// A macro, so that the tag joins the neighbouring string literals at compile time. Its policy text
// must stay the same as the one passed in the test above.
#define META "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'\">"
// The tag goes right after the opening head tag, whatever its case or attributes. A header element
// must not be taken for head, although it starts with the same letters. With no head, the tag
// follows the doctype, and with no doctype either, it comes first in the document.
INSTANTIATE_TEST_SUITE_P(
    Documents, PolicyInHtml,
    ::testing::Values(CspCase{"head", "<!doctype html><html><head><script src=x></script></head></html>",
                              "<!doctype html><html><head>" META "<script src=x></script></head></html>"},
                      CspCase{"head_with_attributes_any_case", "<HTML><HEAD lang=ru><title>t</title></HEAD></HTML>",
                              "<HTML><HEAD lang=ru>" META "<title>t</title></HEAD></HTML>"},
                      CspCase{"header_element_is_not_head",
                              "<!doctype html><body><header>x</header><head></head></body>",
                              "<!doctype html><body><header>x</header><head>" META "</head></body>"},
                      CspCase{"no_head_after_doctype", "<!DOCTYPE html><p>x</p>", "<!DOCTYPE html>" META "<p>x</p>"},
                      CspCase{"no_head_no_doctype", "<p>x</p>", META "<p>x</p>"}),
    [](const auto& info) { return std::string(info.param.name); });
#undef META

} // namespace
} // namespace kelvra
