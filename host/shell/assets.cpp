/*
 * Looks up and decompresses embedded UI files, picks MIME types by extension, and inserts the
 * security policy into HTML text. The functions share no mutable state: a caller finds an entry,
 * reads its bytes, and passes HTML through the policy step separately.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

namespace kelvra {

// A linear, case-sensitive scan. The result points into the table's underlying array and is valid
// as long as that array; null means no such path.
const EmbeddedAsset* AssetTable::find(std::string_view path) const {
    if (path == "/" || path.empty()) path = "/index.html";
    for (const EmbeddedAsset& a : entries_) {
        if (a.path == path) return &a;
    }
    return nullptr;
}

std::optional<std::string> AssetTable::read(const EmbeddedAsset& asset) {
    std::string out(asset.originalSize, '\0');
    std::size_t outSize = out.size();
    const BrotliDecoderResult r =
        BrotliDecoderDecompress(asset.size, asset.data, &outSize, reinterpret_cast<std::uint8_t*>(out.data()));
    // The recorded size must match exactly. With originalSize 100, a stream of 120 bytes does not
    // fit the buffer and fails, while one of 90 decodes but leaves outSize at 90; both give
    // nullopt.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || outSize != asset.originalSize) return std::nullopt;
    return out;
}

std::string_view mimeTypeFor(std::string_view fileName) {
    struct Entry {
        std::string_view ext;
        std::string_view type;
    };
    static constexpr Entry kTypes[] = {
        {".html", "text/html"},       {".htm", "text/html"},         {".js", "text/javascript"},
        {".mjs", "text/javascript"},  {".css", "text/css"},          {".json", "application/json"},
        {".map", "application/json"}, {".wasm", "application/wasm"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},        {".webp", "image/webp"},       {".avif", "image/avif"},
        {".ico", "image/x-icon"},     {".woff", "font/woff"},        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},         {".otf", "font/otf"},          {".mp3", "audio/mpeg"},
        {".ogg", "audio/ogg"},        {".oga", "audio/ogg"},         {".opus", "audio/ogg"},
        {".wav", "audio/wav"},        {".webm", "video/webm"},       {".mp4", "video/mp4"},
        {".txt", "text/plain"},       {".xml", "application/xml"},   {".webmanifest", "application/manifest+json"},
    };
    const auto dot = fileName.rfind('.');
    const auto slash = fileName.rfind('/');
    // A dot in a directory name is no extension: in "/a.b/file" the dot is at 2 and the last slash
    // at 4, so the type is unknown.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(fileName.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const Entry& e : kTypes) {
        if (e.ext == ext) return e.type;
    }
    return "application/octet-stream";
}

std::string withContentSecurityPolicy(std::string_view html, std::string_view policy) {
    std::string escaped;
    // A bare double quote would end the content attribute early and cut the policy short.
    for (char c : policy) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
    const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escaped + "\">";

    // Case-insensitive search for "<head" followed by '>' or whitespace.
    std::string lower(html);
    // Lowercasing byte by byte keeps the length, so offsets found in `lower` are valid in `html`
    // too.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    std::size_t at = 0;
    while ((at = lower.find("<head", at)) != std::string::npos) {
        const std::size_t after = at + 5;
        // The character after the name is checked so that "<header>" is passed over: its sixth
        // character is 'e', and the search resumes there.
        if (after < lower.size() && (lower[after] == '>' || std::isspace(static_cast<unsigned char>(lower[after])))) {
            const std::size_t close = lower.find('>', after);
            // An unterminated head tag has no place to insert after, so the fallback below takes
            // over.
            if (close == std::string::npos) break;
            std::string out(html);
            out.insert(close + 1, meta);
            return out;
        }
        at = after;
    }
    // No <head>: right after the doctype, so the document keeps its standards mode.
    std::string out(html);
    // For "<!DOCTYPE html><body>" the '>' is at 14, so the tag goes in at 15. Without a leading
    // doctype, or for empty input, it goes at 0.
    std::size_t insertAt = 0;
    const std::size_t start = lower.find_first_not_of(" \t\r\n");
    if (start != std::string::npos && lower.compare(start, 9, "<!doctype") == 0) {
        const std::size_t close = lower.find('>', start);
        if (close != std::string::npos) insertAt = close + 1;
    }
    out.insert(insertAt, meta);
    return out;
}

} // namespace kelvra
