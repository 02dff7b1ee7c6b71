/*
 * Catches shortcuts on an X11 desktop by grabbing keys on the root window, over a connection of
 * its own. On the caller's thread, grab turns a key code into a key symbol, finds its keycode in
 * the keyboard map and asks the server for it. A second thread reads the connection's events,
 * matches them to the table of grabs and calls the listener; when the layout changes it moves the
 * grabs to the new keycodes. A mutex guards the table, atomics carry the Num Lock mask and re-grab
 * requests, and an eventfd wakes the second thread after the first has talked to the server.
 */
#include "services/global_shortcut_x11.h"
#include "services/global_shortcut_linux.h"

#include "screen/thread_name.h"
#include "screen/x11_helpers.h"

#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
// xkb.h names a structure member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kelvra {
namespace {

// Physical key codes (as the web platform names them) → X key symbols of a US layout.
std::optional<xcb_keysym_t> keysymForCode(std::string_view code) {
    // Takes the number that makes up the whole rest of the code: F12 gives 12, while a bare F, F1x
    // or a number too large for unsigned gives nothing.
    auto numberAfter = [&](std::string_view prefix) -> std::optional<unsigned> {
        if (code.substr(0, prefix.size()) != prefix || code.size() == prefix.size()) return std::nullopt;
        unsigned n = 0;
        const char* first = code.data() + prefix.size();
        const char* last = code.data() + code.size();
        const auto [end, ec] = std::from_chars(first, last, n);
        if (ec != std::errc() || end != last) return std::nullopt;
        return n;
    };
    if (code.size() == 4 && code.substr(0, 3) == "Key" && code[3] >= 'A' && code[3] <= 'Z')
        return static_cast<xcb_keysym_t>(XK_a + (code[3] - 'A'));
    if (code.size() == 6 && code.substr(0, 5) == "Digit" && code[5] >= '0' && code[5] <= '9')
        return static_cast<xcb_keysym_t>(XK_0 + (code[5] - '0'));
    if (code.size() == 7 && code.substr(0, 6) == "Numpad" && code[6] >= '0' && code[6] <= '9')
        return static_cast<xcb_keysym_t>(XK_KP_0 + (code[6] - '0'));
    // The function key symbols are consecutive: F13 is XK_F1 + 12. A number outside 1 to 24 drops
    // to the table below and ends as nullopt.
    if (const auto f = numberAfter("F"); f && *f >= 1 && *f <= 24) return static_cast<xcb_keysym_t>(XK_F1 + (*f - 1));
    static constexpr std::pair<std::string_view, xcb_keysym_t> kNamed[] = {
        {"Backquote", XK_grave},
        {"Minus", XK_minus},
        {"Equal", XK_equal},
        {"BracketLeft", XK_bracketleft},
        {"BracketRight", XK_bracketright},
        {"Backslash", XK_backslash},
        {"Semicolon", XK_semicolon},
        {"Quote", XK_apostrophe},
        {"Comma", XK_comma},
        {"Period", XK_period},
        {"Slash", XK_slash},
        {"IntlBackslash", XK_less},
        {"Space", XK_space},
        {"Tab", XK_Tab},
        {"Enter", XK_Return},
        {"Escape", XK_Escape},
        {"Backspace", XK_BackSpace},
        {"Insert", XK_Insert},
        {"Delete", XK_Delete},
        {"Home", XK_Home},
        {"End", XK_End},
        {"PageUp", XK_Prior},
        {"PageDown", XK_Next},
        {"ArrowUp", XK_Up},
        {"ArrowDown", XK_Down},
        {"ArrowLeft", XK_Left},
        {"ArrowRight", XK_Right},
        {"Pause", XK_Pause},
        {"ScrollLock", XK_Scroll_Lock},
        {"PrintScreen", XK_Print},
        {"ContextMenu", XK_Menu},
        {"NumpadAdd", XK_KP_Add},
        {"NumpadSubtract", XK_KP_Subtract},
        {"NumpadMultiply", XK_KP_Multiply},
        {"NumpadDivide", XK_KP_Divide},
        {"NumpadDecimal", XK_KP_Decimal},
        {"NumpadEnter", XK_KP_Enter},
    };
    for (const auto& [name, sym] : kNamed) {
        if (name == code) return sym;
    }
    return std::nullopt;
}

std::string quoted(const std::string& shortcut) { return "«" + shortcut + "»"; }

// The keyboard's keycode → keysyms table, fetched when needed.
struct KeyboardMap {
    xcb_keycode_t minKeycode = 0;
    // Columns per keycode; 0 marks a map that couldn't be fetched, and both lookups then find
    // nothing.
    int perKeycode = 0;
    std::vector<xcb_keysym_t> keysyms;

    static KeyboardMap fetch(xcb_connection_t* c) {
        const xcb_setup_t* setup = xcb_get_setup(c);
        KeyboardMap map;
        map.minKeycode = setup->min_keycode;
        // Both ends count: keycodes 8 to 255 make 248, which still fits the eight bits of the
        // request.
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        x11::Reply<xcb_get_keyboard_mapping_reply_t> reply(
            xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr));
        if (!reply) return map;
        map.perKeycode = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
        map.keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
        return map;
    }

    // Searches all columns, as a symbol may sit only on a shifted level, and takes the lowest
    // keycode that has it. The list is flat: with first keycode 8 and 7 columns, index 213 belongs
    // to keycode 8 + 213 / 7 = 38.
    std::optional<xcb_keycode_t> keycodeOf(xcb_keysym_t sym) const {
        if (perKeycode <= 0) return std::nullopt;
        for (std::size_t i = 0; i < keysyms.size(); ++i) {
            if (keysyms[i] == sym)
                return static_cast<xcb_keycode_t>(minKeycode + i / static_cast<std::size_t>(perKeycode));
        }
        return std::nullopt;
    }

    bool hasSym(xcb_keycode_t keycode, std::initializer_list<xcb_keysym_t> syms) const {
        if (perKeycode <= 0 || keycode < minKeycode) return false;
        // The reverse of keycodeOf: with first keycode 8 and 7 columns, keycode 38 starts at (38 -
        // 8) * 7 = 210.
        const std::size_t base = static_cast<std::size_t>(keycode - minKeycode) * static_cast<std::size_t>(perKeycode);
        for (int col = 0; col < perKeycode && base + static_cast<std::size_t>(col) < keysyms.size(); ++col) {
            if (std::find(syms.begin(), syms.end(), keysyms[base + static_cast<std::size_t>(col)]) != syms.end())
                return true;
        }
        return false;
    }
};

// Which of Mod1..Mod5 carry Alt, Super and Num Lock on this server.
struct ModifierMasks {
    // The usual assignments, kept for a modifier whose key isn't found or when the server gives no
    // mapping.
    std::uint16_t alt = XCB_MOD_MASK_1;
    std::uint16_t super = XCB_MOD_MASK_4;
    std::uint16_t numLock = XCB_MOD_MASK_2;

    static ModifierMasks fetch(xcb_connection_t* c, const KeyboardMap& keyboard) {
        ModifierMasks masks;
        x11::Reply<xcb_get_modifier_mapping_reply_t> reply(
            xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
        if (!reply) return masks;
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
        const int perModifier = reply->keycodes_per_modifier;
        bool alt = false, super = false, numLock = false;
        // Rows 0 to 2 are Shift, Lock and Control, whose masks are fixed. Each row has perModifier
        // slots, so with 4 of them the second slot of Mod4 (row 6) is entry 6 * 4 + 1 = 25.
        for (int mod = 3; mod < 8; ++mod) { // Mod1..Mod5
            const auto mask = static_cast<std::uint16_t>(1U << mod);
            for (int k = 0; k < perModifier; ++k) {
                const xcb_keycode_t code = codes[mod * perModifier + k];
                if (code == 0) continue;
                // The flags let the first match win, so a symbol found again in a later row
                // doesn't move the mask.
                if (!alt && keyboard.hasSym(code, {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R}))
                    masks.alt = mask, alt = true;
                if (!super && keyboard.hasSym(code, {XK_Super_L, XK_Super_R})) masks.super = mask, super = true;
                if (!numLock && keyboard.hasSym(code, {XK_Num_Lock})) masks.numLock = mask, numLock = true;
            }
        }
        return masks;
    }
};

// The state field of a key event also carries mouse buttons and the XKB group; this mask keeps
// just the eight modifier bits for comparing with a KeyPlace.
constexpr std::uint16_t kRealModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_CONTROL |
                                         XCB_MOD_MASK_1 | XCB_MOD_MASK_2 | XCB_MOD_MASK_3 | XCB_MOD_MASK_4 |
                                         XCB_MOD_MASK_5;

// Lets another thread break the poll in State::run, which otherwise sleeps until the X server
// sends something. The counter adds up signals, so several before a drain cost one wake-up. Being
// non-blocking, drain on a zero counter returns at once.
class EventFd {
public:
    EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) throw ShortcutError("Глобальные клавиши недоступны: не удалось создать eventfd");
    }
    ~EventFd() { close(fd_); }
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;
    int get() const { return fd_; }
    void signal() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = write(fd_, &one, sizeof one);
    }
    void drain() const {
        std::uint64_t value = 0;
        [[maybe_unused]] const auto n = read(fd_, &value, sizeof value);
    }

private:
    int fd_;
};

// Where a shortcut's key sits on the keyboard now: its keycode and modifier mask.
struct KeyPlace {
    xcb_keycode_t keycode = 0; // 0: the key is not on the keyboard
    std::uint16_t modifiers = 0;
    bool operator==(const KeyPlace&) const = default;
};

// Control and shift have fixed masks, alt and super the ones this server uses: control with alt on
// Mod1 is 4 | 8 = 12. Lock bits are left out here; lockVariants adds them.
KeyPlace placeOf(const ShortcutKey& key, xcb_keysym_t sym, const KeyboardMap& keyboard, const ModifierMasks& masks) {
    KeyPlace place;
    place.keycode = keyboard.keycodeOf(sym).value_or(0);
    if (key.control) place.modifiers |= XCB_MOD_MASK_CONTROL;
    if (key.alt) place.modifiers |= masks.alt;
    if (key.shift) place.modifiers |= XCB_MOD_MASK_SHIFT;
    if (key.super) place.modifiers |= masks.super;
    return place;
}

} // namespace

struct X11ShortcutBackend::State {
    struct Grab {
        std::string shortcut;
        ShortcutKey key;
        xcb_keysym_t sym = 0;
        KeyPlace place; // keycode 0 while the current layout lacks the key
        // Set from the first press to the release; it keeps auto-repeat from the listener.
        bool down = false;
    };

    explicit State(Listener l, std::atomic<std::uint64_t>& presses) : listener(std::move(l)), pressesSeen(presses) {}

    Listener listener;
    std::atomic<std::uint64_t>& pressesSeen;
    std::optional<x11::Connection> connection;
    EventFd wake;
    // run takes no notice of the stop request of std::jthread, so this flag together with wake is
    // what ends it.
    std::atomic<bool> stopping{false};
    std::atomic<std::uint16_t> numLockMask{XCB_MOD_MASK_2};
    // Zero while XKB events aren't available; written before the thread starts and only read after
    // that, hence not atomic.
    std::uint8_t xkbEventBase = 0;
    // Bumped by the backend thread whenever the keyboard mapping changes; a grab made against an
    // older mapping asks for a re-grab (regrabWanted) so that it does not keep a stale keycode.
    std::atomic<std::uint64_t> keymapGeneration{0};
    std::atomic<bool> regrabWanted{false};
    std::mutex mutex; // guards grabs; never held across an X round trip or the listener
    std::vector<Grab> grabs;
    // Declared last, so it is destroyed and joined first, while the members it uses still exist.
    std::jthread thread;

    xcb_connection_t* c() const { return connection->get(); }

    // The lock-state variants every grab is made in: plain, Caps Lock, Num Lock, both.
    std::array<std::uint16_t, 4> lockVariants() const {
        // A grab fires only on an exact modifier state, so Caps Lock alone would hide a plain one.
        // With Num Lock on Mod2 the extra bits are 0, 2, 16 and 18.
        const std::uint16_t num = numLockMask.load();
        return {0, XCB_MOD_MASK_LOCK, num, static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | num)};
    }

    // Makes sure the server has handled everything sent so far.
    void roundTrip() const { std::free(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr)); }

    // Grabs the key in every lock-state variant; false when the server refused any of them (the
    // variants that were taken are given back).
    bool grabKey(const KeyPlace& place) const {
        const xcb_window_t root = connection->root();
        std::vector<xcb_void_cookie_t> cookies;
        for (const std::uint16_t variant : lockVariants()) {
            cookies.push_back(xcb_grab_key_checked(c(), 1, root, static_cast<std::uint16_t>(place.modifiers | variant),
                                                   place.keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        }
        bool refused = false;
        // Goes on after a refusal, since every cookie may hold an error that has to be fetched and
        // freed.
        for (const xcb_void_cookie_t cookie : cookies) {
            x11::Reply<xcb_generic_error_t> error(xcb_request_check(c(), cookie));
            if (error) refused = true;
        }
        if (refused) ungrabKey(place);
        return !refused;
    }

    void ungrabKey(const KeyPlace& place) const {
        // Keycode 0 means any key to the server, so ungrabbing it would release this client's
        // grabs on every key with those modifiers.
        if (place.keycode == 0) return;
        for (const std::uint16_t variant : lockVariants())
            xcb_ungrab_key(c(), place.keycode, connection->root(), static_cast<std::uint16_t>(place.modifiers | variant));
        roundTrip();
    }

    static bool isKeymapChange(const xcb_generic_event_t* event, std::uint8_t xkbBase) {
        const std::uint8_t type = event->response_type & 0x7F;
        if (type == XCB_MAPPING_NOTIFY) {
            const auto* m = reinterpret_cast<const xcb_mapping_notify_event_t*>(event);
            return m->request == XCB_MAPPING_KEYBOARD || m->request == XCB_MAPPING_MODIFIER;
        }
        // All XKB events share one event number; the second byte tells them apart. A base of 0
        // means none were set up, and type 0 is an error, not an event.
        if (xkbBase == 0 || type != xkbBase) return false;
        const std::uint8_t xkbType = reinterpret_cast<const std::uint8_t*>(event)[1];
        return xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkbType == XCB_XKB_MAP_NOTIFY;
    }

    // The keyboard mapping changed (another layout, xmodmap): every shortcut's key is looked up again
    // and grabbed where it sits now. Runs on the backend thread.
    void regrabAll() {
        const KeyboardMap keyboard = KeyboardMap::fetch(c());
        const ModifierMasks masks = ModifierMasks::fetch(c(), keyboard);
        const std::uint16_t oldNumLock = numLockMask.load();
        struct Move {
            std::string shortcut;
            KeyPlace from, to;
        };
        std::vector<Move> moves;
        {
            std::lock_guard lock(mutex);
            for (const Grab& g : grabs) {
                const KeyPlace to = placeOf(g.key, g.sym, keyboard, masks);
                // A new Num Lock mask changes the lock variants, so even keys that stay in place
                // have to be grabbed again.
                if (to != g.place || masks.numLock != oldNumLock) moves.push_back({g.shortcut, g.place, to});
            }
        }
        // The old grabs go with the old Num Lock mask, the new ones with the new mask.
        for (const Move& m : moves) ungrabKey(m.from);
        numLockMask = masks.numLock;
        std::vector<std::string> released;
        for (Move& m : moves) {
            if (m.to.keycode == 0) {
                std::fprintf(stderr, "глобальные клавиши: клавиши %s нет в новой раскладке\n", kelvra::quoted(m.shortcut).c_str());
            } else if (!grabKey(m.to)) {
                std::fprintf(stderr, "глобальные клавиши: клавиша %s в новой раскладке занята другой программой\n",
                             kelvra::quoted(m.shortcut).c_str());
                // Handled like a missing key: handle skips the entry, and the next mapping change
                // finds a different place and tries again.
                m.to.keycode = 0;
            }
            // ungrab may have removed the shortcut while the mutex was free; it knew just the old
            // place, so the new one has to be released here.
            bool stillWanted = false;
            {
                std::lock_guard lock(mutex);
                for (Grab& g : grabs) {
                    if (g.shortcut != m.shortcut) continue;
                    stillWanted = true;
                    g.place = m.to;
                    if (g.down) released.push_back(g.shortcut); // its release would come on the old keycode
                    g.down = false;
                }
            }
            if (!stillWanted) ungrabKey(m.to); // unregistered meanwhile
        }
        // Called with the mutex free, since a listener may register or unregister shortcuts, which
        // locks it.
        for (const std::string& shortcut : released) listener(shortcut, ShortcutState::Released);
    }

    void run() {
        setCurrentThreadName("global-shortcut");
        const int xfd = xcb_get_file_descriptor(c());
        while (!stopping.load()) {
            bool keymapChanged = false;
            // Empties the queue before poll: events that a round trip on either thread has read
            // from the socket sit in xcb's memory, where poll can't see them.
            while (xcb_generic_event_t* event = xcb_poll_for_event(c())) {
                if (isKeymapChange(event, xkbEventBase)) {
                    keymapChanged = true;
                } else {
                    handle(event);
                }
                std::free(event);
            }
            // xcb_poll_for_event returns null both for an empty queue and for a broken connection;
            // this tells them apart.
            if (xcb_connection_has_error(c()) != 0) {
                std::fprintf(stderr, "глобальные клавиши: соединение с X-сервером потеряно\n");
                return;
            }
            // Raised before regrabAll copies the table. A grab entered too late for that copy
            // therefore sees a new generation in its own check and asks for another pass.
            if (keymapChanged) keymapGeneration.fetch_add(1);
            // With a changed mapping the exchange isn't reached, so a pending request stays set
            // and is met on the next pass.
            if (keymapChanged || regrabWanted.exchange(false)) {
                regrabAll();
                continue; // the round trips may have queued events: read them before waiting
            }
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if ((fds[1].revents & POLLIN) != 0) wake.drain();
        }
    }

    void handle(const xcb_generic_event_t* event) {
        const std::uint8_t type = event->response_type & 0x7F;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        const auto lockBits = static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | numLockMask.load());
        // Control with Num Lock on Mod2 arrives as 4 | 16 = 20 and is reduced to 4, the value
        // placeOf stored.
        const auto modifiers = static_cast<std::uint16_t>(key->state & kRealModifiers & ~lockBits);
        std::string fired;
        ShortcutState state = ShortcutState::Pressed;
        {
            std::lock_guard lock(mutex);
            for (Grab& g : grabs) {
                if (g.place.keycode == 0 || g.place.keycode != key->detail) continue;
                if (type == XCB_KEY_PRESS) {
                    if (g.place.modifiers != modifiers) continue;
                    pressesSeen.fetch_add(1);
                    if (g.down) break; // auto-repeat of a held key
                    g.down = true;
                    fired = g.shortcut;
                } else if (g.down) {
                    // The key going up ends the shortcut, whatever modifiers were released before it.
                    g.down = false;
                    fired = g.shortcut;
                    state = ShortcutState::Released;
                }
                break;
            }
        }
        if (!fired.empty()) listener(fired, state);
    }
};

X11ShortcutBackend::X11ShortcutBackend(Listener listener)
    : state_(std::make_unique<State>(std::move(listener), pressesSeen_)) {
    try {
        state_->connection.emplace();
    } catch (const std::exception&) {
        throw ShortcutError("Глобальные клавиши недоступны: нет связи с X-сервером");
    }
    xcb_connection_t* c = state_->c();
    x11::Reply<xcb_xkb_use_extension_reply_t> xkb(xcb_xkb_use_extension_reply(
        c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
    if (!xkb || xkb->supported == 0) throw ShortcutError("Глобальные клавиши недоступны: X-сервер без XKB");
    // With this flag a held key sends repeated presses and one release at the end; without it each
    // repeat would bring a release, and a held shortcut would seem to flicker.
    const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    x11::Reply<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
        c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
    if (!flags || (flags->value & flag) == 0)
        throw ShortcutError("Глобальные клавиши недоступны: X-сервер не различает повтор клавиши");
    state_->numLockMask = ModifierMasks::fetch(c, KeyboardMap::fetch(c)).numLock;
    // Layout changes (setxkbmap, a layout switcher, xmodmap) move keys to other keycodes. Core
    // MappingNotify reaches every client; XKB's notifications are asked for as well.
    if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xkb_id); ext && ext->present)
        state_->xkbEventBase = ext->first_event;
    const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    const std::uint16_t parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
    xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, parts, parts, nullptr);
    state_->roundTrip();
    // Started last, since the thread reads fields set above without a lock. The raw pointer holds
    // because State owns the thread.
    state_->thread = std::jthread([state = state_.get()] { state->run(); });
}

X11ShortcutBackend::~X11ShortcutBackend() {
    // The flag goes first: signalled before it, the thread could drain the wake-up, see no reason
    // to stop and sleep in poll for good.
    state_->stopping.store(true);
    state_->wake.signal();
    if (state_->thread.joinable()) state_->thread.join();
    // The grabs end with the connection.
}

// Works on the caller's thread, with the server round trips outside the mutex; the entry joins the
// table once all lock variants are granted.
void X11ShortcutBackend::grab(const std::string& shortcut, const ShortcutKey& key) {
    const std::optional<xcb_keysym_t> sym = keysymForCode(key.code);
    if (!sym) throw ShortcutError("Клавиша " + quoted(shortcut) + " не поддерживается");
    xcb_connection_t* c = state_->c();
    // Read before the keyboard map, so a change during the lookups shows up in the comparison at
    // the end.
    const std::uint64_t generation = state_->keymapGeneration.load();
    const KeyboardMap keyboard = KeyboardMap::fetch(c);
    const ModifierMasks masks = ModifierMasks::fetch(c, keyboard);
    const KeyPlace place = placeOf(key, *sym, keyboard, masks);
    if (place.keycode == 0) throw ShortcutError("Клавиши " + quoted(shortcut) + " нет на этой клавиатуре");
    state_->numLockMask = masks.numLock;
    if (!state_->grabKey(place)) {
        // Even a refused grab made round trips, which may have pulled key events into xcb's queue;
        // the thread has to look there.
        state_->wake.signal();
        throw ShortcutError("Клавиша " + quoted(shortcut) + " уже занята другой программой");
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->grabs.push_back({shortcut, key, *sym, place, false});
    }
    // A mapping change seen while this grab was being made may have been handled without it.
    if (state_->keymapGeneration.load() != generation) state_->regrabWanted = true;
    // Needed after success too, for the queue and for a re-grab request.
    state_->wake.signal();
}

void X11ShortcutBackend::ungrab(const std::string& shortcut) {
    std::optional<State::Grab> gone;
    {
        std::lock_guard lock(state_->mutex);
        const auto it = std::find_if(state_->grabs.begin(), state_->grabs.end(),
                                     [&](const State::Grab& g) { return g.shortcut == shortcut; });
        if (it == state_->grabs.end()) return;
        gone = *it;
        // Leaves the table before the server is asked: handle stops matching it, and a running
        // regrabAll notices that it is no longer wanted.
        state_->grabs.erase(it);
    }
    state_->ungrabKey(gone->place);
    state_->wake.signal();
}

std::uint8_t X11ShortcutBackend::grabbedKeycode(const std::string& shortcut) const {
    std::lock_guard lock(state_->mutex);
    // The result is also 0 while the current layout lacks the key or another program holds it, not
    // just for an unknown shortcut.
    for (const State::Grab& g : state_->grabs) {
        if (g.shortcut == shortcut) return g.place.keycode;
    }
    return 0;
}

std::unique_ptr<ShortcutBackend> makeX11ShortcutBackend(ShortcutBackend::Listener listener) {
    return std::make_unique<X11ShortcutBackend>(std::move(listener));
}

} // namespace kelvra
