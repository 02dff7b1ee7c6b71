// Downloads started by a page ("Сохранить" in the picture viewer, a link with a download name): the
// user chooses where the file goes in a save dialog that proposes the download folder and the
// page's file name; the page that asked is told how it goes with events:
//   download://started  {id, name}
//   download://progress {id, name, received, total}   at most once a second, total -1 when unknown
//   download://finished {id, name}
//   download://failed   {id, name, reason}            reason: access | space | network | server | other
// A dialog the user cancels cancels the download without an event.
//
// UI thread only. The web engine wants the answer before its signal returns, so the dialog is modal
// (it runs its own event loop meanwhile).
#pragma once

#include "bridge/command.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>

class QWebEngineDownloadRequest;
class QWebEnginePage;
class QWebEngineProfile;
class QWidget;

namespace kelvra {

// Asks where to save: `proposed` is the full path offered; nothing when the user cancels.
using SaveDialog = std::function<std::optional<QString>(QWidget* parent, const QString& proposed)>;

// The system's save dialog: the desktop portal's file chooser where one runs, Qt's own otherwise.
std::optional<QString> askWhereToSave(QWidget* parent, const QString& proposed);

// Where a file named `name` is proposed: in `folder` (the user's download folder), under the name's
// last path component; a name that is empty or only dots becomes "download".
QString proposedSavePath(const QString& folder, const QString& name);

class Downloads final : public QObject {
    Q_OBJECT
public:
    struct PageInfo {
        std::string label; // the window whose page asked; empty when it is not one of ours
        QWidget* window = nullptr;
    };
    using FindPage = std::function<PageInfo(QWebEnginePage*)>;

    Downloads(QWebEngineProfile& profile, HostEvents& events, FindPage findPage, SaveDialog dialog = askWhereToSave);

private:
    void requested(QWebEngineDownloadRequest* download);

    HostEvents& events_;
    FindPage findPage_;
    SaveDialog dialog_;
};

} // namespace kelvra
