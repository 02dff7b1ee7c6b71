/*
 * Parses minisign public keys and signatures and checks messages against them with libsodium. Both
 * parse functions unwrap the text, split it into lines and check the decoded length and algorithm
 * letters before copying bytes into fixed-size fields. verifyBytes and verifyFile then choose what
 * was signed, the message itself or its hash, and both end in verifyMessage. A failed check throws
 * MinisignError, so a normal return is the only sign of success.
 */
#include "services/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace kelvra {
namespace {

// The result is a view into the caller's buffer, which must outlive it.
std::string_view trim(std::string_view s) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The views point into `text`, so callers keep the decoded file in a local string while they use
// them. Blank lines at the end are dropped but those in the middle stay, because the parsers rely
// on exact line counts: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // With `<=`, text ending in a newline gets one more pass that yields an empty last line. When
    // no newline is left, `end` is the text's size, so `start` moves past it and the loop stops.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        start = end + 1;
    }
    while (!out.empty() && trim(out.back()).empty()) out.pop_back();
    return out;
}

void ensureSodium() {
    // sodium_init returns 1 when the library is already initialised, so repeated calls are fine
    // and only a negative value is a failure.
    if (sodium_init() < 0) throw MinisignError("libsodium could not be initialised");
}

// Text that is not a minisign file but could be its base64 gets decoded first.
std::string unwrapBase64(std::string_view text, std::string_view expectedStart) {
    text = trim(text);
    if (text.substr(0, expectedStart.size()) == expectedStart) return std::string(text);
    std::string decoded = base64Decode(text);
    // The decoded text must itself begin as expected, so only one layer of base64 is unwrapped.
    if (std::string_view(decoded).substr(0, expectedStart.size()) != expectedStart)
        throw MinisignError("not a minisign file");
    return decoded;
}

} // namespace

std::string base64Decode(std::string_view text) {
    ensureSodium();
    text = trim(text);
    // Four characters carry three bytes, and the extra 3 cover a remainder: 56 characters reserve
    // 45 bytes, of which 42 are used. The string is cut to the real length after decoding.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are set to be ignored, so a line break inside the text is an error. Because
    // `end` is passed, libsodium reports where it stopped instead of failing on trailing
    // characters, hence the comparison with the text's end.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        throw MinisignError("invalid base64");
    out.resize(length);
    return out;
}

MinisignPublicKey MinisignPublicKey::parse(std::string_view text) {
    std::string keyLine;
    const std::string_view trimmed = trim(text);
    // The 42 key bytes encode to exactly 56 characters without padding, and the leading letters
    // "Ed" always encode to "RW". The base64 of a whole file starts with "dW" instead, so the two
    // forms cannot be confused.
    if (trimmed.substr(0, 2) == "RW" && trimmed.find('\n') == std::string_view::npos && trimmed.size() == 56) {
        keyLine = std::string(trimmed);
    } else {
        const std::string file = unwrapBase64(text, "untrusted comment:");
        const auto l = lines(file);
        if (l.size() != 2) throw MinisignError("a minisign public key has two lines");
        keyLine = std::string(trim(l[1]));
    }
    const std::string raw = base64Decode(keyLine);
    // 42 bytes are 2 algorithm letters, 8 of key id and 32 of key. The size check keeps the copies
    // below within bounds.
    if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') throw MinisignError("not an Ed25519 minisign public key");
    MinisignPublicKey key;
    std::memcpy(key.keyId.data(), raw.data() + 2, 8);
    std::memcpy(key.key.data(), raw.data() + 10, 32);
    return key;
}

MinisignSignature MinisignSignature::parse(std::string_view text) {
    const std::string file = unwrapBase64(text, "untrusted comment:");
    const auto l = lines(file);
    if (l.size() != 4) throw MinisignError("a minisign signature has four lines");
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (l[2].substr(0, kTrusted.size()) != kTrusted) throw MinisignError("the trusted comment is missing");

    const std::string raw = base64Decode(l[1]);
    // 74 bytes are 2 letters, 8 of key id and 64 of signature. The second letter decides whether
    // the message or its hash was signed.
    if (raw.size() != 74 || raw[0] != 'E' || (raw[1] != 'd' && raw[1] != 'D'))
        throw MinisignError("unsupported signature algorithm");
    const std::string global = base64Decode(l[3]);
    if (global.size() != 64) throw MinisignError("malformed global signature");

    MinisignSignature sig;
    sig.prehashed = raw[1] == 'D';
    std::memcpy(sig.keyId.data(), raw.data() + 2, 8);
    std::memcpy(sig.signature.data(), raw.data() + 10, 64);
    // Kept without trimming, since the global signature covers these exact bytes; a lost trailing
    // space would make it fail.
    sig.trustedComment = std::string(l[2].substr(kTrusted.size()));
    std::memcpy(sig.globalSignature.data(), global.data(), 64);
    return sig;
}

namespace {

// `message` is whatever was really signed: the raw bytes for legacy signatures, the 64-byte hash
// for pre-hashed ones. Comparing key ids first gives a clearer error than a failed signature
// would.
void verifyMessage(const MinisignPublicKey& key, const MinisignSignature& sig, const unsigned char* message,
                   std::size_t length) {
    if (key.keyId != sig.keyId) throw MinisignError("the signature was made with another key");
    if (crypto_sign_verify_detached(sig.signature.data(), message, length, key.key.data()) != 0)
        throw MinisignError("signature verification failed");
    // The global signature covers the 64 signature bytes followed by the comment, which ties the
    // comment to this signature: one copied from another signature file is rejected.
    std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trustedComment.begin(), sig.trustedComment.end());
    if (crypto_sign_verify_detached(sig.globalSignature.data(), global.data(), global.size(), key.key.data()) != 0)
        throw MinisignError("the trusted comment's signature is invalid");
}

} // namespace

void verifyBytes(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view message) {
    ensureSodium();
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    if (!sig.prehashed) {
        verifyMessage(key, sig, bytes, message.size());
        return;
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes, message.size(), nullptr, 0);
    verifyMessage(key, sig, hash.data(), hash.size());
}

void verifyFile(const MinisignPublicKey& key, const MinisignSignature& sig, const std::filesystem::path& file) {
    ensureSodium();
    std::ifstream in(file, std::ios::binary);
    if (!in) throw MinisignError("cannot read the signed file");
    if (!sig.prehashed) {
        // Legacy signatures cover the message itself, so it has to be in memory.
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        verifyMessage(key, sig, reinterpret_cast<const unsigned char*>(content.data()), content.size());
        return;
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buffer(1 << 16);
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count, so they are hashed before the loop condition is tested again. A file of 100000 bytes
    // is hashed as 65536 and then 34464.
    while (in) {
        in.read(buffer.data(), std::streamsize(buffer.size()));
        const auto got = in.gcount();
        if (got > 0)
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                      static_cast<unsigned long long>(got));
    }
    // Reaching the end of the file also sets the fail bit, so only bad() tells a real read error
    // from a normal finish.
    if (in.bad()) throw MinisignError("cannot read the signed file");
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    verifyMessage(key, sig, hash.data(), hash.size());
}

} // namespace kelvra
