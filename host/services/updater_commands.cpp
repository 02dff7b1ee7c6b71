#include "services/updater_commands.h"

#include <cstdio>
#include <string>

namespace kelvra {
namespace {

void diagnose(const std::string& what) { std::fprintf(stderr, "обновление: %s\n", what.c_str()); }

// Copied into callbacks that run after the handler has returned, so it owns its label. `events` is
// a plain pointer: the HostEvents object must outlive every pending job.
struct Reply {
    HostEvents* events;
    std::string target;
    std::uint32_t id;

    void progress(Json event) const {
        event["id"] = id;
        events->emit(kUpdaterProgressEvent, std::move(event), target);
    }
    // An empty error means success, and the event then has no "error" key. A failure is also
    // printed to stderr.
    void done(const std::string& error, Json fields = Json::object()) const {
        fields["id"] = id;
        if (!error.empty()) {
            diagnose(error);
            fields["error"] = error;
        }
        events->emit(kUpdaterDoneEvent, std::move(fields), target);
    }
};

} // namespace

void bindUpdater(CommandTable& table, HostEvents& events) {
    auto updater = std::make_shared<Updater>(productUpdaterSettings());
    updater->tidy(); // what the previous installation left behind
    bindUpdater(table, events, std::move(updater));
}

void bindUpdater(CommandTable& table, HostEvents& events, std::shared_ptr<Updater> updater) {
    auto replyFor = [&events](Args& args, const CallContext& call) {
        return Reply{&events, std::string(call.windowLabel), args.u32("id")};
    };
    auto claim = [](Updater& u) {
        if (!u.claim()) throw CommandError("Обновление уже выполняется");
    };

    table.add("updater:mode", [updater](Args&, const CallContext&) -> Answer {
        return Json{{"mode", updaterMode(updater->settings())}};
    });

    table.add("updater:check", [updater, replyFor](Args& args, const CallContext& call) -> Answer {
        const Reply reply = replyFor(args, call);
        updater->check([reply](std::optional<FoundUpdate> update, std::string error) {
            Json fields = Json::object();
            if (error.empty()) {
                fields["update"] = update ? Json{{"version", update->version},
                                                 {"currentVersion", update->currentVersion},
                                                 {"date", update->date},
                                                 {"body", update->body}}
                                          : Json(nullptr);
            }
            reply.done(error, std::move(fields));
        });
        return Json(nullptr);
    });

    table.add("updater:download", [updater, replyFor, claim](Args& args, const CallContext& call) -> Answer {
        const Reply reply = replyFor(args, call);
        std::string version = args.string("version");
        claim(*updater);
        updater->download(
            std::move(version), [reply](Json e) { reply.progress(std::move(e)); },
            [reply](std::string error) { reply.done(error); });
        return Json(nullptr);
    });

    table.add("updater:install", [updater, replyFor, claim](Args& args, const CallContext& call) -> Answer {
        const Reply reply = replyFor(args, call);
        claim(*updater);
        updater->install([reply](std::string error) { reply.done(error); });
        return Json(nullptr);
    });

    table.add("updater:download_and_install",
              [updater, replyFor, claim](Args& args, const CallContext& call) -> Answer {
                  const Reply reply = replyFor(args, call);
                  std::string version = args.string("version");
                  claim(*updater);
                  updater->downloadAndInstall(
                      std::move(version), [reply](Json e) { reply.progress(std::move(e)); },
                      [reply](std::string error) { reply.done(error); });
                  return Json(nullptr);
              });
}

} // namespace kelvra
