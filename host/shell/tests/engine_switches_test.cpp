/*
 * Feeds a user's switch string to withEngineSwitches and compares the entire result, so the order
 * and spacing of the switches are part of what is checked. The user's switches stay in front, and
 * what the host adds is either appended or merged into an existing feature list.
 */
#include "shell/engine_switches.h"

#include <gtest/gtest.h>

namespace kelvra {
namespace {

struct Case {
    const char* name;
    const char* user;
    const char* engine;
};

TEST(EngineSwitchesTest, AddsTheHostsSwitchesAndKeepsTheUsers) {
    // Features are matched by whole names: AudioServiceOutOfProcessX does not count as the
    // feature, so the real name is still added after a comma. With two lists, A and B, the result
    // extends B and leaves A alone.
    const Case cases[] = {
        {"none set", "", "--force-dark-mode --disable-features=AudioServiceOutOfProcess"},
        {"other switches kept in order", "--enable-logging --v=1", "--enable-logging --v=1 --force-dark-mode --disable-features=AudioServiceOutOfProcess"},
        {"dark mode already asked for", "--force-dark-mode", "--force-dark-mode --disable-features=AudioServiceOutOfProcess"},
        {"the user's feature list grows", "--disable-features=SpellCheck --v=1",
         "--disable-features=SpellCheck,AudioServiceOutOfProcess --v=1 --force-dark-mode"},
        {"only the last list counts, so that one grows", "--disable-features=A --disable-features=B",
         "--disable-features=A --disable-features=B,AudioServiceOutOfProcess --force-dark-mode"},
        {"an empty list", "--disable-features=", "--disable-features=AudioServiceOutOfProcess --force-dark-mode"},
        {"the user wants the audio process", "--enable-features=AudioServiceOutOfProcess", "--enable-features=AudioServiceOutOfProcess --force-dark-mode"},
        {"already off", "--disable-features=X,AudioServiceOutOfProcess", "--disable-features=X,AudioServiceOutOfProcess --force-dark-mode"},
        {"a longer name is another feature", "--disable-features=AudioServiceOutOfProcessX",
         "--disable-features=AudioServiceOutOfProcessX,AudioServiceOutOfProcess --force-dark-mode"},
        {"a longer switch is another switch", "--force-dark-mode-x", "--force-dark-mode-x --force-dark-mode --disable-features=AudioServiceOutOfProcess"},
    };
    // A mismatch prints the case name and the loop goes on.
    for (const Case& c : cases) EXPECT_EQ(withEngineSwitches(c.user), c.engine) << c.name;
}

} // namespace
} // namespace kelvra
