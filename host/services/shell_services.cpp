/*
 * Fills one command table with the handlers of the shell services, handing the event sink or the
 * UI thread to those that need it, after fixing the executable's path.
 */
#include "services/shell_services.h"

#include "services/autostart.h"
#include "services/global_shortcut.h"
#include "services/notifications.h"
#include "services/opener.h"
#include "services/program_file.h"
#include "services/relaunch.h"
#include "services/updater_commands.h"

namespace kelvra {

void bindShellServices(CommandTable& table, HostEvents& events, UiThread& ui) {
    programFile(); // resolved now, before an update can replace the file
    bindUpdater(table, events);
    bindGlobalShortcuts(table, events);
    bindAutostart(table);
    bindOpener(table);
    bindRelaunch(table, ui);
    bindNotifications(table);
}

} // namespace kelvra
