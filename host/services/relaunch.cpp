#include "services/relaunch.h"

#include "services/program_file.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <cstdio>

namespace kelvra {

std::vector<std::string> relaunchArguments(const std::vector<std::string>& current) {
    std::vector<std::string> out;
    std::copy_if(current.begin(), current.end(), std::back_inserter(out),
                 [](const std::string& a) { return a != "--minimized"; });
    return out;
}

void bindRelaunch(CommandTable& table, UiThread& ui) {
    bindRelaunch(
        table, ui, [] { return programToStart(describeInstall(programFile())); },
        [] {
            std::vector<std::string> args;
            const QStringList all = QCoreApplication::arguments();
            for (qsizetype i = 1; i < all.size(); ++i) args.push_back(all[i].toStdString());
            return args;
        },
        [] { QCoreApplication::exit(0); });
}

void bindRelaunch(CommandTable& table, UiThread& ui, std::filesystem::path program,
                  std::function<std::vector<std::string>()> currentArguments, std::function<void()> quit) {
    bindRelaunch(
        table, ui, [program] { return program; }, std::move(currentArguments), std::move(quit));
}

void bindRelaunch(CommandTable& table, UiThread& ui, std::function<std::filesystem::path()> program,
                  std::function<std::vector<std::string>()> currentArguments, std::function<void()> quit) {
    table.add("process:relaunch", [&ui, program, currentArguments, quit](Args&, const CallContext&) -> Answer {
        try {
            startAfterExit(program(), relaunchArguments(currentArguments()));
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "перезапуск: %s\n", e.what());
            throw CommandError("Не удалось перезапустить программу");
        }
        ui.post(quit);
        return Json(nullptr);
    });
}

} // namespace kelvra
