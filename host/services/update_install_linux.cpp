// Installing an update of the per-user bundle on Linux. The package is a .tar.gz with one top folder
// "kelvra-zav-<version>/". It is listed first (every member inside that folder, no ".." and no name
// tar had to escape), unpacked by tar as a child process with fixed arguments into
// versions/<version>.partial, checked again on disk (only folders, files and symbolic links that stay
// inside; no hard links),
// renamed to versions/<version>, and `current` is switched to it by renaming a new link over the old
// one. The running program keeps its own folder; a failure anywhere leaves `current` as it was.
#include "services/updater.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace kelvra {
namespace fs = std::filesystem;

std::string updatePlatformKey() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
#error "no update platform key for this architecture"
#endif
}

namespace {

constexpr int kTarTimeoutMs = 300000; // a quiet tar this long is stuck
constexpr qsizetype kListingLimit = 16 << 20; // bytes of member names
constexpr std::size_t kMemberLimit = 100000;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

QString tarProgram() {
    for (const char* candidate : {"/usr/bin/tar", "/bin/tar"})
        if (::access(candidate, X_OK) == 0) return QString::fromLatin1(candidate);
    fail("tar is not installed");
}

// Runs tar with `arguments` and answers its standard output; throws when it fails.
QByteArray runTar(const QStringList& arguments) {
    QProcess tar;
    QProcessEnvironment env;
    env.insert("LC_ALL", "C");
    env.insert("PATH", "/usr/bin:/bin"); // for the decompressor tar starts
    tar.setProcessEnvironment(env);
    tar.setProcessChannelMode(QProcess::SeparateChannels);
    tar.start(tarProgram(), arguments, QIODevice::ReadOnly);
    if (!tar.waitForStarted()) fail("tar did not start");
    QByteArray out;
    while (tar.state() != QProcess::NotRunning) {
        if (!tar.waitForReadyRead(kTarTimeoutMs) && tar.state() != QProcess::NotRunning) {
            tar.kill();
            tar.waitForFinished();
            fail("tar took too long");
        }
        out += tar.readAllStandardOutput();
        if (out.size() > kListingLimit) {
            tar.kill();
            tar.waitForFinished();
            fail("the package lists too many members");
        }
    }
    tar.waitForFinished();
    out += tar.readAllStandardOutput();
    if (tar.exitStatus() != QProcess::NormalExit || tar.exitCode() != 0) {
        const QByteArray err = tar.readAllStandardError().left(300).trimmed();
        fail("tar failed: " + err.toStdString());
    }
    return out;
}

// Every member must be the top folder or inside it.
void checkListing(const QByteArray& listing, const std::string& top) {
    const QList<QByteArray> names = listing.split('\n');
    std::size_t members = 0;
    for (const QByteArray& raw : names) {
        if (raw.isEmpty()) continue;
        if (++members > kMemberLimit) fail("the package has too many members");
        const std::string name = raw.toStdString();
        // tar escapes control characters and backslashes: such a name is refused rather than guessed.
        if (name.find('\\') != std::string::npos) fail("the package has a member with an unusual name");
        if (name != top && name != top + "/" && !name.starts_with(top + "/"))
            fail("the package has a member outside its folder " + top + ": " + name);
        for (const auto& part : fs::path(name))
            if (part == "..") fail("the package has a member with \"..\": " + name);
    }
    if (members == 0) fail("the package is empty");
}

bool inside(const fs::path& base, const fs::path& path) {
    const fs::path relative = path.lexically_normal().lexically_relative(base.lexically_normal());
    return !relative.empty() && *relative.begin() != ".." && !relative.is_absolute();
}

// What tar wrote: only folders, regular files and links whose targets stay inside `base`.
void checkUnpacked(const fs::path& base) {
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            const fs::path target = fs::read_symlink(it->path());
            if (target.is_absolute() || !inside(base, it->path().parent_path() / target))
                fail("the package has a link pointing outside it: " + it->path().lexically_relative(base).string());
        } else if (fs::is_regular_file(status)) {
            // A hard link may name a file anywhere on this file system: the packages have none.
            if (fs::hard_link_count(it->path()) > 1)
                fail("the package has a hard link: " + it->path().lexically_relative(base).string());
        } else if (!fs::is_directory(status)) {
            fail("the package has a special file: " + it->path().lexically_relative(base).string());
        }
    }
}

void syncFolder(const fs::path& dir) {
    // Make the renames durable (best effort).
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

fs::path installBundle(const fs::path& package, const ProgramInstall& install, const std::string& version) {
    if (install.kind != InstallKind::Bundle) fail("this copy of the program is not a per-user installation");
    if (!isSafeVersionName(version)) fail("the version is not a usable folder name: " + version);
    if (version == install.version) fail("this version is the one running");
    const std::string top = "kelvra-zav-" + version;
    const QString archive = QString::fromStdString(package.string());

    checkListing(runTar({"--list", "--gzip", "--quoting-style=escape", "--file", archive}), top);

    const fs::path versions = install.versions();
    const fs::path partial = versions / (version + ".partial");
    const fs::path target = versions / version;
    fs::remove_all(partial);
    fs::create_directory(partial);
    try {
        runTar({"--extract", "--gzip", "--file", archive, "--directory", QString::fromStdString(partial.string()),
                "--strip-components=1", "--no-same-owner", "--no-same-permissions", "--no-overwrite-dir",
                "--delay-directory-restore"});
        checkUnpacked(partial);
        const fs::path program = partial / install.inBundle;
        struct stat st {};
        if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
            fail("the package has no program at " + install.inBundle.string());
        fs::remove_all(target); // an earlier attempt's folder (never the running one: checked above)
        fs::rename(partial, target);
    } catch (...) {
        std::error_code ec;
        fs::remove_all(partial, ec);
        throw;
    }
    syncFolder(versions);

    // `current` names the new folder in one step: a new link under a temporary name renamed over it.
    const fs::path link = install.root / (".current.new-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove(link, ec);
    if (::symlink(("versions/" + version).c_str(), link.c_str()) != 0)
        fail(std::string("cannot make the link to the new version: ") + std::strerror(errno));
    if (::rename(link.c_str(), install.current().c_str()) != 0) {
        const int error = errno;
        fs::remove(link, ec);
        fail(std::string("cannot switch to the new version: ") + std::strerror(error));
    }
    syncFolder(install.root);
    return target / install.inBundle;
}

std::vector<fs::path> tidyVersions(const ProgramInstall& install) {
    std::vector<fs::path> removed;
    if (install.kind != InstallKind::Bundle) return removed;
    const auto running = SemVer::parse(install.version);
    std::error_code ec;
    const fs::path currentTarget = fs::weakly_canonical(install.current(), ec);

    std::vector<std::pair<SemVer, fs::path>> older;
    for (const auto& entry : fs::directory_iterator(install.versions(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name == install.version) continue;
        if (name.ends_with(".partial") || name.starts_with(".download-")) {
            removed.push_back(entry.path()); // left by an installation that did not finish
            continue;
        }
        const auto version = SemVer::parse(name);
        if (!running || !version || !(*version < *running) || !entry.is_directory()) continue;
        if (fs::weakly_canonical(entry.path(), ec) == currentTarget) continue;
        older.emplace_back(*version, entry.path());
    }
    // The newest of the older ones is the previous version: it stays.
    std::sort(older.begin(), older.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 1; i < older.size(); ++i) removed.push_back(older[i].second);
    for (const auto& path : removed) fs::remove_all(path, ec);
    return removed;
}

} // namespace kelvra
