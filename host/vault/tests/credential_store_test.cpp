// The refresh-token store's own rules, on an in-memory vault: length limit in UTF-16 code units,
// the stored entry untouched by a refused save, text validation and the error texts.
#include "vault/credential_store.h"
#include "vault/session_commands.h"
#include "services/testing/fake_bridge.h"

#include <gtest/gtest.h>

#include <map>

namespace kelvra {
namespace {

// Keeps its entries in a map owned by the test, which must outlive the vault. The test can
// therefore inspect or seed the storage directly, and several vaults built over one map see the
// same entries.
class MemoryVault final : public CredentialVault {
public:
    explicit MemoryVault(std::map<std::string, std::string>& entries) : entries_(entries) {}
    std::optional<SecretText> read(std::string_view service, std::string_view account) override {
        auto it = entries_.find(key(service, account));
        if (it == entries_.end()) return std::nullopt;
        return SecretText(it->second);
    }
    void write(std::string_view service, std::string_view account, std::string_view secret) override {
        entries_[key(service, account)] = std::string(secret);
    }
    // Erasing a key that is not in the map does nothing, so removing an absent entry succeeds.
    void remove(std::string_view service, std::string_view account) override { entries_.erase(key(service, account)); }

private:
    // The account comes first, then a dot, then the service. The literal keys in the tests below
    // depend on this order.
    static std::string key(std::string_view s, std::string_view a) { return std::string(a) + "." + std::string(s); }
    std::map<std::string, std::string>& entries_;
};

// One input for utf16Length with its expected count; nullopt in `units` means the bytes must be
// refused as invalid UTF-8.
struct Utf16Case {
    const char* name;
    std::string utf8;
    std::optional<std::size_t> units;
    // GoogleTest finds this by argument-dependent lookup and prints the case name on a failure
    // instead of dumping the struct.
    friend void PrintTo(const Utf16Case& c, std::ostream* os) { *os << c.name; }
};

class Utf16Length : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16Length, CountsCodeUnitsOrRefuses) { EXPECT_EQ(utf16Length(GetParam().utf8), GetParam().units); }

// Code points up to U+FFFF take one code unit and higher ones take two, whatever their UTF-8
// length: the three bytes E2 82 AC count as 1, the four bytes F0 9F 98 80 as 2. The refused cases
// are values past U+10FFFF, encodings longer than needed (C0 AF spells "/" in two bytes),
// surrogates, and sequences that are cut short or start with a wrong byte.
INSTANTIATE_TEST_SUITE_P(Table, Utf16Length,
                         ::testing::Values(Utf16Case{"empty", "", 0}, Utf16Case{"ascii", "abc", 3},
                                           Utf16Case{"cyrillic", "\xD0\xBF\xD1\x80\xD0\xB8", 3},     // при
                                           Utf16Case{"bmp_three_byte", "\xE2\x82\xAC", 1},           // €
                                           Utf16Case{"non_bmp_is_a_pair", "\xF0\x9F\x98\x80", 2},    // 😀
                                           Utf16Case{"max_code_point", "\xF4\x8F\xBF\xBF", 2},       // U+10FFFF
                                           Utf16Case{"above_max", "\xF4\x90\x80\x80", std::nullopt}, // U+110000
                                           Utf16Case{"overlong_slash", "\xC0\xAF", std::nullopt},
                                           Utf16Case{"overlong_three", "\xE0\x80\xAF", std::nullopt},
                                           Utf16Case{"lone_surrogate", "\xED\xA0\x80", std::nullopt}, // U+D800
                                           Utf16Case{"truncated", "\xF0\x9F\x98", std::nullopt},
                                           Utf16Case{"stray_continuation", "a\x80", std::nullopt},
                                           Utf16Case{"invalid_lead", "\xFF", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

std::string tokenOfUnits(std::size_t units, bool endWithPair) {
    // A token of exactly `units` UTF-16 code units; optionally the last two are one non-BMP character.
    if (!endWithPair) return std::string(units, 'x');
    // Needs `units` to be at least 2, since the unsigned subtraction would wrap below that. For
    // 1280 it gives 1278 letters plus a pair: 1280 code units, but 1282 bytes in UTF-8.
    return std::string(units - 2, 'x') + "\xF0\x9F\x94\x91"; // 🔑
}

struct LengthCase {
    const char* name;
    std::size_t units;
    bool endWithPair;
    bool accepted;
    friend void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }
};

class TokenLength : public ::testing::TestWithParam<LengthCase> {};

// The limit of 1280 code units at two bytes each is the 2560 named in the error text. "previous"
// is saved first so that a refused save can be told apart from one that overwrote or removed the
// entry.
TEST_P(TokenLength, LimitIs1280CodeUnitsAndARefusalKeepsTheEntry) {
    std::map<std::string, std::string> entries;
    CredentialStore store(std::make_unique<MemoryVault>(entries));
    store.save("previous");
    const std::string token = tokenOfUnits(GetParam().units, GetParam().endWithPair);
    if (GetParam().accepted) {
        store.save(token);
        EXPECT_EQ(store.load()->view(), token);
    } else {
        // Catching by hand lets the test compare the message as well as the type. FAIL returns
        // from the test, so the check after the catch runs only once the save has been refused.
        try {
            store.save(token);
            FAIL() << "saved a token over the limit";
        } catch (const VaultError& e) {
            EXPECT_STREQ(e.what(),
                         "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
        }
        EXPECT_EQ(store.load()->view(), "previous");
    }
}

// The pair cases show that the count is in code units, not bytes or characters. 1278 letters plus
// a pair end exactly at 1280 and pass, although they take 1282 bytes; 1279 letters plus a pair
// make 1281 and are refused, although they are only 1280 characters. The empty token is accepted
// and must load back as an empty value.
INSTANTIATE_TEST_SUITE_P(Table, TokenLength,
                         ::testing::Values(LengthCase{"exactly_1280", 1280, false, true},
                                           LengthCase{"units_1281", 1281, false, false},
                                           LengthCase{"pair_ending_at_1280", 1280, true, true},
                                           LengthCase{"pair_crossing_1280", 1281, true, false},
                                           LengthCase{"empty_token", 0, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CredentialStore, StoredSecretThatIsNotTextIsADecodingError) {
    // Puts the bytes straight into the map, so no save gets a chance to validate them. FF can
    // never occur in UTF-8, so the load has to fail.
    std::map<std::string, std::string> entries{{"refresh-token.app.kelvra.vid", "\xFF\xFE"}};
    CredentialStore store(std::make_unique<MemoryVault>(entries));
    // The inner handler checks the text and rethrows, so EXPECT_THROW still sees the exception; a
    // load that throws nothing fails the test too.
    EXPECT_THROW(
        try { store.load(); } catch (const VaultError& e) {
            EXPECT_STREQ(e.what(), "Data is not UTF-8 encoded");
            throw;
        },
        VaultError);
}

TEST(CredentialStore, ErrorTextsCarryTheirPrefixes) {
    EXPECT_STREQ(vaultUnavailable("no bus").what(), "Couldn't access platform secure storage: no bus");
    EXPECT_STREQ(vaultFailure("boom").what(), "Platform secure storage failure: boom");
}

TEST(SessionCommands, ShapesOfTheAnswersOnAMemoryVault) {
    std::map<std::string, std::string> entries;
    testing::FakeTable table;
    // Every command opens a new vault, but all of them refer to the same map, so a token saved by
    // one call is there for the next.
    bindSessionCommands(table, [&] { return std::make_unique<MemoryVault>(entries); });

    EXPECT_EQ(table.call("session_load"), Json(nullptr));
    EXPECT_EQ(table.call("session_clear"), Json(nullptr));
    EXPECT_EQ(table.call("session_save", {{"refreshToken", "abc"}}), Json(nullptr));
    EXPECT_EQ(entries.at("refresh-token.app.kelvra.vid"), "abc");
    EXPECT_EQ(table.call("session_load"), Json("abc"));
    // A number in place of the string and a missing argument must both give an error, and the load
    // after them shows that "abc" was left in place.
    EXPECT_NE(table.error("session_save", {{"refreshToken", 5}}), "");
    EXPECT_NE(table.error("session_save", Json::object()), "");
    EXPECT_EQ(table.call("session_load"), Json("abc"));
    EXPECT_EQ(table.call("session_clear"), Json(nullptr));
    EXPECT_TRUE(entries.empty());
}

TEST(SecretText, WipesOnMoveAndDestruction) {
    SecretText a(std::string(100, 's'));
    SecretText b(std::move(a));
    // Reading `a` after the move is deliberate: the move constructor wipes its source, so the size
    // is zero by rule and not left to std::string's unspecified moved-from state.
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(b.view(), std::string(100, 's'));
    b.wipe();
    EXPECT_EQ(b.size(), 0u);
}

} // namespace
} // namespace kelvra
