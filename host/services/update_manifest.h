// The update server's manifest: {"version", "notes"?, "pub_date"?, "platforms": {key: {"url", "signature"}}}.
#pragma once

#include "services/semver.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvra {

class ManifestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UpdateOffer {
    SemVer version;
    std::string notes;
    std::string pubDate;
    std::string url;       // of this platform's package
    std::string signature; // base64 of its minisign signature file
};

struct ManifestRules {
    std::string_view platformKey;   // "linux-x86_64"
    bool allowInsecureHttp = false; // only test builds: the package URL may be http
};

// Parses the manifest and picks this platform's entry. Throws ManifestError with a short English
// description for diagnostics when it is malformed or has no entry for the platform.
UpdateOffer parseManifest(std::string_view json, const ManifestRules& rules);

// http(s) URL check used for the endpoint and the package: https always, http only when allowed.
bool isAllowedUpdateUrl(std::string_view url, bool allowInsecureHttp);

} // namespace kelvra
