// The updater service: asks the update server whether a newer version exists, downloads this
// platform's package with progress, verifies its minisign signature and installs it.
//
// All network and file work runs on the service's own thread "updater"; callers get their results
// through callbacks invoked on that thread. One download or installation at a time.
#pragma once

#include "bridge/command.h"
#include "services/update_manifest.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelvra {

struct UpdaterSettings {
    std::string endpoint;           // the manifest's URL
    std::string publicKey;          // minisign public key (file text or its base64)
    std::string currentVersion;     // this program's version
    std::string platformKey;        // this platform's key in the manifest
    bool allowInsecureHttp = false; // test builds only: http endpoint and package URLs
    std::filesystem::path program;  // the file an installation replaces
};

// The compiled-in settings of this build (in test builds, KELVRA_UPDATE_* variables may override
// the endpoint and the key).
UpdaterSettings productUpdaterSettings();
// This platform's key in update manifests ("linux-x86_64").
std::string updatePlatformKey();
// Replaces `program` by `package` in one step (the old file stays when anything fails). Throws
// std::runtime_error with a short description.
void installProgramFile(const std::filesystem::path& package, const std::filesystem::path& program);

struct FoundUpdate {
    std::string version;
    std::string currentVersion;
    std::string date;
    std::string body;
};

class Updater {
public:
    // error: empty on success. A failed call leaves the last found update and any verified download.
    using CheckDone = std::function<void(std::optional<FoundUpdate> update, std::string error)>;
    using Done = std::function<void(std::string error)>;
    // {"event":"Started","contentLength":n|null} | {"event":"Progress","chunkLength":n} | {"event":"Finished"}
    using Progress = std::function<void(Json event)>;

    explicit Updater(UpdaterSettings settings);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    void check(CheckDone done);

    // Claims the single download/installation slot; false while another one runs. The claim is
    // released when the job it was taken for finishes.
    bool claim();
    // Each of these requires a claim; `version` must be the update found by the last check.
    void download(std::string version, Progress progress, Done done);
    void install(Done done);
    void downloadAndInstall(std::string version, Progress progress, Done done);

    // Stops the thread; pending work is dropped and callbacks are not called after this returns.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kelvra
