/*
 * Guards the vault entry: save() lets a token through only if it is well-formed UTF-8 within the
 * length limit, and load() checks the encoding again on what comes back. Both rely on utf16Length,
 * which validates and counts in one pass. Errors thrown by the vault itself pass through
 * unchanged.
 */
#include "vault/credential_store.h"

#include <cstdint>
#include <string>

namespace kelvra {

VaultError vaultUnavailable(std::string_view description) {
    return VaultError("Couldn't access platform secure storage: " + std::string(description));
}

VaultError vaultFailure(std::string_view description) {
    return VaultError("Platform secure storage failure: " + std::string(description));
}

VaultError vaultBadEncoding() { return VaultError("Data is not UTF-8 encoded"); }

VaultError vaultTooLong() {
    // The limit is counted in two-byte units, so the text shows 1280 * 2 = 2560.
    return VaultError("Attribute 'password encoded as UTF-16' is longer than platform limit of " +
                      std::to_string(kMaxTokenUtf16Units * 2) + " chars");
}

std::optional<std::size_t> utf16Length(std::string_view utf8) noexcept {
    std::size_t units = 0;
    std::size_t i = 0;
    const auto byteAt = [&](std::size_t k) { return static_cast<std::uint8_t>(utf8[k]); };
    while (i < utf8.size()) {
        const std::uint8_t lead = byteAt(i);
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if (lead < 0x80) {
            length = 1;
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07u;
        } else {
            // A continuation byte in lead position (0x80 to 0xBF) or a lead of 0xF8 and above.
            return std::nullopt;
        }
        // Must come before the loop below, which would otherwise read past the end of a cut-off
        // sequence.
        if (i + length > utf8.size()) {
            return std::nullopt;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const std::uint8_t next = byteAt(i + k);
            if ((next & 0xC0) != 0x80) {
                return std::nullopt;
            }
            cp = (cp << 6) | (next & 0x3Fu);
        }
        // Smallest code point that needs each length, indexed by length. C0 80 decodes to 0, below
        // 0x80, and is refused as overlong.
        static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return std::nullopt;
        }
        // Code points above U+FFFF take a surrogate pair: F0 9F 98 80 is U+1F600, so four bytes
        // add 2 units.
        units += cp >= 0x10000 ? 2 : 1;
        i += length;
    }
    return units;
}

void CredentialStore::save(std::string_view token) {
    const auto units = utf16Length(token);
    if (!units) {
        throw vaultBadEncoding();
    }
    if (*units > kMaxTokenUtf16Units) {
        throw vaultTooLong();
    }
    vault_->write(kCredentialService, kCredentialAccount, token);
}

std::optional<SecretText> CredentialStore::load() {
    auto secret = vault_->read(kCredentialService, kCredentialAccount);
    // An absent entry passes through as nullopt; the length limit is not applied on reading.
    if (secret && !utf16Length(secret->view())) {
        throw vaultBadEncoding();
    }
    return secret;
}

void CredentialStore::clear() { vault_->remove(kCredentialService, kCredentialAccount); }

} // namespace kelvra
