/*
 * Binds three commands whose lambdas hold a reference to one HostState, so that object must
 * outlive the command table; the setters answer null, and tray_status only reads.
 */
#include "shell/host_state.h"

namespace kelvra {

void bindHostStateCommands(CommandTable& table, HostState& state, ApplyCaptureProtection applyToAll) {
    table.add("set_close_to_tray", [&state](Args& args, const CallContext&) -> Answer {
        state.closeToTray.store(args.boolean("enabled"), std::memory_order_relaxed);
        return nullptr;
    });
    table.add("set_capture_protection",
              [&state, applyToAll = std::move(applyToAll)](Args& args, const CallContext&) -> Answer {
                  const bool enabled = args.boolean("enabled");
                  // Stored before the existing windows are told; with an empty applyToAll only the
                  // flag changes.
                  state.captureProtection.store(enabled, std::memory_order_relaxed);
                  if (applyToAll) applyToAll(enabled);
                  return nullptr;
              });
    table.add("tray_status", [&state](Args&, const CallContext&) -> Answer {
        return Json{{"available", state.trayAvailable.load(std::memory_order_relaxed)}};
    });
}

} // namespace kelvra
