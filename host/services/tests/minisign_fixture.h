// A throw-away minisign key pair made with Debian's minisign, and signatures made with it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <sodium.h>

namespace kelvra::testing {

inline std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

inline std::string base64(const std::string& bytes) {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminator
    return out;
}

class MinisignKey {
public:
    MinisignKey() {
        char pattern[] = "/tmp/kelvra-minisign.XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        run("minisign -G -W -p '" + (dir_ / "key.pub").string() + "' -s '" + (dir_ / "key.sec").string() + "'");
    }
    ~MinisignKey() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    MinisignKey(const MinisignKey&) = delete;
    MinisignKey& operator=(const MinisignKey&) = delete;

    std::string publicKeyFile() const { return readText(dir_ / "key.pub"); }
    // The form the updater's settings carry: base64 of the two-line file.
    std::string publicKeyBase64() const { return base64(publicKeyFile()); }

    // The signature file of `file`; legacy signs the whole file ("Ed"), else its BLAKE2b hash ("ED").
    std::string sign(const std::filesystem::path& file, bool legacy = false) const {
        const auto sig = dir_ / "out.minisig";
        run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + (dir_ / "key.sec").string() + "' -m '" +
            file.string() + "' -x '" + sig.string() + "' -t 'kelvra test'");
        return readText(sig);
    }

private:
    static void run(const std::string& command) {
        if (std::system((command + " </dev/null >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("failed: " + command);
    }
    std::filesystem::path dir_;
};

} // namespace kelvra::testing
