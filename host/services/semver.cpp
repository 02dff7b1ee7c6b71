/*
 * Parses version text into numbers and identifiers, writes it back, and ranks two versions.
 * Parsing peels the text from the right: the build part, then the pre-release, then the three core
 * numbers, and one bad piece makes the whole result empty. compare relies on what parse refuses,
 * above all leading zeros, so a SemVer filled in by hand must keep the same rules.
 */
#include "services/semver.h"

#include <algorithm>
#include <charconv>

namespace kelvra {
namespace {

bool isDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isIdentifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Takes "0" but refuses "01". A value beyond 64 bits makes from_chars report an error, so it gives
// nullopt and does not wrap.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!isDigits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and empty text gives one empty piece. The
// callers' checks then refuse them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

} // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    // The build part is cut off first because it may hold dashes: in "1.2.3+a-b" the dash must not
    // start a pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        const auto build = text.substr(plus + 1);
        for (auto part : split(build, '.'))
            if (!isIdentifier(part)) return std::nullopt;
        v.build = std::string(build);
        text = text.substr(0, plus);
    }
    // Only the first dash separates, so "1.2.3-x-y.2" gives the identifiers "x-y" and "2".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            if (!isIdentifier(part)) return std::nullopt;
            // Refuses "01" but takes "0" and "01a".
            if (isDigits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
            v.prerelease.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::string SemVer::toString() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < prerelease.size(); ++i) s += (i == 0 ? "-" : ".") + prerelease[i];
    if (!build.empty()) s += "+" + build;
    return s;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.prerelease.empty() || b.prerelease.empty()) {
        // A release ranks above any of its pre-releases.
        if (a.prerelease.empty() && b.prerelease.empty()) return std::strong_ordering::equal;
        return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& x = a.prerelease[i];
        const std::string& y = b.prerelease[i];
        const bool xNum = isDigits(x), yNum = isDigits(y);
        if (xNum && yNum) {
            // No leading zeros: a longer digit string is the larger number.
            if (auto c = x.size() <=> y.size(); c != 0) return c;
            // At equal length, text order is number order. Nothing is converted, so long digit
            // strings cannot overflow: "9" is below "10" by length, "19" below "21" by text.
            if (auto c = x.compare(y) <=> 0; c != 0) return c;
        } else if (xNum != yNum) {
            return xNum ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // For "beta" against "beta.2" the shared identifiers are equal, so 1 <=> 2 ranks the first
    // lower.
    return a.prerelease.size() <=> b.prerelease.size();
}

} // namespace kelvra
