// The updater service: asks the update server whether a newer version exists, downloads this
// platform's package with progress, verifies its minisign signature and installs it.
//
// All network and file work runs on the service's own thread "updater"; callers get their results
// through callbacks invoked on that thread. One download or installation at a time.
#pragma once

#include "bridge/command.h"
#include "services/program_file.h"
#include "services/update_manifest.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvra {

struct UpdaterSettings {
    std::string endpoint;           // the manifest's URL; empty: this build has no updates
    std::string publicKey;          // minisign public key (file text or its base64)
    std::string currentVersion;     // this program's version
    std::string platformKey;        // this platform's key in the manifest
    bool allowInsecureHttp = false; // test builds only: http endpoint and package URLs
    ProgramInstall install;         // what an installation replaces

    bool enabled() const { return !endpoint.empty(); }
};

// What the updater does in this copy of the program:
//   "off"     the build has no update address or key: nothing is checked
//   "bundle"  checks, downloads and installs (the per-user installation)
//   "system"  checks only; the system's package manager installs
//   "manual"  checks and verifies downloads, but cannot install into this copy
std::string updaterMode(const UpdaterSettings& settings);

// The compiled-in settings of this build (in test builds, KELVRA_UPDATE_* variables may override
// the endpoint and the key, and a bundle's folder name gives the running version).
UpdaterSettings productUpdaterSettings();
// This platform's key in update manifests ("linux-x86_64").
std::string updatePlatformKey();
// Unpacks the verified `package` as <versions>/<version> and switches `current` to it; answers the
// new program file. The running version and `current` stay as they were when anything fails.
// Throws std::runtime_error with a short description.
std::filesystem::path installBundle(const std::filesystem::path& package, const ProgramInstall& install,
                                    const std::string& version);
// Removes what the bundle no longer needs: versions older than the previous one (the newest below
// the running one) and what unfinished installations left. Answers what it removed.
std::vector<std::filesystem::path> tidyVersions(const ProgramInstall& install);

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

    const UpdaterSettings& settings() const;

    void check(CheckDone done);
    // On the updater's thread: tidyVersions() for a bundle (a start-up chore).
    void tidy();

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
