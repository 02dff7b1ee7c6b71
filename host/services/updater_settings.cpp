#include "services/program_file.h"
#include "services/updater.h"
#include "services/updater_config.h"

#include <cstdlib>
#include <string_view>

namespace kelvra {

UpdaterSettings productUpdaterSettings() {
    UpdaterSettings settings;
    settings.endpoint = KELVRA_UPDATE_URL;
    settings.publicKey = KELVRA_UPDATE_PUBLIC_KEY;
    settings.currentVersion = KELVRA_APP_VERSION;
    settings.platformKey = updatePlatformKey();
    settings.install = describeInstall(programFile());
#if KELVRA_UPDATER_TEST_HOOKS
    // A test makes version N+1 by packaging the same build under another version's folder: there,
    // the running version is the bundle folder's name.
    if (settings.install.kind == InstallKind::Bundle) settings.currentVersion = settings.install.version;
    // Test builds only: a local fixture server and its key. The product build has no such switch.
    if (const char* endpoint = std::getenv("KELVRA_UPDATE_ENDPOINT"); endpoint && *endpoint) {
        settings.endpoint = endpoint;
        settings.allowInsecureHttp = true;
    }
    if (const char* key = std::getenv("KELVRA_UPDATE_PUBKEY"); key && *key) settings.publicKey = key;
    // A system-wide installation, without putting the test build under /usr.
    if (const char* kind = std::getenv("KELVRA_UPDATE_AS_SYSTEM_PACKAGE"); kind && std::string_view(kind) == "1")
        settings.install.kind = InstallKind::System;
#endif
    return settings;
}

} // namespace kelvra
