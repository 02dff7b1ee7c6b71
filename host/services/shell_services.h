// Binds every shell service of this folder with the platform's implementations: updater, global
// shortcuts, autostart, opener, process relaunch and desktop notifications (main window only, by the
// permission table).
#pragma once

#include "bridge/command.h"

namespace kelvra {

void bindShellServices(CommandTable& table, HostEvents& events, UiThread& ui);

} // namespace kelvra
