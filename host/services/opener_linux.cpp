#include "services/opener.h"

#include <QProcess>
#include <QStringList>

namespace kelvra {

bool launchUrlHandler(const std::string& url) {
    // No shell: the URL reaches xdg-open as one argument, whatever characters it holds.
    return QProcess::startDetached(QStringLiteral("xdg-open"), QStringList{QString::fromStdString(url)});
}

} // namespace kelvra
