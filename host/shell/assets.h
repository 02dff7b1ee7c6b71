// The UI's files, compiled into the executable as Brotli-compressed entries and decompressed when the
// web view asks for one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvra {

struct EmbeddedAsset {
    std::string_view path;     // absolute, e.g. "/index.html", "/assets/index-3f2a.js"
    std::string_view mimeType; // e.g. "text/javascript"
    const std::uint8_t* data;  // Brotli stream
    std::size_t size;          // compressed size
    std::size_t originalSize;  // size once decompressed
};

class AssetTable {
public:
    explicit AssetTable(std::span<const EmbeddedAsset> entries) : entries_(entries) {}

    // The table linked into this executable (generated from the UI build at build time).
    static AssetTable embedded();

    // Exact path lookup; "/" means "/index.html". Query and fragment must already be stripped.
    const EmbeddedAsset* find(std::string_view path) const;

    // The decompressed bytes of `asset`; nothing when the stream is corrupt.
    static std::optional<std::string> read(const EmbeddedAsset& asset);

    std::span<const EmbeddedAsset> entries() const { return entries_; }

private:
    std::span<const EmbeddedAsset> entries_;
};

// The MIME type the web view is given for a file name ("application/octet-stream" when unknown).
std::string_view mimeTypeFor(std::string_view fileName);

// Puts the content security policy into an HTML document as the first element of <head> (or at the
// very start when there is no <head>), so it governs every script and request of the page.
std::string withContentSecurityPolicy(std::string_view html, std::string_view policy);

} // namespace kelvra
