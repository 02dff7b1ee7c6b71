#include "shell/bridge_route.h"

#include <memory>

namespace kelvra {
namespace {

// An outcome travelling from a bridge thread to the UI thread; wiped however its trip ends.
struct Travelling {
    Outcome outcome;
    explicit Travelling(Outcome&& o) : outcome(std::move(o)) {}
    ~Travelling() { wipeOutcome(outcome); }
    Travelling(const Travelling&) = delete;
    Travelling& operator=(const Travelling&) = delete;
};

} // namespace

void BridgeRoute::call(std::string command, std::string argsJson, std::string windowLabel, Answer answer) const {
    UiThread* ui = &ui_;
    threads_.call(std::move(command), std::move(argsJson), std::move(windowLabel),
                  [ui, answer = std::move(answer)](Outcome& outcome) mutable {
                      auto travelling = std::make_shared<Travelling>(std::move(outcome));
                      ui->post([answer = std::move(answer), travelling] { answer(travelling->outcome); });
                  });
}

} // namespace kelvra
