// The updater on the bridge. Network work never runs in the call: each command answers null at
// once and reports to the calling window through events, tagged with the `id` (u32) the page chose.
//
//   "updater:mode"                 {}            → {mode: "off" | "bundle" | "system" | "manual"}
//                                                (see updaterMode; answered at once)
//   "updater:check"                {id}          → null
//   "updater:download"             {id, version} → null   (downloads and verifies the found update)
//   "updater:install"              {id}          → null   (installs the verified download)
//   "updater:download_and_install" {id, version} → null
//
// Events:
//   "updater://progress" {id, event:"Started", contentLength: n|null}
//                        {id, event:"Progress", chunkLength: n}
//                        {id, event:"Finished"}
//   "updater://done"     {id, update: {version, currentVersion, date, body} | null}   (check)
//                        {id}                                                       (the others)
//                        {id, error: "…"}                                           (any failure)
//
// "version" must be the one the last check found. While a download or installation runs, another
// one is refused at once with "Обновление уже выполняется".
#pragma once

#include "bridge/command.h"
#include "services/updater.h"

#include <memory>

namespace kelvra {

inline constexpr const char* kUpdaterProgressEvent = "updater://progress";
inline constexpr const char* kUpdaterDoneEvent = "updater://done";

// With this build's settings (productUpdaterSettings).
void bindUpdater(CommandTable& table, HostEvents& events);
void bindUpdater(CommandTable& table, HostEvents& events, std::shared_ptr<Updater> updater);

} // namespace kelvra
