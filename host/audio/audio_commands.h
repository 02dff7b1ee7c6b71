// The three sound commands on the bridge: start_screen_audio, screen_audio_chunk (byte answer)
// and stop_screen_audio.
#pragma once

#include "audio/audio_capture.h"
#include "bridge/command.h"

namespace kelvra {

// The process's sound captures on this platform's backend, made at first use.
AudioTable& screenAudio();

// Binds the commands to the process's table.
void bindScreenAudioCommands(CommandTable& table);
// Binds them to `audio`, which must outlive the command table (tests).
void bindScreenAudioCommands(CommandTable& table, AudioTable& audio);

} // namespace kelvra
