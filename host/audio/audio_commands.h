// The three sound commands on the bridge: start_screen_audio, screen_audio_chunk (byte answer)
// and stop_screen_audio.
#pragma once

#include "audio/audio_capture.h"
#include "audio/process_tree.h"
#include "bridge/command.h"

#include <memory>

namespace kelvra {

// The sound captures on this platform's backend. The application object owns the one instance of
// the process, next to the screen capture; destroying it stops every capture before its seams go.
class PlatformScreenAudio {
public:
    PlatformScreenAudio();
    ~PlatformScreenAudio();
    PlatformScreenAudio(const PlatformScreenAudio&) = delete;
    PlatformScreenAudio& operator=(const PlatformScreenAudio&) = delete;

    AudioTable& table() { return *audio_; }

private:
    std::unique_ptr<ProcessTree> processes_;
    std::unique_ptr<AudioBackend> backend_;
    std::unique_ptr<AudioTable> audio_; // declared last: destroyed first
};

// Binds the commands to `audio`, which must outlive the command table.
void bindScreenAudioCommands(CommandTable& table, AudioTable& audio);

} // namespace kelvra
