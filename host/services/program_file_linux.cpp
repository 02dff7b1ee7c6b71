#include "services/program_file.h"

#include <system_error>

#include <unistd.h>

namespace kelvra {
namespace fs = std::filesystem;

fs::path programFile() {
    static const fs::path path = [] {
        std::error_code ec;
        auto resolved = fs::read_symlink("/proc/self/exe", ec);
        return ec ? fs::path() : resolved;
    }();
    return path;
}

bool isSafeVersionName(const std::string& version) {
    if (version.empty() || version.size() > 64 || version[0] == '.') return false;
    for (const char c : version) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                        c == '-' || c == '+';
        if (!ok) return false;
    }
    return true;
}

ProgramInstall describeInstall(const fs::path& program) {
    ProgramInstall install;
    install.program = program;
    const fs::path normal = program.lexically_normal();
    const auto writable = [](const fs::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; };

    // The nearest folder above the program whose parent is "versions".
    for (fs::path dir = normal.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
        if (dir.parent_path().filename() != "versions") continue;
        const std::string version = dir.filename().string();
        const fs::path root = dir.parent_path().parent_path();
        if (!isSafeVersionName(version) || !writable(dir.parent_path()) || !writable(root)) break;
        install.kind = InstallKind::Bundle;
        install.root = root;
        install.version = version;
        install.inBundle = normal.lexically_relative(dir);
        install.launcher = root.parent_path().parent_path() / "bin" / "kelvra-zav";
        return install;
    }
    const std::string text = normal.string();
    if (text.starts_with("/usr/") || !writable(normal.parent_path()))
        install.kind = InstallKind::System;
    return install;
}

fs::path programToStart(const ProgramInstall& install) {
    if (install.kind != InstallKind::Bundle) return install.program;
    if (::access(install.launcher.c_str(), X_OK) == 0) return install.launcher;
    return install.current() / install.inBundle;
}

} // namespace kelvra
