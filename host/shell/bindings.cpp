// The one place that calls every feature's bind function. A feature that is not built yet has no
// line here, so its command names stay unknown (never a placeholder answer).
#include "shell/bindings.h"

#include "shell/events.h"
#include "shell/ui_thread.h"
#include "shell/window_services.h"
#include "audio/audio_commands.h"
#include "screen/screen_commands.h"
#include "services/shell_services.h"
#include "vault/session_commands.h"

#ifdef KELVRA_BENCHMARK_COMMANDS
#include "shell/bench_commands.h"
#endif
#ifdef KELVRA_TEST_COMMANDS
#include "shell/test_commands.h"
#endif

namespace kelvra {

void bindAllCommands(CommandTable& table, ShellContext& shell) {
    // Host commands.
    bindHostStateCommands(table, shell.state, shell.applyCaptureProtection);
    bindSessionCommands(table);
    bindScreenCommands(table, shell.capture);
    bindScreenAudioCommands(table, shell.audio);

    // Shell services.
    bindEventService(table, shell.events);
    bindWindowServices(table, shell.config, shell.windows, shell.ui, shell.events);
    bindAppInfo(table, shell.config);
    bindShellServices(table, shell.events, shell.ui);

#ifdef KELVRA_BENCHMARK_COMMANDS
    bindBenchCommands(table);
#endif
#ifdef KELVRA_TEST_COMMANDS
    bindTestCommands(table);
#endif
}

} // namespace kelvra
