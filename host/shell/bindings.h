// Every command of the program, bound once before the event loop starts.
#pragma once

#include "bridge/command.h"
#include "shell/app_config.h"
#include "shell/host_state.h"

namespace kelvra {

class WebWindows;
class QtUiThread;
class EventHub;
class ScreenCapture;
class AudioTable;

struct ShellContext {
    const AppConfig& config;
    HostState& state;
    WebWindows& windows;
    QtUiThread& ui;
    EventHub& events;
    ApplyCaptureProtection applyCaptureProtection;
    ScreenCapture& capture;
    AudioTable& audio;
};

void bindAllCommands(CommandTable& table, ShellContext& shell);

} // namespace kelvra
