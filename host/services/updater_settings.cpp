#include "services/program_file.h"
#include "services/updater.h"
#include "services/updater_config.h"

#include <cstdlib>

namespace kelvra {

UpdaterSettings productUpdaterSettings() {
    UpdaterSettings settings;
    settings.endpoint = KELVRA_UPDATE_ENDPOINT;
    settings.publicKey = KELVRA_UPDATE_PUBKEY;
    settings.currentVersion = KELVRA_APP_VERSION;
    settings.platformKey = updatePlatformKey();
    settings.program = programFile();
#if KELVRA_UPDATER_TEST_HOOKS
    // Test builds only: a local fixture server and its key. The product build has no such switch.
    if (const char* endpoint = std::getenv("KELVRA_UPDATE_ENDPOINT"); endpoint && *endpoint) {
        settings.endpoint = endpoint;
        settings.allowInsecureHttp = true;
    }
    if (const char* key = std::getenv("KELVRA_UPDATE_PUBKEY"); key && *key) settings.publicKey = key;
#endif
    return settings;
}

} // namespace kelvra
