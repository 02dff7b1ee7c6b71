/*
 * Checks links and hands the accepted ones to a launcher, which can be replaced through the second
 * bindOpener overload.
 */
#include "services/opener.h"

#include <QUrl>

namespace kelvra {

std::optional<std::string> openableUrl(std::string_view text) {
    if (text.empty() || text.size() > 32 * 1024) return std::nullopt;
    // As unsigned char, UTF-8 bytes from 0x80 up compare above 0x20; signed ones would be negative
    // and refused.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F) return std::nullopt; // spaces and control characters
    const QUrl url(QString::fromUtf8(text.data(), qsizetype(text.size())), QUrl::TolerantMode);
    if (!url.isValid()) return std::nullopt;
    // QUrl lowercases the scheme, so "HTTPS" passes too.
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
    if (url.host().isEmpty()) return std::nullopt;
    // The launcher gets this encoded form, not the caller's text: "ä" in a path becomes "%C3%A4".
    return url.toString(QUrl::FullyEncoded).toStdString();
}

void bindOpener(CommandTable& table) { bindOpener(table, &launchUrlHandler); }

void bindOpener(CommandTable& table, UrlLauncher launch) {
    table.add("opener:open_url", [launch = std::move(launch)](Args& args, const CallContext&) -> Answer {
        const auto url = openableUrl(args.string("url"));
        if (!url) throw CommandError("Можно открыть только ссылки http и https");
        if (!launch(*url)) throw CommandError("Не удалось открыть ссылку");
        return Json(nullptr);
    });
}

} // namespace kelvra
