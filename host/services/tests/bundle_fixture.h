// Per-user installations in a temporary folder for the updater's tests: <root>/versions/<V>/bin/
// kelvra-zav with `current` naming it, and packages made with tar the way the release script does.
#pragma once

#include "minisign_fixture.h"
#include "services/program_file.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace kelvra::testing {

inline std::filesystem::path makeTempDir(const char* what) {
    std::string pattern = std::string("/tmp/kelvra-") + what + ".XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
}

inline void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

inline std::string shellQuoted(const std::string& text) { return "'" + text + "'"; }

// Writes `files` (path inside the folder → content; a content starting with "->" makes a symbolic
// link to the rest, "=>" a hard link to that file of the folder) under `folder`; "bin/…" files are
// executable.
inline void writeTree(const std::filesystem::path& folder, const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) {
        const auto path = folder / name;
        std::filesystem::create_directories(path.parent_path());
        if (content.starts_with("->")) {
            std::filesystem::create_symlink(content.substr(2), path);
            continue;
        }
        if (content.starts_with("=>")) {
            std::filesystem::create_hard_link(folder / content.substr(2), path);
            continue;
        }
        writeText(path, content);
        if (name.starts_with("bin/")) std::filesystem::permissions(path, std::filesystem::perms(0755));
    }
}

// A per-user installation of `version` under `home`/.local/share/kelvra-zav.
struct Bundle {
    std::filesystem::path home;
    std::filesystem::path root;
    std::string version;

    Bundle(const std::filesystem::path& home_, const std::string& version_, const std::string& program)
        : home(home_), root(home_ / ".local/share/kelvra-zav"), version(version_) {
        writeTree(root / "versions" / version, {{"bin/kelvra-zav", program}, {"share/readme", "old"}});
        std::filesystem::create_directory_symlink("versions/" + version, root / "current");
    }
    std::filesystem::path program() const { return root / "versions" / version / "bin/kelvra-zav"; }
    ProgramInstall install() const { return describeInstall(program()); }
    // What `current` names, as written in the link.
    std::string current() const { return std::filesystem::read_symlink(root / "current").string(); }
    std::set<std::string> versions() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(root / "versions"))
            names.insert(e.path().filename().string());
        return names;
    }
};

// A .tar.gz of `files` inside the top folder `top` (tar's --transform may rename members after).
inline std::filesystem::path makePackage(const std::filesystem::path& work, const std::string& top,
                                         const std::map<std::string, std::string>& files,
                                         const std::string& transform = {}) {
    const auto staging = work / "staging";
    std::filesystem::remove_all(staging);
    writeTree(staging / top, files);
    const auto package = work / (top + "-linux-x86_64.tar.gz");
    run("tar -czf " + shellQuoted(package.string()) + " -C " + shellQuoted(staging.string()) +
        (transform.empty() ? std::string() : " --transform " + shellQuoted(transform)) + " " + shellQuoted(top));
    std::filesystem::remove_all(staging);
    return package;
}

} // namespace kelvra::testing
