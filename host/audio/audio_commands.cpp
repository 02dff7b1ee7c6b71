/*
 * Connects the page's three sound commands to an AudioTable and builds that table on the
 * platform's backend. Each handler reads its arguments and calls the matching table method. Start
 * and stop answer with JSON null, while a chunk request returns the table's bytes as they are.
 */
#include "audio/audio_commands.h"

#include "screen/capture.h"
#include "screen/sources.h"

namespace kelvra {

// The table is built last, since it takes a reference to the backend and the host's process id
// from the process tree.
PlatformScreenAudio::PlatformScreenAudio()
    : processes_(makePlatformProcessTree()), backend_(makePlatformAudioBackend()),
      audio_(std::make_unique<AudioTable>(
          *backend_, [](std::uint32_t id) { return WindowRegistry::instance().lookupWindowProcess(id); },
          processes_->self(), writeDiagnosticLine)) {}

PlatformScreenAudio::~PlatformScreenAudio() = default;

void bindScreenAudioCommands(CommandTable& table, AudioTable& audio) {
    // The handlers capture this pointer by value, so they do not depend on the function's
    // parameter after it returns.
    AudioTable* service = &audio;
    table.add("start_screen_audio", [service](Args& args, const CallContext&) -> Answer {
        const std::uint32_t sourceId = args.u32("sourceId");
        const std::string mode = args.string("mode");
        service->start(sourceId, mode);
        return Json(nullptr);
    });
    table.add("screen_audio_chunk", [service](Args& args, const CallContext&) -> Answer {
        const std::uint32_t sourceId = args.u32("sourceId");
        const std::uint32_t since = args.u32("since");
        return service->chunk(sourceId, since);
    });
    table.add("stop_screen_audio", [service](Args& args, const CallContext&) -> Answer {
        const std::uint32_t sourceId = args.u32("sourceId");
        service->stop(sourceId);
        return Json(nullptr);
    });
}

} // namespace kelvra
