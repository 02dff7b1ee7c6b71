// Autostart entry, opener, relaunch and notifications against the real system facilities: a
// private config folder, xdg-open's place on PATH, a real process restart, and GNOME's
// notification-daemon on a private bus and display.
#include "services/autostart.h"
#include "services/notifications.h"
#include "services/opener.h"
#include "services/relaunch.h"
#include "services/testing/fake_bridge.h"
#include "services/testing/private_session.h"
#include "minisign_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kelvra {
namespace {

namespace fs = std::filesystem;

// Drives the autostart, opener, relaunch and notification commands through a FakeTable and checks
// what they leave outside it: a desktop entry on disk, the arguments a recording xdg-open script
// received, a report from a restarted process, and bus traffic logged by dbus-monitor.
// String-building helpers are checked with tables of inputs and expected results. Private folders
// and buses reach the services through environment variables, so a test sets those before it binds
// and calls a command. Effects that happen in another process are polled for with a limit, because
// the command can return before they are visible.
fs::path makeTempDir(const char* tag) {
    std::string pattern = std::string("/tmp/kelvra-") + tag + ".XXXXXX";
    return mkdtemp(pattern.data());
}

// ---- autostart

struct ExecCase {
    // Becomes the suffix of the generated test's name, so it must be unique within its table and
    // use only letters, digits and underscores.
    const char* name;
    const char* program;
    const char* exec; // nullptr: refused
    // GoogleTest finds this by argument-dependent lookup; without it a failing case would be
    // printed as the raw bytes of the struct.
    friend void PrintTo(const ExecCase& c, std::ostream* os) { *os << c.name; }
};

class DesktopExec : public ::testing::TestWithParam<ExecCase> {};

TEST_P(DesktopExec, QuotesAndEscapesThePath) {
    const auto exec = desktopEntryExec(GetParam().program);
    if (GetParam().exec == nullptr) {
        EXPECT_FALSE(exec);
    } else {
        // Must be an ASSERT: the next line dereferences the optional, which is undefined when it
        // is empty.
        ASSERT_TRUE(exec);
        EXPECT_EQ(*exec, GetParam().exec);
    }
}

// Two layers of escaping add up here. Inside the double quotes a dollar, quote or backslash gets a
// backslash, and the desktop file's own string syntax then doubles each backslash. So the single
// backslash in /a\b becomes two, then four, while a dollar ends up behind two. A percent sign is
// doubled because it would otherwise start a field code, and that alone needs no quotes. A newline
// would end the Exec line early, so that path is refused, as is an empty one.
INSTANTIATE_TEST_SUITE_P(
    Table, DesktopExec,
    ::testing::Values(ExecCase{"plain", "/opt/kelvra/kelvra-zav", "/opt/kelvra/kelvra-zav --minimized"},
                      ExecCase{"space", "/home/u/My Apps/kelvra-zav", "\"/home/u/My Apps/kelvra-zav\" --minimized"},
                      ExecCase{"dollar_and_quote", "/a/$b\"c", "\"/a/\\\\$b\\\\\"c\" --minimized"},
                      ExecCase{"backslash", "/a\\b", "\"/a\\\\\\\\b\" --minimized"},
                      ExecCase{"percent", "/a/100%/k", "/a/100%%/k --minimized"},
                      ExecCase{"cyrillic", "/home/пользователь/kelvra", "/home/пользователь/kelvra --minimized"},
                      ExecCase{"newline", "/a\nb", nullptr}, ExecCase{"empty", "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct ProgramCase {
    const char* name;
    const char* program;
    // The path autostart should launch, equal to program when no per-user layout is recognised.
    const char* runs;
};

class AutostartProgram : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(AutostartProgram, RunsAPerUserInstallThroughItsCurrentLink) {
    EXPECT_EQ(autostartProgram(GetParam().program), std::filesystem::path(GetParam().runs));
}

// Only an absolute path with a folder above versions is rewritten: versions/0.1.8 becomes current,
// so the entry keeps working after the link is moved to another version. The last two cases look
// similar but must stay as they are, one having versions directly under the root and the other
// being relative.
INSTANTIATE_TEST_SUITE_P(
    Table, AutostartProgram,
    ::testing::Values(
        ProgramCase{"per_user", "/home/u/.local/share/kelvra-zav/versions/0.1.8/kelvra-zav",
                    "/home/u/.local/share/kelvra-zav/current/kelvra-zav"},
        ProgramCase{"per_user_prerelease", "/d/kelvra-zav/versions/0.2.0-rc.1/kelvra-zav", "/d/kelvra-zav/current/kelvra-zav"},
        ProgramCase{"system_package", "/usr/lib/kelvra-zav/kelvra-zav", "/usr/lib/kelvra-zav/kelvra-zav"},
        ProgramCase{"build_tree", "/src/build/host/app/kelvra-zav", "/src/build/host/app/kelvra-zav"},
        ProgramCase{"versions_at_the_root", "/versions/1/kelvra-zav", "/versions/1/kelvra-zav"},
        ProgramCase{"relative", "versions/1/kelvra-zav", "versions/1/kelvra-zav"}),
    [](const auto& info) { return std::string(info.param.name); });

class AutostartTest : public ::testing::Test {
protected:
    // The variable is set before the backend is made, so the test never touches the real user's
    // autostart folder. The program path contains a space on purpose, which forces the quoted form
    // of Exec.
    AutostartTest() : config_(makeTempDir("config")) {
        setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
        bindAutostart(table_, std::shared_ptr<Autostart>(makePlatformAutostart("/opt/Kelvra Zav/kelvra-zav")));
    }
    ~AutostartTest() override { fs::remove_all(config_); }
    // Where the entry is expected: the autostart folder under XDG_CONFIG_HOME, with a fixed file
    // name. Tests write to this same path to imitate changes made by the desktop.
    fs::path entry() const { return config_ / "autostart" / "app.kelvra.vid.desktop"; }

    fs::path config_;
    testing::FakeTable table_;
};

TEST_F(AutostartTest, EnableWritesTheEntryDisableRemovesItQueryFollows) {
    EXPECT_EQ(table_.call("autostart:is_enabled"), Json(false));
    // Nothing has created the autostart folder yet, so this covers a missing folder as well as a
    // missing entry.
    EXPECT_EQ(table_.call("autostart:disable"), Json(nullptr)) << "disabling what is off succeeds";

    EXPECT_EQ(table_.call("autostart:enable"), Json(nullptr));
    const std::string text = testing::readText(entry());
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    // The newlines on both sides pin the whole line, so extra text before or after the command
    // would fail the match.
    EXPECT_NE(text.find("\nExec=\"/opt/Kelvra Zav/kelvra-zav\" --minimized\n"), std::string::npos) << text;
    EXPECT_EQ(table_.call("autostart:is_enabled"), Json(true));
    EXPECT_EQ(table_.call("autostart:enable"), Json(nullptr)) << "enabling twice keeps one entry";
    // Counts every item in the folder, so a second entry or a leftover temporary file would be
    // noticed too.
    EXPECT_EQ(std::distance(fs::directory_iterator(config_ / "autostart"), fs::directory_iterator()), 1);

    EXPECT_EQ(table_.call("autostart:disable"), Json(nullptr));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(table_.call("autostart:is_enabled"), Json(false));
}

// The entry file exists in both halves, so the query has to read its contents and cannot rely on
// existence alone. Either key is enough to switch it off: Hidden=true, or
// X-GNOME-Autostart-enabled=false.
TEST_F(AutostartTest, AnEntryTheDesktopSwitchedOffCountsAsOff) {
    fs::create_directories(entry().parent_path());
    testing::writeText(entry(), "[Desktop Entry]\nType=Application\nExec=/x --minimized\nHidden=true\n");
    EXPECT_EQ(table_.call("autostart:is_enabled"), Json(false));
    testing::writeText(entry(), "[Desktop Entry]\nExec=/x --minimized\nX-GNOME-Autostart-enabled=false\n");
    EXPECT_EQ(table_.call("autostart:is_enabled"), Json(false));
    EXPECT_EQ(table_.call("autostart:enable"), Json(nullptr));
    EXPECT_EQ(table_.call("autostart:is_enabled"), Json(true)) << "enabling rewrites the entry";
}

TEST_F(AutostartTest, AnUnwritableConfigFolderIsAnError) {
    // A regular file in place of the folder makes the write fail even for root, which permission
    // bits would not.
    testing::writeText(config_ / "autostart", "a file where the folder should be");
    // rfind with position 0 is a prefix test. The reason after the colon is left open.
    EXPECT_EQ(table_.error("autostart:enable").rfind("Не удалось изменить автозапуск: ", 0), 0u);
}

// ---- opener

struct UrlCase {
    const char* url;
    bool opened;
    friend void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.url; }
};

class OpenerUrls : public ::testing::TestWithParam<UrlCase> {};

// The injected launcher records the URL instead of opening it. A refused URL must therefore fail
// with the fixed message and also leave the list empty, which shows that the check runs before the
// launch.
TEST_P(OpenerUrls, OnlyHttpAndHttpsReachTheHandler) {
    std::vector<std::string> launched;
    testing::FakeTable table;
    bindOpener(table, [&](const std::string& url) {
        launched.push_back(url);
        return true;
    });
    const std::string error = table.error("opener:open_url", {{"url", GetParam().url}});
    if (GetParam().opened) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(launched.size(), 1u);
    } else {
        EXPECT_EQ(error, "Можно открыть только ссылки http и https");
        EXPECT_TRUE(launched.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, OpenerUrls,
                         ::testing::Values(UrlCase{"https://example.org/путь?q=1#x", true},
                                           UrlCase{"http://127.0.0.1:8080/", true},
                                           UrlCase{"HTTPS://EXAMPLE.ORG", true}, UrlCase{"file:///etc/passwd", false},
                                           UrlCase{"javascript:alert(1)", false}, UrlCase{"ftp://example.org/", false},
                                           UrlCase{"mailto:a@b.c", false}, UrlCase{"https://", false},
                                           UrlCase{"http:///path", false}, UrlCase{"--help", false},
                                           UrlCase{"example.org", false}, UrlCase{"https://exa mple.org", false},
                                           UrlCase{"https://a.org/\n", false}, UrlCase{"", false}));

TEST(Opener, TheUrlReachesXdgOpenAsOneUninterpretedArgument) {
    const fs::path bin = makeTempDir("bin");
    const fs::path record = bin / "record";
    // This script takes the place of xdg-open and records the argument count and the first
    // argument as count|argument. A URL split into words would show a count other than 1.
    testing::writeText(bin / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + record.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    const std::string oldPath = std::getenv("PATH");
    // The folder goes in front of the old PATH, so the script is found before any installed
    // xdg-open.
    setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);

    testing::FakeTable table;
    bindOpener(table);
    const std::string url = "https://example.org/a;b&c=$(touch%20/tmp/kelvra-pwned)'`id`'";
    EXPECT_EQ(table.call("opener:open_url", {{"url", url}}), Json(nullptr));
    // The launched script may still be running when the command returns, so its record is awaited
    // for up to 100 × 50 ms = 5 s.
    for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // PATH belongs to the whole process, so it is restored before the checks and later tests see
    // the original.
    setenv("PATH", oldPath.c_str(), 1);
    // The expected text is what openableUrl returns for the URL, not the raw string, since the
    // opener may pass on a normalised spelling.
    EXPECT_EQ(testing::readText(record), "1|" + *openableUrl(url));
    EXPECT_FALSE(fs::exists("/tmp/kelvra-pwned"));
    fs::remove_all(bin);
}

// ---- relaunch

TEST(Relaunch, ArgumentsLoseOnlyMinimized) {
    EXPECT_EQ(relaunchArguments({"--minimized"}), std::vector<std::string>{});
    EXPECT_EQ(relaunchArguments({"--a", "--minimized", "b"}), (std::vector<std::string>{"--a", "b"}));
}

TEST(Relaunch, TheNewProcessStartsAfterTheOldOneHasEnded) {
    const fs::path dir = makeTempDir("relaunch");
    const fs::path report = dir / "report";
    const std::string command = std::string("'") + KELVRA_RELAUNCH_PROBE + "' '" + report.string() + "' first";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // std::system returns once the first process has ended, while the report comes from its
    // successor, so the wait allows up to 200 × 50 ms = 10 s.
    for (int i = 0; i < 200 && testing::readText(report).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(testing::readText(report), "first-gone args=3\n")
        << "restarted after the first ended, without --minimized";
    fs::remove_all(dir);
}

TEST(Relaunch, CommandQuitsThroughTheUiThreadAfterArranging) {
    testing::FakeTable table;
    testing::QueueUiThread ui;
    bool quit = false;
    // The program path does not exist, so arranging the restart fails. The quit callback only sets
    // a flag, which lets the test see whether it ran.
    bindRelaunch(
        table, ui, [] { return std::filesystem::path("/nonexistent/kelvra-zav"); },
        [] { return std::vector<std::string>{}; }, [&] { quit = true; });
    EXPECT_EQ(table.error("process:relaunch"), "Не удалось перезапустить программу");
    // drain returns the number of tasks it ran, so 0 shows that no quit was even posted, not
    // merely that it had not run yet.
    EXPECT_EQ(ui.drain(), 0u) << "a failed arrangement does not quit";
    EXPECT_FALSE(quit);
}

// ---- notifications

TEST(NotificationMarkup, EscapesTheThreeMarkupCharacters) {
    // The ampersands that the escapes introduce must not be escaped again: < gives &lt; and not
    // &amp;lt;. Other bytes, such as the emoji, pass through unchanged.
    EXPECT_EQ(escapeNotificationMarkup("<b>a & b</b> 📷"), "&lt;b&gt;a &amp; b&lt;/b&gt; 📷");
}

TEST(Notifications, ShownByTheDesktopsNotificationService) {
    // The order matters: display, bus, monitor, then the notification daemon, so the monitor is
    // started ahead of the traffic the test looks for. The final wait holds back READY until the
    // daemon answers. Background programs write to files or /dev/null because the script's stdout
    // carries the KEY=VALUE lines. Constructing the session exports the bus address, so it has to
    // come before bindNotifications.
    testing::PrivateSession session(
        {"kelvra_start_x --no-wm --no-tray\nkelvra_start_dbus\n"
         "dbus-monitor --session \"interface='org.freedesktop.Notifications'\" "
         ">\"$KELVRA_SESSION_DIR/monitor.log\" 2>&1 &\nKELVRA_SESSION_PIDS+=($!)\n"
         "/usr/lib/notification-daemon/notification-daemon >/dev/null 2>&1 &\n"
         "KELVRA_SESSION_PIDS+=($!)\n"
         "_kelvra_wait_for dbus-send --session --print-reply --dest=org.freedesktop.Notifications "
         "/org/freedesktop/Notifications org.freedesktop.Notifications.GetServerInformation\n"
         "MONITOR_LOG=\"$KELVRA_SESSION_DIR/monitor.log\"",
         {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "MONITOR_LOG"}});
    testing::FakeTable table;
    bindNotifications(table);
    EXPECT_EQ(table.call("notification:is_permission_granted"), Json(true));
    EXPECT_EQ(table.call("notification:request_permission"), Json("granted"));
    EXPECT_EQ(table.call("notification:notify", {{"title", "Аня · общий"}, {"body", "📷 Изображение — <b>смотри</b>"}}),
              Json(nullptr));
    const std::string log = std::getenv("MONITOR_LOG");
    std::string seen;
    // The log is written by another process, so it is reread for up to 5 s until a word from the
    // body appears. The body follows the title in a Notify call, so the title has been logged by
    // then.
    for (int i = 0; i < 100 && seen.find("смотри") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen = testing::readText(log);
    }
    EXPECT_NE(seen.find("member=Notify"), std::string::npos) << seen;
    EXPECT_NE(seen.find("string \"Аня · общий\""), std::string::npos) << seen;
    // The body reaches the service escaped, so the user's <b> is shown as text and not treated as
    // bold.
    EXPECT_NE(seen.find("string \"📷 Изображение — &lt;b&gt;смотри&lt;/b&gt;\""), std::string::npos) << seen;
    // A number where the body text belongs must be reported as an error. The wording is not
    // pinned.
    EXPECT_NE(table.error("notification:notify", {{"title", "x"}, {"body", 5}}), "");
}

// The bus has no activatable services, so asking for the notification service cannot start one and
// permission comes back as denied. Notifying still succeeds, here also without a body.
TEST(Notifications, WithoutANotificationServicePermissionIsDenied) {
    testing::PrivateSession session(testing::bareBusSession());
    testing::FakeTable table;
    bindNotifications(table);
    EXPECT_EQ(table.call("notification:is_permission_granted"), Json(false));
    EXPECT_EQ(table.call("notification:request_permission"), Json("denied"));
    EXPECT_EQ(table.call("notification:notify", {{"title", "t"}}), Json(nullptr)) << "showing never fails the call";
}

} // namespace
} // namespace kelvra
