/*
 * Prepares what a sign-in entry runs and exposes switching it as commands. The running program's
 * path goes through `autostartProgram`, the platform's `Autostart` is built from the result, and
 * the three command handlers share that object. `desktopEntryExec` separately turns a path into an
 * Exec value.
 */
#include "services/autostart.h"

#include "services/program_file.h"

namespace kelvra {

// Three passes whose order matters: quoting with its own backslashes, doubling of '%', then
// doubling of every backslash, including those the first pass added. So `/opt/a b$` becomes
// `"/opt/a b\$"` and finally `"/opt/a b\\$" --minimized`.
std::optional<std::string> desktopEntryExec(std::string_view program) {
    if (program.empty() || program.find_first_of("\n\r") != std::string_view::npos) return std::nullopt;
    constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
    std::string argument;
    if (program.find_first_of(kReserved) == std::string_view::npos) {
        argument = program;
    } else {
        argument = "\"";
        for (char c : program) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
            argument += c;
        }
        argument += "\"";
    }
    // Field codes start with '%'; a literal one is doubled.
    std::string withPercent;
    for (char c : argument) {
        withPercent += c;
        if (c == '%') withPercent += '%';
    }
    // The value itself is a string: its backslashes are escaped once more.
    std::string value;
    for (char c : withPercent) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value + " --minimized";
}

std::filesystem::path autostartProgram(const std::filesystem::path& program) {
    const std::filesystem::path version = program.parent_path();
    const std::filesystem::path versions = version.parent_path();
    // `/home/u/k/versions/1.2/app` becomes `/home/u/k/current/app`, while `/versions/1.2/app`,
    // directly under the root, stays as it is.
    if (program.is_absolute() && versions.filename() == "versions" && !version.filename().empty() &&
        versions.parent_path() != versions.root_path())
        return versions.parent_path() / "current" / program.filename();
    return program;
}

void bindAutostart(CommandTable& table) {
    bindAutostart(table, std::shared_ptr<Autostart>(makePlatformAutostart(autostartProgram(programFile()))));
}

void bindAutostart(CommandTable& table, std::shared_ptr<Autostart> autostart) {
    // Turns a system refusal into a `CommandError` with user-readable text, for the two handlers
    // that change the registration; the query below needs a different sentence, so it catches for
    // itself.
    auto guarded = [](auto&& body) -> Answer {
        try {
            return body();
        } catch (const std::runtime_error& e) {
            throw CommandError(std::string("Не удалось изменить автозапуск: ") + e.what());
        }
    };
    table.add("autostart:enable", [autostart, guarded](Args&, const CallContext&) -> Answer {
        return guarded([&] {
            autostart->enable();
            return Answer(Json(nullptr));
        });
    });
    table.add("autostart:disable", [autostart, guarded](Args&, const CallContext&) -> Answer {
        return guarded([&] {
            autostart->disable();
            return Answer(Json(nullptr));
        });
    });
    table.add("autostart:is_enabled", [autostart](Args&, const CallContext&) -> Answer {
        try {
            return Json(autostart->isEnabled());
        } catch (const std::runtime_error& e) {
            throw CommandError(std::string("Не удалось узнать состояние автозапуска: ") + e.what());
        }
    });
}

} // namespace kelvra
