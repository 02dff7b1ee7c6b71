// Shortcut texts and the table of which window owns which shortcut, over a fake key-grabbing backend.
#include "services/global_shortcut.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kelvra {
namespace {

// `key` counts only when `valid` is true; the refused texts leave it as {} and the test returns
// before looking at it.
struct ParseCase {
    std::string text;
    bool valid;
    ShortcutKey key;
};

// GoogleTest finds this by argument-dependent lookup; the quotes keep the empty text visible as ""
// in a failure message.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseShortcut : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseShortcut, ReadsModifiersAndCode) {
    const ParseCase& c = GetParam();
    const std::optional<ShortcutKey> key = parseShortcut(c.text);
    // Compared for both kinds of row before the early return, so a valid text that parses to
    // nothing fails here instead of slipping out through that return.
    ASSERT_EQ(key.has_value(), c.valid) << c.text;
    if (!key) return;
    EXPECT_EQ(key->control, c.key.control);
    EXPECT_EQ(key->alt, c.key.alt);
    EXPECT_EQ(key->shift, c.key.shift);
    EXPECT_EQ(key->super, c.key.super);
    EXPECT_EQ(key->code, c.key.code);
}

// Modifiers are taken in one order, Control, Alt, Shift, Super, and not twice: Control+Alt+KeyA
// parses, Alt+Control+KeyA and Control+Control+KeyA do not. A code must follow them, so "Shift"
// and "Control+" are refused, and it is case-sensitive: KeyA passes, keya does not.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseShortcut,
    ::testing::Values(ParseCase{"F9", true, {false, false, false, false, "F9"}},
                      ParseCase{"Control+Alt+KeyA", true, {true, true, false, false, "KeyA"}},
                      ParseCase{"Shift+Super+Digit1", true, {false, false, true, true, "Digit1"}},
                      ParseCase{"Control+Alt+Shift+Super+Backquote", true, {true, true, true, true, "Backquote"}},
                      ParseCase{"Numpad1", true, {false, false, false, false, "Numpad1"}}, ParseCase{"", false, {}},
                      ParseCase{"Shift", false, {}}, ParseCase{"Control+ShiftLeft", false, {}},
                      ParseCase{"Alt+Control+KeyA", false, {}}, ParseCase{"Control+Control+KeyA", false, {}},
                      ParseCase{"Hyper+KeyA", false, {}}, ParseCase{"Control+", false, {}},
                      ParseCase{"keya", false, {}}, ParseCase{"Key A", false, {}}, ParseCase{"CapsLock", false, {}}));

struct Emitted {
    std::string event;
    Json payload;
    std::string target;
};

class RecordingEvents final : public HostEvents {
public:
    // The two views may point at text that ends with the call, so they are copied into strings
    // before being stored.
    void emit(std::string_view event, Json payload, std::string_view target) override {
        emitted.push_back({std::string(event), std::move(payload), std::string(target)});
    }
    std::vector<Emitted> emitted;
};

// Works on the fixture's own sets by reference, so a test can read what is held and mark more keys
// as taken after the backend was handed over. The sets must outlive it.
class FakeBackend final : public ShortcutBackend {
public:
    explicit FakeBackend(Listener l, std::set<std::string>& held, std::set<std::string>& taken)
        : listener(std::move(l)), grabbed(held), takenElsewhere(taken) {}
    void grab(const std::string& shortcut, const ShortcutKey&) override {
        // Tested before the single-key refusal, and its text starts with kShortcutsUnavailable,
        // unlike the one below. The availability test expects available() to turn false after this
        // error and to stay true after the other.
        if (refuseAll != nullptr && *refuseAll)
            throw ShortcutError(std::string(kShortcutsUnavailable) + ": рабочий стол не дал занять клавишу");
        if (takenElsewhere.count(shortcut) != 0)
            throw ShortcutError("Клавиша «" + shortcut + "» уже занята другой программой");
        grabbed.insert(shortcut);
    }
    void ungrab(const std::string& shortcut) override { grabbed.erase(shortcut); }
    std::optional<std::string> trigger(const std::string& shortcut) override {
        const auto it = triggers.find(shortcut);
        // A trigger preset in the map stays hidden until its shortcut is grabbed, and is hidden
        // again after ungrab.
        if (it == triggers.end() || grabbed.count(shortcut) == 0) return std::nullopt;
        return it->second;
    }
    void setTriggerChanged(TriggerChanged changed) override { triggerChanged = std::move(changed); }
    Listener listener;
    TriggerChanged triggerChanged;
    std::map<std::string, std::string> triggers; // what the desktop says
    std::set<std::string>& grabbed;
    std::set<std::string>& takenElsewhere;
    // A pointer, not a copy, so that flipping the fixture's flag later changes the next grab; null
    // means no general refusal.
    const bool* refuseAll = nullptr;
};

class GlobalShortcutsTest : public ::testing::Test {
protected:
    GlobalShortcutsTest()
        : shortcuts(events, [this](ShortcutBackend::Listener l) {
              auto b = std::make_unique<FakeBackend>(std::move(l), grabbed, takenElsewhere);
              b->refuseAll = &refuseAll;
              // Ownership leaves with the returned pointer; this raw one stays usable only while
              // `shortcuts` keeps the backend.
              backend = b.get();
              return b;
          }) {}
    RecordingEvents events;
    std::set<std::string> grabbed;
    std::set<std::string> takenElsewhere{"F10"};
    bool refuseAll = false;
    FakeBackend* backend = nullptr;
    // Must stay the last member. The factory runs while this one is being constructed and uses the
    // sets, the flag and `backend`; were `backend` declared after it, its nullptr initializer
    // would wipe the pointer just stored.
    GlobalShortcuts shortcuts;
};

TEST_F(GlobalShortcutsTest, EventsGoToTheRegisteringWindowOnly) {
    shortcuts.registerShortcut("main", "Control+KeyA");
    EXPECT_TRUE(shortcuts.isRegistered("main", "Control+KeyA"));
    EXPECT_FALSE(shortcuts.isRegistered("popout-0000000a", "Control+KeyA"));
    backend->listener("Control+KeyA", ShortcutState::Pressed);
    backend->listener("Control+KeyA", ShortcutState::Released);
    backend->listener("F9", ShortcutState::Pressed); // not registered: dropped
    ASSERT_EQ(events.emitted.size(), 2U);
    EXPECT_EQ(events.emitted[0].event, kGlobalShortcutEvent);
    EXPECT_EQ(events.emitted[0].target, "main");
    EXPECT_EQ(events.emitted[0].payload.dump(), R"({"shortcut":"Control+KeyA","state":"Pressed"})");
    EXPECT_EQ(events.emitted[1].payload.dump(), R"({"shortcut":"Control+KeyA","state":"Released"})");
}

TEST_F(GlobalShortcutsTest, TheDesktopsTriggerIsToldToTheRegisteringWindowAndAsked) {
    // The hook has to be set at construction, before any registration; calling an empty
    // std::function below would throw std::bad_function_call.
    ASSERT_TRUE(backend->triggerChanged);
    shortcuts.registerShortcut("main", "F9"); // a desktop that says nothing (X11)
    EXPECT_TRUE(events.emitted.empty());
    EXPECT_EQ(shortcuts.trigger("main", "F9"), std::nullopt);

    backend->triggers["Control+KeyA"] = "CTRL+F12"; // the desktop gave another key
    shortcuts.registerShortcut("main", "Control+KeyA");
    backend->triggers["Control+KeyA"] = "LOGO+p"; // and the user changed it there later
    // The callback names only the shortcut, so the new text has to be asked from the backend: the
    // first event, from registering, says CTRL+F12 and this one says LOGO+p.
    backend->triggerChanged("Control+KeyA");
    backend->triggerChanged("F8"); // not registered: dropped
    ASSERT_EQ(events.emitted.size(), 2U);
    EXPECT_EQ(events.emitted[0].event, kGlobalShortcutTriggerEvent);
    EXPECT_EQ(events.emitted[0].target, "main");
    EXPECT_EQ(events.emitted[0].payload.dump(), R"({"shortcut":"Control+KeyA","trigger":"CTRL+F12"})");
    EXPECT_EQ(events.emitted[1].payload.dump(), R"({"shortcut":"Control+KeyA","trigger":"LOGO+p"})");
    EXPECT_EQ(shortcuts.trigger("main", "Control+KeyA"), "LOGO+p");
    EXPECT_EQ(shortcuts.trigger("popout-0000000a", "Control+KeyA"), std::nullopt); // not that window's
}

TEST_F(GlobalShortcutsTest, RefusalsAreClearErrors) {
    // The inner try checks the text and rethrows, so the outer macro can check the type too;
    // without the rethrow it would report that nothing was thrown. The backend's ShortcutError
    // must reach the caller as a CommandError with the same words.
    EXPECT_THROW(
        {
            try {
                shortcuts.registerShortcut("main", "F10");
            } catch (const CommandError& e) {
                EXPECT_STREQ(e.what(), "Клавиша «F10» уже занята другой программой");
                throw;
            }
        },
        CommandError);
    // A failed grab must leave no owner behind.
    EXPECT_FALSE(shortcuts.isRegistered("main", "F10"));
    EXPECT_THROW(shortcuts.registerShortcut("main", "Shift"), CommandError);
    shortcuts.registerShortcut("main", "F9");
    shortcuts.registerShortcut("main", "F9"); // again from the same window: nothing changes
    EXPECT_THROW(shortcuts.registerShortcut("popout-0000000a", "F9"), CommandError);
}

TEST_F(GlobalShortcutsTest, UnregisterReleasesOnlyTheCallersKeys) {
    shortcuts.registerShortcut("main", "F9");
    shortcuts.registerShortcut("main", "F8");
    shortcuts.registerShortcut("popout-0000000a", "F7");
    shortcuts.unregisterShortcut("popout-0000000a", "F9"); // not its key
    // This is the backend's own set, so F9 still being in it shows that the other window's call
    // released nothing.
    EXPECT_EQ(grabbed, (std::set<std::string>{"F7", "F8", "F9"}));
    shortcuts.unregisterShortcut("main", "F9");
    EXPECT_EQ(grabbed, (std::set<std::string>{"F7", "F8"}));
    shortcuts.unregisterAll("main");
    EXPECT_EQ(grabbed, (std::set<std::string>{"F7"}));
    EXPECT_FALSE(shortcuts.isRegistered("main", "F8"));
    EXPECT_TRUE(shortcuts.isRegistered("popout-0000000a", "F7"));
}

TEST_F(GlobalShortcutsTest, ADesktopThatGivesNoGlobalKeysIsUnavailableUntilOneIsBound) {
    EXPECT_TRUE(shortcuts.available());
    takenElsewhere.insert("F11"); // one key taken: still available
    EXPECT_THROW(shortcuts.registerShortcut("main", "F11"), CommandError);
    EXPECT_TRUE(shortcuts.available());
    refuseAll = true;
    EXPECT_THROW(shortcuts.registerShortcut("main", "F9"), CommandError);
    EXPECT_FALSE(shortcuts.available());
    refuseAll = false;
    shortcuts.registerShortcut("main", "F9");
    // The unavailable state is not final: one successful grab clears it.
    EXPECT_TRUE(shortcuts.available());
}

TEST(GlobalShortcutsWithoutPlatform, RegistrationTellsWhy) {
    RecordingEvents events;
    // The factory fails during construction, which stands outside the try, so the constructor must
    // not let the error out. It is kept and comes back, word for word, from the first
    // registration.
    GlobalShortcuts shortcuts(events, [](ShortcutBackend::Listener) -> std::unique_ptr<ShortcutBackend> {
        throw ShortcutError("Глобальные клавиши недоступны: нет связи с X-сервером");
    });
    try {
        shortcuts.registerShortcut("main", "F9");
        FAIL() << "registered without a backend";
    } catch (const CommandError& e) {
        EXPECT_STREQ(e.what(), "Глобальные клавиши недоступны: нет связи с X-сервером");
    }
    EXPECT_FALSE(shortcuts.available());
}

} // namespace
} // namespace kelvra
