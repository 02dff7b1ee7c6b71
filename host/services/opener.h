// Opening web links in the user's browser. Only http and https URLs with a host are opened;
// anything else (file:, javascript:, custom schemes, text that merely looks like a link) is refused.
//
//   "opener:open_url" {url: string} → null
//
// Linux: the desktop's URL handler (xdg-open), started directly with the URL as its only argument.
#pragma once

#include "bridge/command.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra {

// The URL in its normalised, fully encoded form when it may be opened; nothing otherwise.
std::optional<std::string> openableUrl(std::string_view url);

// Hands the URL to the desktop; false when the handler could not be started.
bool launchUrlHandler(const std::string& url);

using UrlLauncher = std::function<bool(const std::string& url)>;

void bindOpener(CommandTable& table);
void bindOpener(CommandTable& table, UrlLauncher launch);

} // namespace kelvra
