/*
 * Offers desktop notifications as bridge commands and escapes text for servers that read markup.
 * The handlers share one notifier, and each holds its own shared pointer to it, so it lives as
 * long as any of them.
 */
#include "services/notifications.h"

namespace kelvra {

// A single pass over the input never escapes its own output: "R&D" becomes "R&amp;D". Bytes of
// multi-byte UTF-8 characters pass through unchanged.
std::string escapeNotificationMarkup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

void bindNotifications(CommandTable& table) {
    bindNotifications(table, std::shared_ptr<DesktopNotifier>(makePlatformNotifier()));
}

void bindNotifications(CommandTable& table, std::shared_ptr<DesktopNotifier> notifier) {
    table.add("notification:is_permission_granted",
              [notifier](Args&, const CallContext&) -> Answer { return Json(notifier->available()); });
    table.add("notification:request_permission", [notifier](Args&, const CallContext&) -> Answer {
        return Json(notifier->available() ? "granted" : "denied");
    });
    table.add("notification:notify", [notifier](Args& args, const CallContext&) -> Answer {
        const std::string title = args.string("title");
        // A null body is shown as an empty string, while a number, object or other type is refused
        // before anything is shown.
        const Json& body = args.raw("body");
        if (!body.is_null() && !body.is_string())
            throw CommandError("invalid args `body` for command `notification:notify`: a string is expected");
        notifier->show(title, body.is_string() ? body.get<std::string>() : std::string());
        return Json(nullptr);
    });
}

} // namespace kelvra
