// Desktop notifications for new messages while the window is in the background.
//
//   "notification:is_permission_granted" {}                    → bool
//   "notification:request_permission"    {}                    → "granted" | "denied"
//   "notification:notify"                {title, body?: string} → null
//
// The desktop has no per-program permission: it is "granted" when a notification service is
// reachable. Showing never blocks the call; a failure is written to standard error.
// Linux: org.freedesktop.Notifications on the session bus.
#pragma once

#include "bridge/command.h"

#include <memory>
#include <string>

namespace kelvra {

class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;
    virtual bool available() = 0;
    virtual void show(const std::string& title, const std::string& body) = 0;
};

std::unique_ptr<DesktopNotifier> makePlatformNotifier();

// Text for a notification body on a server that reads markup: &, < and > escaped.
std::string escapeNotificationMarkup(const std::string& text);

void bindNotifications(CommandTable& table);
void bindNotifications(CommandTable& table, std::shared_ptr<DesktopNotifier> notifier);

} // namespace kelvra
