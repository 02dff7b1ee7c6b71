// Where this program's executable file is, and how it was installed.
//
// programFile() is resolved once, at the first call (bind time), so it stays right after an
// installation has replaced the file or switched the version under the running process.
//
// Installations the updater tells apart:
//   Bundle  the per-user form: <root>/versions/<V>/…/kelvra-zav, <root>/current → versions/<V>,
//           the launcher <root>/../../bin/kelvra-zav (~/.local/share/kelvra-zav and ~/.local/bin);
//           the updater unpacks a new version beside the old one and switches `current`.
//   System  a program the user cannot replace (a system package under /usr, or a read-only
//           folder): updates come through the system's package manager.
//   Manual  any other copy (a build tree, a file put somewhere by hand): it cannot install the
//           packages the update server offers.
#pragma once

#include <filesystem>
#include <string>

namespace kelvra {

std::filesystem::path programFile();

enum class InstallKind { Bundle, System, Manual };

struct ProgramInstall {
    InstallKind kind = InstallKind::Manual;
    std::filesystem::path program;  // the running executable
    // Bundle only:
    std::filesystem::path root;     // holds versions/ and current
    std::string version;            // the folder name under versions/ the program runs from
    std::filesystem::path inBundle; // the executable's path inside that folder
    std::filesystem::path launcher; // <root>/../../bin/kelvra-zav (it may be missing)

    std::filesystem::path versions() const { return root / "versions"; }
    std::filesystem::path current() const { return root / "current"; }
};

// Looks at where `program` lives (and whether its folders are writable).
ProgramInstall describeInstall(const std::filesystem::path& program);

// What to start to run this program again, now: for a bundle the launcher (or current/…), so it
// is the version `current` names; otherwise the program file itself.
std::filesystem::path programToStart(const ProgramInstall& install);

// A version name that may be used as a folder name under versions/: letters, digits, ".", "-",
// "+", not starting with "." and at most 64 characters.
bool isSafeVersionName(const std::string& version);

} // namespace kelvra
