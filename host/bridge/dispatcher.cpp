/*
 * Binds handlers by name and turns one page call into an Outcome. A call passes the permission
 * check, then the lookup, then argument parsing and the handler, and the first step that fails
 * decides the error text. Exceptions from parsing or from the handler become failures here, so
 * they do not reach the thread that dispatched the call.
 */
#include "bridge/dispatcher.h"

#include "bridge/args.h"
#include "bridge/permissions.h"

#include <stdexcept>

namespace kelvra {

void Dispatcher::add(std::string name, Handler handler) {
    if (!handler) throw std::logic_error("empty handler for command " + name);
    // A duplicate leaves the first handler in place. The error text reads the stored key, because
    // `name` has been given up to `emplace`.
    const auto [it, inserted] = handlers_.emplace(std::move(name), std::move(handler));
    if (!inserted) throw std::logic_error("command bound twice: " + it->first);
}

bool Dispatcher::has(std::string_view command) const { return handlers_.find(command) != handlers_.end(); }

Outcome Dispatcher::dispatch(std::string_view command, std::string_view argsJson, std::string_view windowLabel) const {
    if (!mayCall(windowLabel, command))
        return Outcome::failure("command " + std::string(command) + " not allowed for window " +
                                std::string(windowLabel));
    const auto it = handlers_.find(command);
    if (it == handlers_.end()) return Outcome::failure("command " + std::string(command) + " not found");
    try {
        JsonArgs args(command, parseArgs(command, argsJson));
        // The context views the table's own key, which lives as long as the table entry.
        const CallContext call{it->first, windowLabel};
        return Outcome::success(it->second(args, call));
    } catch (const CommandError& e) {
        return Outcome::failure(e.what());
    } catch (const std::exception& e) {
        return Outcome::failure(std::string("command ") + std::string(command) + " failed: " + e.what());
    } catch (...) {
        return Outcome::failure("command " + std::string(command) + " failed");
    }
}

} // namespace kelvra
