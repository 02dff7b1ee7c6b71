// The one secret the host keeps for the user: the community server's refresh token, in the
// platform's credential vault under the application's identifier. Nothing is cached: every call
// opens the entry by its fixed names, acts and drops it.
//
// Platform-neutral part: the entry's names, the length rule and the error texts. The vault itself
// sits behind `CredentialVault`; credential_store_linux.cpp holds the Secret Service implementation.
#pragma once

#include "vault/secret_text.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvra {

inline constexpr std::string_view kCredentialService = "app.kelvra.vid";
inline constexpr std::string_view kCredentialAccount = "refresh-token";
// The longest token the vault takes, in UTF-16 code units (2560 bytes of UTF-16).
inline constexpr std::size_t kMaxTokenUtf16Units = 1280;

// A vault failure; `what()` is the text the page receives. Never carries the secret.
class VaultError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "Couldn't access platform secure storage: …" — the vault is not there (no Secret Service on the
// bus, no bus) or refuses access (locked collection).
VaultError vaultUnavailable(std::string_view description);
// "Platform secure storage failure: …" — any other failure of the vault.
VaultError vaultFailure(std::string_view description);
// The stored secret is not valid text.
VaultError vaultBadEncoding();
// The token is longer than the vault's limit.
VaultError vaultTooLong();

// Number of UTF-16 code units the UTF-8 text encodes to, or nothing when it is not valid UTF-8
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::optional<std::size_t> utf16Length(std::string_view utf8) noexcept;

// The platform vault, reduced to one entry addressed by service and account. Implementations throw
// VaultError built with the helpers above; "not found" is never an error here.
class CredentialVault {
public:
    virtual ~CredentialVault() = default;
    // Nothing stored → nullopt.
    virtual std::optional<SecretText> read(std::string_view service, std::string_view account) = 0;
    // Creates or replaces the entry.
    virtual void write(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // Removes the entry; nothing to remove is success.
    virtual void remove(std::string_view service, std::string_view account) = 0;
};

// The platform's vault (Linux: the Secret Service over the session bus, through libsecret).
std::unique_ptr<CredentialVault> makePlatformVault();

// The refresh-token entry with the rules every platform shares.
class CredentialStore {
public:
    explicit CredentialStore(std::unique_ptr<CredentialVault> vault) : vault_(std::move(vault)) {}

    // Refuses a token over the limit (the stored entry stays as it was) or one that is not UTF-8.
    void save(std::string_view token);
    std::optional<SecretText> load();
    void clear();

private:
    std::unique_ptr<CredentialVault> vault_;
};

} // namespace kelvra
