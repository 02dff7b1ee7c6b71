// The session commands against a real Secret Service: gnome-keyring on a private session bus that
// each test process starts for itself, and a bus with no Secret Service at all.
#include "vault/session_commands.h"
#include "services/testing/fake_bridge.h"
#include "services/testing/private_session.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kelvra {
namespace {

// Runs the commands on the platform's own vault, bound by the one-argument bindSessionCommands.
// `session_` is declared before `table_`, so the session is up before any command is bound and is
// torn down after the table is gone.
class SecretServiceTest : public ::testing::Test {
protected:
    SecretServiceTest() : session_(testing::keyringSession()) { bindSessionCommands(table_); }
    testing::PrivateSession session_;
    testing::FakeTable table_;
};

TEST_F(SecretServiceTest, NothingStoredLoadsNullAndClearsWithoutError) {
    EXPECT_EQ(table_.call("session_load"), Json(nullptr));
    EXPECT_EQ(table_.call("session_clear"), Json(nullptr));
    EXPECT_EQ(table_.call("session_load"), Json(nullptr));
}

TEST_F(SecretServiceTest, RoundTripKeepsCharactersOutsideTheBasicPlane) {
    // The literal is split after \xA9 because a hex escape takes every hex digit that follows, and
    // the "f" of "fresh" would become part of it. The token mixes two-byte characters with two
    // four-byte ones, U+1F511 and U+10348, which need surrogate pairs in UTF-16.
    const std::string token = "r\xC3\xA9"
                              "fresh-\xF0\x9F\x94\x91-\xF0\x90\x8D\x88-\xD1\x82\xD0\xBE\xD0\xBA\xD0\xB5\xD0\xBD";
    EXPECT_EQ(table_.call("session_save", {{"refreshToken", token}}), Json(nullptr));
    EXPECT_EQ(table_.call("session_load"), Json(token));
    EXPECT_EQ(table_.call("session_save", {{"refreshToken", "second"}}), Json(nullptr));
    EXPECT_EQ(table_.call("session_load"), Json("second")) << "a save replaces the entry";
    EXPECT_EQ(table_.call("session_clear"), Json(nullptr));
    EXPECT_EQ(table_.call("session_load"), Json(nullptr)) << "cleared means gone, not empty";
}

TEST_F(SecretServiceTest, LimitIs1280AndARefusedSaveLeavesThePreviousEntry) {
    // 1278 letters plus one surrogate pair reach the limit exactly, though the string is 1282
    // bytes long.
    const std::string longest = std::string(1278, 'a') + "\xF0\x9F\x98\x80"; // 1280 code units
    EXPECT_EQ(table_.call("session_save", {{"refreshToken", longest}}), Json(nullptr));
    EXPECT_EQ(table_.call("session_load"), Json(longest));

    const std::string tooLong(1281, 'b');
    EXPECT_EQ(table_.error("session_save", {{"refreshToken", tooLong}}),
              "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
    EXPECT_EQ(table_.call("session_load"), Json(longest));
}

// An empty token must stay distinct from no entry: the load answers "" here and null when nothing
// is stored.
TEST_F(SecretServiceTest, EmptyTokenIsStoredAsEmptyNotAsNothing) {
    EXPECT_EQ(table_.call("session_save", {{"refreshToken", ""}}), Json(nullptr));
    EXPECT_EQ(table_.call("session_load"), Json(""));
}

// Without a Secret Service every command answers with the access prefix, whatever the bus does.
struct UnavailableCase {
    const char* name;
    bool bareBus; // false: a bus address nobody listens on
    friend void PrintTo(const UnavailableCase& c, std::ostream* os) { *os << c.name; }
};

class NoSecretService : public ::testing::TestWithParam<UnavailableCase> {};

TEST_P(NoSecretService, EveryCommandFailsWithTheAccessPrefix) {
    // Stays empty in the case without a bus; otherwise it keeps the private session alive until
    // the test ends.
    std::optional<testing::PrivateSession> session;
    if (GetParam().bareBus) {
        session.emplace(testing::bareBusSession());
    } else {
        // The final 1 replaces an address already set in the environment, so the test cannot reach
        // the bus of the desktop it runs on.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvra-no-bus", 1);
    }
    testing::FakeTable table;
    // Binding opens no vault. Each command opens its own when called, so the failure shows up as
    // that command's error and not here.
    bindSessionCommands(table);
    const std::string prefix = "Couldn't access platform secure storage: ";
    for (const auto& [command, args] :
         {std::pair{"session_save", Json{{"refreshToken", "secret-value-123"}}},
          std::pair{"session_load", Json::object()}, std::pair{"session_clear", Json::object()}}) {
        const std::string error = table.error(command, args);
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the text begins with the prefix.
        EXPECT_EQ(error.rfind(prefix, 0), 0u) << command << ": " << error;
        EXPECT_GT(error.size(), prefix.size()) << "the description follows the prefix";
        EXPECT_EQ(error.find("secret-value-123"), std::string::npos) << "the token never reaches an error";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NoSecretService,
                         ::testing::Values(UnavailableCase{"bus_without_secret_service", true},
                                           UnavailableCase{"no_bus_at_all", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kelvra
