// Semantic versions ("1.2.3", "1.2.3-beta.2+build.5") and their precedence. Build metadata is kept
// but never compared.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease; // dot-separated identifiers; empty for a release
    std::string build;

    // Strict: three numeric parts without leading zeros, optional pre-release and build parts.
    static std::optional<SemVer> parse(std::string_view text);
    std::string toString() const;
};

// Precedence: releases above their pre-releases; numeric identifiers compare as numbers and below
// alphanumeric ones; a longer list of identifiers wins when all before are equal.
std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool operator<(const SemVer& a, const SemVer& b) { return compare(a, b) < 0; }
inline bool operator>(const SemVer& a, const SemVer& b) { return compare(a, b) > 0; }

} // namespace kelvra
