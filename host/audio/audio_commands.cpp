#include "audio/audio_commands.h"

#include "screen/capture.h"
#include "screen/sources.h"

namespace kelvra {

AudioTable& screenAudio() {
    // Destroyed in reverse order at exit: the table (stopping every capture) before its seams.
    static const std::unique_ptr<ProcessTree> processes = makePlatformProcessTree();
    static const std::unique_ptr<AudioBackend> backend = makePlatformAudioBackend();
    static AudioTable audio(
        *backend, [](std::uint32_t id) { return WindowRegistry::instance().lookupWindowProcess(id); },
        processes->self(), writeDiagnosticLine);
    return audio;
}

void bindScreenAudioCommands(CommandTable& table) { bindScreenAudioCommands(table, screenAudio()); }

void bindScreenAudioCommands(CommandTable& table, AudioTable& audio) {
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
