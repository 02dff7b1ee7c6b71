/*
 * Registers handlers that each open a vault through the factory, wrap it in a CredentialStore and
 * run one operation. Their store work runs inside translatingVaultErrors, which turns a VaultError
 * into a CommandError with the same text and lets other exceptions through.
 */
#include "vault/session_commands.h"

#include <utility>

namespace kelvra {
namespace {

template <typename Fn> Answer translatingVaultErrors(Fn&& body) {
    try {
        return body();
    } catch (const VaultError& e) {
        throw CommandError(e.what());
    }
}

} // namespace

void bindSessionCommands(CommandTable& table) { bindSessionCommands(table, &makePlatformVault); }

void bindSessionCommands(CommandTable& table, VaultFactory openVault) {
    // The handlers run after this function has returned, so they share ownership of the factory
    // instead of referring to the parameter.
    auto factory = std::make_shared<VaultFactory>(std::move(openVault));

    table.add("session_save", [factory](Args& args, const CallContext&) -> Answer {
        SecretText token(args.string("refreshToken"));
        return translatingVaultErrors([&] {
            CredentialStore((*factory)()).save(token.view());
            return Answer(Json(nullptr));
        });
    });

    // An absent entry gives null, while a stored empty token gives "".
    table.add("session_load", [factory](Args&, const CallContext&) -> Answer {
        return translatingVaultErrors([&] {
            auto token = CredentialStore((*factory)()).load();
            return token ? Answer(Json(std::string(token->view()))) : Answer(Json(nullptr));
        });
    });

    table.add("session_clear", [factory](Args&, const CallContext&) -> Answer {
        return translatingVaultErrors([&] {
            CredentialStore((*factory)()).clear();
            return Answer(Json(nullptr));
        });
    });
}

} // namespace kelvra
