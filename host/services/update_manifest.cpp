/*
 * Turns the manifest text from the update server into an UpdateOffer for one platform, or throws
 * ManifestError. Parsing goes from the outside in: JSON, version, texts, platform entry, then URL
 * and signature, and stops at the first problem. An offer that is returned therefore has a parsed
 * version, an acceptable package URL and a non-empty signature; whether the signature fits the
 * package is not decided here.
 */
#include "services/update_manifest.h"

#include <nlohmann/json.hpp>

namespace kelvra {
namespace {

// A missing key and an explicit null both give an empty string; another type throws, so a number
// is not silently converted.
std::string optionalString(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_string()) throw ManifestError(std::string("\"") + key + "\" is not a string");
    return it->get<std::string>();
}

} // namespace

bool isAllowedUpdateUrl(std::string_view url, bool allowInsecureHttp) {
    const auto hasHost = [&](std::string_view prefix) {
        if (url.substr(0, prefix.size()) != prefix) return false;
        const auto rest = url.substr(prefix.size());
        const auto hostEnd = rest.find_first_of("/?#");
        const auto host = rest.substr(0, hostEnd);
        return !host.empty() && host.find_first_of(" \t\r\n\\") == std::string_view::npos;
    };
    return hasHost("https://") || (allowInsecureHttp && hasHost("http://"));
}

UpdateOffer parseManifest(std::string_view text, const ManifestRules& rules) {
    nlohmann::json manifest;
    try {
        manifest = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        throw ManifestError("the manifest is not JSON");
    }
    if (!manifest.is_object()) throw ManifestError("the manifest is not a JSON object");

    UpdateOffer offer;
    const std::string versionText = optionalString(manifest, "version");
    // A leading "v" is common in release tags; the rest must be a semantic version.
    const std::string_view bare =
        !versionText.empty() && versionText[0] == 'v' ? std::string_view(versionText).substr(1) : versionText;
    // bare is a view into versionText, so that string must stay alive here. "v0.2.0" is parsed as
    // "0.2.0".
    const auto version = SemVer::parse(bare);
    if (!version) throw ManifestError("\"version\" is not a semantic version");
    offer.version = *version;
    offer.notes = optionalString(manifest, "notes");
    offer.pubDate = optionalString(manifest, "pub_date");

    const auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) throw ManifestError("\"platforms\" is missing");
    const auto entry = platforms->find(std::string(rules.platformKey));
    if (entry == platforms->end() || !entry->is_object())
        throw ManifestError("no package for platform " + std::string(rules.platformKey));
    offer.url = optionalString(*entry, "url");
    offer.signature = optionalString(*entry, "signature");
    // A missing "url" arrives here as an empty string and is refused by the same test.
    if (!isAllowedUpdateUrl(offer.url, rules.allowInsecureHttp))
        throw ManifestError("the package URL is not an https URL");
    if (offer.signature.empty()) throw ManifestError("the package has no signature");
    return offer;
}

} // namespace kelvra
