#include "shell/engine_switches.h"

#include <array>

namespace kelvra {
namespace {

constexpr std::string_view kDarkMode = "--force-dark-mode";
constexpr std::string_view kDisableFeatures = "--disable-features=";
constexpr std::array<std::string_view, 1> kFeaturesOff = {"AudioServiceOutOfProcess"};

// Whether `flags` holds `word` as a whole switch, or as a whole feature name in a switch's list.
bool names(std::string_view flags, std::string_view word) {
    for (std::size_t at = flags.find(word); at != std::string_view::npos; at = flags.find(word, at + 1)) {
        const bool startOk = at == 0 || flags[at - 1] == ' ' || flags[at - 1] == ',' || flags[at - 1] == '=';
        const std::size_t end = at + word.size();
        const bool endOk = end == flags.size() || flags[end] == ' ' || flags[end] == ',' || flags[end] == '=';
        if (startOk && endOk) return true;
    }
    return false;
}

// Where the value of the last --disable-features= switch ends (the one the engine reads), or npos.
std::size_t disableListEnd(std::string_view flags) {
    std::size_t found = std::string_view::npos;
    for (std::size_t at = flags.find(kDisableFeatures); at != std::string_view::npos; at = flags.find(kDisableFeatures, at + 1)) {
        if (at == 0 || flags[at - 1] == ' ') found = at;
    }
    if (found == std::string_view::npos) return found;
    const std::size_t end = flags.find(' ', found);
    return end == std::string_view::npos ? flags.size() : end;
}

} // namespace

std::string withEngineSwitches(std::string_view userFlags) {
    std::string flags(userFlags);
    if (!names(flags, kDarkMode)) {
        if (!flags.empty()) flags += ' ';
        flags += kDarkMode;
    }
    std::string off;
    for (std::string_view feature : kFeaturesOff) {
        if (names(flags, feature)) continue;
        if (!off.empty()) off += ',';
        off += feature;
    }
    if (off.empty()) return flags;
    const std::size_t end = disableListEnd(flags);
    if (end == std::string::npos) {
        flags += ' ';
        flags += kDisableFeatures;
        flags += off;
    } else {
        const bool emptyList = flags[end - 1] == '=';
        flags.insert(end, emptyList ? off : "," + off);
    }
    return flags;
}

} // namespace kelvra
