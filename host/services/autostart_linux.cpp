// Autostart on Linux desktops: an entry in the XDG autostart folder, written atomically.
#include "services/autostart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra {
namespace {

namespace fs = std::filesystem;

fs::path configHome() {
    // A relative path is ignored here and for HOME, so the entry does not end up under the current
    // directory.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home) / ".config";
    // Reached when the environment names no usable folder; the user database is the last source
    // before giving up.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir) / ".config";
    throw std::runtime_error("не найдена домашняя папка");
}

// Carriage returns are dropped at the end too, so a file with CRLF line ends still matches the
// exact comparisons in isEnabled().
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

class XdgAutostart final : public Autostart {
public:
    explicit XdgAutostart(fs::path program) : program_(std::move(program)) {}

    // Reads the entry as a desktop would: the file must exist, hold a non-empty Exec in its main
    // group and not be switched off by one of two keys. A file that cannot be opened counts as not
    // enabled.
    bool isEnabled() override {
        const fs::path file = entryPath();
        std::ifstream in(file);
        if (!in) return false;
        bool inEntry = false;
        bool hasExec = false;
        std::string line;
        while (std::getline(in, line)) {
            line = trim(line);
            if (!line.empty() && line.front() == '[') {
                // Keys of other groups, such as desktop actions, have their own Exec and must not
                // count.
                inEntry = line == "[Desktop Entry]";
                continue;
            }
            if (!inEntry) continue;
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = trim(line.substr(0, eq));
            const std::string value = trim(line.substr(eq + 1));
            // Either switch decides at once, wherever Exec stands, which is why Exec is only noted
            // until the end of the file.
            if (key == "Hidden" && value == "true") return false;
            if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
            if (key == "Exec" && !value.empty()) hasExec = true;
        }
        return hasExec;
    }

    void enable() override {
        // Checked before the disk is touched, so a path that cannot be written leaves an existing
        // entry as it was.
        const auto exec = desktopEntryExec(program_.string());
        if (!exec) throw std::runtime_error("путь к программе нельзя записать в ярлык");
        std::ostringstream entry;
        entry << "[Desktop Entry]\n"
              << "Type=Application\n"
              << "Name=Kelvra Zav\n"
              << "Comment=Kelvra Zav in the tray at sign-in\n"
              << "Exec=" << *exec << "\n"
              << "Terminal=false\n"
              << "X-GNOME-Autostart-enabled=true\n";
        const fs::path file = entryPath();
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (ec) throw std::runtime_error("папка автозапуска: " + ec.message());
        writeAtomically(file, entry.str());
    }

    void disable() override {
        std::error_code ec;
        // Removing a file that does not exist sets no error, so disabling twice succeeds.
        fs::remove(entryPath(), ec);
        if (ec) throw std::runtime_error("не удалось удалить ярлык автозапуска: " + ec.message());
    }

private:
    static fs::path entryPath() { return configHome() / "autostart" / "app.kelvra.vid.desktop"; }

    // Writes a temporary file and renames it over the target, so a reader sees either the old
    // entry or the complete new one. The parent folder must exist.
    static void writeAtomically(const fs::path& file, const std::string& text) {
        // The temporary file sits beside the target because rename() cannot cross file systems;
        // mkstemp() fills in the X characters.
        std::string temp = file.string() + ".XXXXXX";
        const int fd = ::mkstemp(temp.data());
        if (fd < 0) throw std::runtime_error(std::string("ярлык автозапуска: ") + std::strerror(errno));
        // mkstemp() creates the file with mode 0600; the entry gets the usual mode of a readable
        // file.
        bool ok = ::fchmod(fd, 0644) == 0;
        std::size_t written = 0;
        while (ok && written < text.size()) {
            // A write may take only part of the text, so the next one starts after the bytes
            // already written.
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) written += std::size_t(n);
        }
        // The data reaches the disk before the rename, or a crash could leave the new name on an
        // empty file.
        ok = ok && ::fsync(fd) == 0;
        // close() may overwrite errno, so the reason for an earlier failure is kept first.
        const int savedErrno = errno;
        ::close(fd);
        if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
            // When ok is true the rename failed and errno is its own; it is read before unlink()
            // can change it.
            const int error = ok ? errno : savedErrno;
            ::unlink(temp.c_str());
            throw std::runtime_error(std::string("ярлык автозапуска: ") + std::strerror(error));
        }
    }

    fs::path program_;
};

} // namespace

std::unique_ptr<Autostart> makePlatformAutostart(std::filesystem::path program) {
    return std::make_unique<XdgAutostart>(std::move(program));
}

} // namespace kelvra
