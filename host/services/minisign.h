// Verification of minisign signatures (Ed25519, libsodium): the public key as minisign writes it,
// the detached signature file, both legacy ("Ed": the whole message signed) and pre-hashed ("ED":
// BLAKE2b-512 of the message signed) forms, and the trusted comment's global signature.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvra {

class MinisignError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> keyId{};
    std::array<std::uint8_t, 32> key{};

    // Accepts the public-key file's text (comment line + key line), the key line alone, or the
    // base64 of the file's text (the form the updater's settings carry). Throws MinisignError.
    static MinisignPublicKey parse(std::string_view text);
};

struct MinisignSignature {
    bool prehashed = false; // "ED"
    std::array<std::uint8_t, 8> keyId{};
    std::array<std::uint8_t, 64> signature{};
    std::string trustedComment; // the text after "trusted comment: "
    std::array<std::uint8_t, 64> globalSignature{};

    // Accepts the signature file's text or its base64 (the form update manifests carry).
    static MinisignSignature parse(std::string_view text);
};

// Throws MinisignError unless `signature` by `key` covers the file's bytes and its trusted comment.
void verifyFile(const MinisignPublicKey& key, const MinisignSignature& signature, const std::filesystem::path& file);
// Same for bytes in memory.
void verifyBytes(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view message);

// Standard base64 with padding; nothing else is accepted (whitespace at the ends is trimmed).
std::string base64Decode(std::string_view text);

} // namespace kelvra
