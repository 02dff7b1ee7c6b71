// Starting the program when the user signs in, hidden in the tray: the registration runs the
// absolute program path with the single argument "--minimized".
//
//   "autostart:enable"     {} → null
//   "autostart:disable"    {} → null   (also when it was not enabled)
//   "autostart:is_enabled" {} → bool
//
// Linux: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/app.kelvra.vid.desktop.
#pragma once

#include "bridge/command.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvra {

class Autostart {
public:
    virtual ~Autostart() = default;
    // Each throws std::runtime_error with a short description when the system refuses.
    virtual bool isEnabled() = 0;
    virtual void enable() = 0;
    virtual void disable() = 0;
};

std::unique_ptr<Autostart> makePlatformAutostart(std::filesystem::path program);

// The Exec value of a desktop entry that runs `program --minimized`, quoted and escaped as the
// Desktop Entry Specification asks; nothing when the path cannot be written there (a newline).
std::optional<std::string> desktopEntryExec(std::string_view program);

// The program path the autostart entry runs. A per-user install runs from
// <root>/versions/<version>/, which an update replaces: the entry then runs <root>/current/<name>,
// the link that always names the version in use. Any other path is kept.
std::filesystem::path autostartProgram(const std::filesystem::path& program);

void bindAutostart(CommandTable& table);
void bindAutostart(CommandTable& table, std::shared_ptr<Autostart> autostart);

} // namespace kelvra
