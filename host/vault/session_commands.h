// Host commands over the credential store:
//   session_save  { refreshToken: string } → null
//   session_load  {}                       → the stored token (string), or null when nothing is stored
//   session_clear {}                       → null, also when nothing was stored
// Errors are the vault's texts (credential_store.h). The token never reaches a log or an error text.
#pragma once

#include "bridge/command.h"
#include "vault/credential_store.h"

#include <functional>
#include <memory>

namespace kelvra {

using VaultFactory = std::function<std::unique_ptr<CredentialVault>()>;

// Binds the three commands on the platform's vault.
void bindSessionCommands(CommandTable& table);
// Same, with the vault each call opens (tests).
void bindSessionCommands(CommandTable& table, VaultFactory openVault);

} // namespace kelvra
