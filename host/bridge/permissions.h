// Which window may call which shell service.
//
// Host commands (snake_case names, no ':') are open to every window of the program. Shell services
// ("<service>:<operation>") are checked against the calling window's label: "main" gets the full
// desktop set, pop-outs ("popout-…") only control their own window. Any other label gets nothing.
#pragma once

#include <span>
#include <string_view>

namespace kelvra {

inline constexpr std::string_view kMainWindowLabel = "main";

// True for names of the form "<service>:<operation>".
bool isShellService(std::string_view command);

// "popout-" + 8 lower- or upper-case hex digits + optional ("-" + 1..n of [A-Za-z0-9_-]), at most 80
// characters in all.
bool isPopoutLabel(std::string_view label);

// Whether the window `label` may call `command`. Host commands are always allowed.
bool mayCall(std::string_view label, std::string_view command);

// The shell services granted to the main window and to pop-outs: what mayCall reads.
std::span<const std::string_view> mainWindowServices();
std::span<const std::string_view> popoutServices();

} // namespace kelvra
