// The updater commands end to end against a local HTTP fixture: manifest, download with progress,
// signature check, and the installation of a new version into a per-user installation in a
// temporary folder; then what the installation itself refuses, and the tidying at the next start.
#include "services/updater_commands.h"
#include "services/testing/fake_bridge.h"
#include "bundle_fixture.h"
#include "http_fixture.h"
#include "minisign_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kelvra {
namespace {

namespace fs = std::filesystem;
using testing::HttpFixture;

// Offers a package for linux-x86_64 alone. The notes and pub_date given here are what a check
// later returns as body and date.
std::string manifestFor(const std::string& version, const std::string& url, const std::string& signature) {
    return Json{{"version", version},
                {"notes", "Что нового"},
                {"pub_date", "2025-02-03T04:05:06Z"},
                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
        .dump();
}

// Each test gets its own HTTP server, key pair and temporary installation of 0.1.8. Commands go in
// through table_, and their outcome comes back later as an event in events_. The leading :: of
// ::testing::Test is needed, because plain testing means kelvra::testing in this namespace.
class UpdaterTest : public ::testing::Test {
protected:
    explicit UpdaterTest(InstallKind kind = InstallKind::Bundle)
        : dir_(testing::makeTempDir("updater")), bundle_(dir_ / "home", "0.1.8", "old program") {
        program_ = bundle_.program();
        // 300 * 1024 filler bytes plus the 11 of "new program" make a program of 307211 bytes,
        // easily told from the installed "old program".
        package_ = std::string(300 * 1024, 'n') + "new program";
        packageFile_ = testing::makePackage(dir_, "kelvra-zav-0.2.0", {{"bin/kelvra-zav", package_}});
        packageBytes_ = testing::readText(packageFile_);
        // The manifest carries the whole signature file in base64. It is made with key_, the same
        // pair whose public half goes into the settings below.
        signature_ = testing::base64(key_.sign(packageFile_));

        UpdaterSettings settings;
        settings.endpoint = http_.url("/vid/latest.json");
        settings.publicKey = key_.publicKeyBase64();
        settings.currentVersion = "0.1.8";
        settings.platformKey = "linux-x86_64";
        // The fixture speaks plain HTTP, which the updater refuses unless this is set.
        settings.allowInsecureHttp = true;
        settings.install = bundle_.install();
        // Overrides the kind after the description was taken, so the same folder can pose as a
        // system package or a copy elsewhere and only the kind differs between the modes.
        settings.install.kind = kind;
        updater_ = std::make_shared<Updater>(settings);
        bindUpdater(table_, events_, updater_);
    }
    ~UpdaterTest() override {
        // The updater works inside dir_, so it is shut down before the folder is removed.
        updater_->shutdown();
        fs::remove_all(dir_);
    }

    // The installation is still 0.1.8 and nothing was left behind.
    void expectUntouched() {
        EXPECT_EQ(testing::readText(program_), "old program");
        EXPECT_EQ(bundle_.current(), "versions/0.1.8");
        EXPECT_EQ(bundle_.versions(), std::set<std::string>{"0.1.8"});
    }
    void expectInstalled() {
        EXPECT_EQ(bundle_.current(), "versions/0.2.0");
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 300 KiB strings on a
        // mismatch.
        EXPECT_TRUE(testing::readText(bundle_.root / "current/bin/kelvra-zav") == package_)
            << "the new version's program";
        EXPECT_EQ(testing::readText(program_), "old program") << "the running version stays as it was";
        EXPECT_EQ(bundle_.versions(), (std::set<std::string>{"0.1.8", "0.2.0"})) << "nothing else left";
    }

    // Puts the current signature_ into the manifest, so a test that wants another signature must
    // change it before calling this. An empty body stands for the real package, hence an empty
    // download cannot be served this way. With `held` the package waits for http_.release().
    void offer(const std::string& version, bool contentLength = true, std::string body = {}, bool held = false) {
        http_.set("/vid/latest.json",
                  {200, QByteArray::fromStdString(manifestFor(version, http_.url("/pkg"), signature_))});
        http_.set("/pkg", {200, QByteArray::fromStdString(body.empty() ? packageBytes_ : body), contentLength, held});
    }

    // Runs a command and waits for its "done" event.
    Json run(const std::string& command, Json args) {
        // Ids count up from 1 and stay far below the 50, 777 or 900 that some tests pick by hand.
        // All updaters of a test report into the same events_, so a repeated id could match
        // another job's answer.
        const std::uint32_t id = ++nextId_;
        args["id"] = id;
        // The direct reply is null even when the job will fail; success or error is told by the
        // event alone.
        EXPECT_EQ(table_.call(command, args), Json(nullptr));
        return waitDone(id);
    }
    // Without an answer this records a failure and returns a null Json. On that, contains() is
    // false while at() throws, so a caller using at() also ends its test there.
    Json waitDone(std::uint32_t id) {
        Json found;
        EXPECT_TRUE(events_.waitFor([&](const auto& e) {
            if (e.name == kUpdaterDoneEvent && e.payload.value("id", 0u) == id) {
                found = e.payload;
                return true;
            }
            return false;
        })) << "no answer for job "
            << id;
        return found;
    }
    std::vector<Json> progressOf(std::uint32_t id) {
        std::vector<Json> out;
        for (const auto& e : events_.snapshot())
            if (e.name == kUpdaterProgressEvent && e.payload.value("id", 0u) == id) out.push_back(e.payload);
        return out;
    }

    HttpFixture http_;
    testing::MinisignKey key_;
    // Stands before bundle_, whose constructor needs the path: members are initialised in the
    // order of declaration, whatever the initializer list says.
    fs::path dir_;
    testing::Bundle bundle_;
    fs::path program_, packageFile_;
    std::string package_, packageBytes_, signature_;
    std::shared_ptr<Updater> updater_;
    testing::FakeTable table_;
    testing::RecordingEvents events_;
    std::uint32_t nextId_ = 0;
};

TEST_F(UpdaterTest, NoContentMeansTheLatestVersion) {
    http_.set("/vid/latest.json", {204, {}});
    const Json done = run("updater:check", Json::object());
    EXPECT_FALSE(done.contains("error")) << done;
    // Being up to date is a success with a null update, not a missing field and not an error.
    EXPECT_EQ(done.at("update"), Json(nullptr));
}

struct OfferCase {
    const char* name;
    const char* version;
    bool offered;
    friend void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }
};

class UpdaterOffer : public UpdaterTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(UpdaterOffer, OnlyANewerVersionIsOffered) {
    offer(GetParam().version);
    const Json done = run("updater:check", Json::object());
    ASSERT_FALSE(done.contains("error")) << done;
    if (GetParam().offered) {
        // The whole object is compared, so an extra field fails as well. The manifest's notes and
        // pub_date appear under the names body and date.
        EXPECT_EQ(done.at("update"), (Json{{"version", GetParam().version},
                                           {"currentVersion", "0.1.8"},
                                           {"date", "2025-02-03T04:05:06Z"},
                                           {"body", "Что нового"}}));
    } else {
        EXPECT_EQ(done.at("update"), Json(nullptr));
    }
}

// A prerelease sorts below its own release: 0.1.8-rc.1 is older than the running 0.1.8 and is not
// offered, while 0.1.9-rc.1 lies above it and is. The row names use underscores because GoogleTest
// allows only letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(Table, UpdaterOffer,
                         ::testing::Values(OfferCase{"newer_patch", "0.1.9", true},
                                           OfferCase{"newer_minor", "0.2.0", true}, OfferCase{"same", "0.1.8", false},
                                           OfferCase{"older", "0.1.7", false},
                                           OfferCase{"prerelease_of_current", "0.1.8-rc.1", false},
                                           OfferCase{"prerelease_of_next", "0.1.9-rc.1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailingCheckCase {
    const char* name;
    int status;
    const char* body;
    friend void PrintTo(const FailingCheckCase& c, std::ostream* os) { *os << c.name; }
};

class UpdaterFailingCheck : public UpdaterTest, public ::testing::WithParamInterface<FailingCheckCase> {};

TEST_P(UpdaterFailingCheck, ReportsAnError) {
    http_.set("/vid/latest.json", {GetParam().status, GetParam().body});
    const Json done = run("updater:check", Json::object());
    EXPECT_TRUE(done.contains("error")) << done;
    // An update field, even a null one, would read as "you have the latest version", so a failed
    // check must not carry it.
    EXPECT_FALSE(done.contains("update"));
}

// The last row is a well-formed manifest with a newer version, but it has no entry for
// linux-x86_64. That must be an error too, not a null update.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterFailingCheck,
    ::testing::Values(
        FailingCheckCase{"server_error", 500, "oops"}, FailingCheckCase{"not_found", 404, ""},
        FailingCheckCase{"html", 200, "<html></html>"},
        FailingCheckCase{
            "no_linux_package", 200,
            R"({"version":"9.0.0","platforms":{"windows-x86_64":{"url":"https://h/p","signature":"s"}}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, UnreachableServerIsAnError) {
    UpdaterSettings settings;
    settings.endpoint = "http://127.0.0.1:1/vid/latest.json";
    // Plain HTTP is allowed here so that the error comes from the failed connection to port 1 and
    // not from the refusal of the scheme.
    settings.allowInsecureHttp = true;
    settings.currentVersion = "0.1.8";
    settings.install = bundle_.install();
    testing::FakeTable table;
    // The second updater gets its own table but shares events_, which is why waitDone can wait for
    // its answer.
    bindUpdater(table, events_, std::make_shared<Updater>(settings));
    EXPECT_EQ(table.call("updater:check", {{"id", 777}}), Json(nullptr));
    EXPECT_TRUE(waitDone(777).contains("error"));
}

TEST_F(UpdaterTest, HttpEndpointIsRefusedOutsideTestMode) {
    UpdaterSettings settings;
    settings.endpoint = http_.url("/vid/latest.json");
    settings.currentVersion = "0.1.8";
    settings.install = bundle_.install();
    // The server would answer "no update" if asked, so the error together with zero hits shows
    // that the address is refused before a request is sent.
    http_.set("/vid/latest.json", {204, {}});
    testing::FakeTable table;
    bindUpdater(table, events_, std::make_shared<Updater>(settings));
    EXPECT_EQ(table.call("updater:check", {{"id", 778}}), Json(nullptr));
    EXPECT_TRUE(waitDone(778).contains("error"));
    EXPECT_EQ(http_.hits("/vid/latest.json"), 0);
}

struct InstallCase {
    const char* name;
    bool contentLength;
    friend void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }
};

class UpdaterInstall : public UpdaterTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(UpdaterInstall, DownloadsVerifiesAndSwitchesToTheNewVersionWithProgress) {
    offer("0.2.0", GetParam().contentLength);
    ASSERT_EQ(run("updater:check", Json::object()).at("update").at("version"), "0.2.0");
    // run() raises nextId_ before using it, so the coming job has this id: the check above was job
    // 1 and the installation is job 2. It is needed because run() returns only the final answer,
    // while progress is looked up by id.
    const std::uint32_t id = nextId_ + 1;
    const Json done = run("updater:download_and_install", {{"version", "0.2.0"}});
    ASSERT_FALSE(done.contains("error")) << done;

    const auto events = progressOf(id);
    // At least Started, one Progress and Finished.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().at("event"), "Started");
    // Without the header the size is reported as null rather than 0 or a guess.
    EXPECT_EQ(events.front().at("contentLength"),
              GetParam().contentLength ? Json(packageBytes_.size()) : Json(nullptr));
    EXPECT_EQ(events.back().at("event"), "Finished");
    std::uint64_t sum = 0;
    // Leaves out the first and last event: of five, indexes 1 to 3 are summed. Writing i + 1 <
    // size() avoids subtracting from an unsigned size.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].at("event"), "Progress");
        sum += events[i].at("chunkLength").get<std::uint64_t>();
    }
    EXPECT_EQ(sum, packageBytes_.size()) << "the chunks add up to the whole package";

    expectInstalled();
    struct stat st {};
    ASSERT_EQ(::stat((bundle_.root / "current/bin/kelvra-zav").c_str(), &st), 0);
    // Matching content is not enough; the owner's execute bit must survive the unpacking, or the
    // new version could not be started.
    EXPECT_NE(st.st_mode & S_IXUSR, 0u) << "the new program is executable";
}

INSTANTIATE_TEST_SUITE_P(Table, UpdaterInstall,
                         ::testing::Values(InstallCase{"with_content_length", true},
                                           InstallCase{"without_content_length", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedPackageCase {
    const char* name;
    std::string body;  // served instead of the signed package ("" keeps it) ...
    bool badSignature; // ... or the manifest carries another file's signature
    friend void PrintTo(const RefusedPackageCase& c, std::ostream* os) { *os << c.name; }
};

class UpdaterRefusedPackage : public UpdaterTest, public ::testing::WithParamInterface<RefusedPackageCase> {};

TEST_P(UpdaterRefusedPackage, NothingIsReplaced) {
    if (GetParam().badSignature) {
        testing::writeText(dir_ / "other", "other");
        // A second key pair, living only for this statement, signs a different file. The signature
        // is well formed, but neither its key nor its content fits the package.
        signature_ = testing::base64(testing::MinisignKey().sign(dir_ / "other"));
        fs::remove(dir_ / "other");
    }
    offer("0.2.0", true, GetParam().body);
    // The check still succeeds: it compares versions, and the fault shows only once the package is
    // fetched.
    ASSERT_FALSE(run("updater:check", Json::object()).contains("error"));
    const Json done = run("updater:download_and_install", {{"version", "0.2.0"}});
    EXPECT_TRUE(done.contains("error")) << done;
    expectUntouched();
    // The offer stays: after the server is fixed a retry succeeds.
    signature_ = testing::base64(key_.sign(packageFile_));
    offer("0.2.0");
    ASSERT_FALSE(run("updater:check", Json::object()).contains("error"));
    EXPECT_FALSE(run("updater:download_and_install", {{"version", "0.2.0"}}).contains("error"));
    expectInstalled();
}

// The first two rows keep the right signature and serve other bytes; the third has an empty body,
// so the genuine package is served and only the signature is wrong.
INSTANTIATE_TEST_SUITE_P(Table, UpdaterRefusedPackage,
                         ::testing::Values(RefusedPackageCase{"tampered_file",
                                                              std::string(300 * 1024, 'n') + "evil program", false},
                                           RefusedPackageCase{"truncated_file", "nnnn", false},
                                           RefusedPackageCase{"signed_by_another_key", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, ASecondInstallationIsRefusedWhileOneRuns) {
    // Holding the package keeps job 50 in its download, so the refusals below do not depend on
    // timing.
    offer("0.2.0", true, {}, /*held=*/true);
    ASSERT_FALSE(run("updater:check", Json::object()).contains("error"));
    EXPECT_EQ(table_.call("updater:download_and_install", {{"id", 50}, {"version", "0.2.0"}}), Json(nullptr));
    // The refusal is the command's own error, given at once, and not a done event; waiting for
    // jobs 51 or 52 would find nothing.
    EXPECT_EQ(table_.error("updater:download_and_install", {{"id", 51}, {"version", "0.2.0"}}),
              "Обновление уже выполняется");
    EXPECT_EQ(table_.error("updater:install", {{"id", 52}}), "Обновление уже выполняется");
    http_.release();
    EXPECT_FALSE(waitDone(50).contains("error"));
    EXPECT_EQ(http_.hits("/pkg"), 1) << "one download only";
    expectInstalled();
}

// Walks the steps in the wrong order first: install needs a finished download, and download
// accepts only the version that the check offered, so 0.3.0 is refused while 0.2.0 is on offer.
TEST_F(UpdaterTest, DownloadThenInstallAsTwoSteps) {
    offer("0.2.0");
    EXPECT_TRUE(run("updater:install", Json::object()).contains("error")) << "nothing downloaded yet";
    ASSERT_FALSE(run("updater:check", Json::object()).contains("error"));
    EXPECT_TRUE(run("updater:download", {{"version", "0.3.0"}}).contains("error")) << "not the version offered";
    ASSERT_FALSE(run("updater:download", {{"version", "0.2.0"}}).contains("error"));
    EXPECT_EQ(bundle_.current(), "versions/0.1.8") << "downloading installs nothing";
    ASSERT_FALSE(run("updater:install", Json::object()).contains("error"));
    expectInstalled();
}

// The signature seen by the check must not be reused. The first manifest is signed with a foreign
// key and fails; after it is replaced the same command succeeds without another check, which works
// only if the manifest is fetched again.
TEST_F(UpdaterTest, TheManifestIsReadAgainBeforeTheDownload) {
    const std::string good = signature_;
    signature_ = testing::base64(testing::MinisignKey().sign(packageFile_)); // published with a wrong key
    offer("0.2.0");
    ASSERT_FALSE(run("updater:check", Json::object()).contains("error"));
    EXPECT_TRUE(run("updater:download_and_install", {{"version", "0.2.0"}}).contains("error"));
    signature_ = good; // published again, signed right: no new check needed
    offer("0.2.0");
    EXPECT_FALSE(run("updater:download_and_install", {{"version", "0.2.0"}}).contains("error"));
    expectInstalled();
    // Withdrawn from the server meanwhile: nothing is downloaded.
    http_.set("/vid/latest.json", {204, {}});
    // The second read now finds no update, which is an error for a download although 0.2.0 was
    // offered before.
    EXPECT_TRUE(run("updater:download", {{"version", "0.2.0"}}).contains("error"));
}

// ---- copies that do not install: a system package, a copy elsewhere, a build without updates

struct ModeCase {
    const char* name;
    InstallKind kind;
    bool endpoint;
    const char* mode;
    bool checks;   // a check asks the server
    bool installs; // an offered update is installed
    friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
};

class UpdaterMode : public UpdaterTest, public ::testing::WithParamInterface<ModeCase> {
protected:
    // GetParam() is static, so it can be called here although the WithParamInterface base is
    // constructed only after UpdaterTest.
    UpdaterMode() : UpdaterTest(GetParam().kind) {
        if (GetParam().endpoint) return;
        UpdaterSettings settings = updater_->settings();
        settings.endpoint.clear();
        // Settings are given at construction, so dropping the endpoint takes a new updater. The
        // old one is stopped, and a fresh table makes the commands reach only the new one.
        updater_->shutdown();
        updater_ = std::make_shared<Updater>(settings);
        table_ = testing::FakeTable();
        bindUpdater(table_, events_, updater_);
    }
};

TEST_P(UpdaterMode, ChecksAndInstallsOnlyWhereItCan) {
    EXPECT_EQ(table_.call("updater:mode", Json::object()), (Json{{"mode", GetParam().mode}}));
    offer("0.2.0");
    const Json checked = run("updater:check", Json::object());
    // An offer is waiting on the server in every mode, so a count of zero means that the updater
    // did not ask, not that there was nothing to find.
    EXPECT_EQ(http_.hits("/vid/latest.json"), GetParam().checks ? 1 : 0);
    if (!GetParam().checks) {
        EXPECT_TRUE(checked.contains("error")) << checked;
        return;
    }
    ASSERT_EQ(checked.at("update").at("version"), "0.2.0") << "the new version is shown";
    const Json done = run("updater:download_and_install", {{"version", "0.2.0"}});
    EXPECT_EQ(!done.contains("error"), GetParam().installs) << done;
    if (GetParam().installs) expectInstalled();
    else expectUntouched();
}

// The installation folder is the same in all rows. A system package and a copy elsewhere may look
// for updates but not install them; in the last row the empty endpoint outweighs the Bundle kind
// and gives "off".
INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterMode,
    ::testing::Values(ModeCase{"bundle", InstallKind::Bundle, true, "bundle", true, true},
                      ModeCase{"system_package", InstallKind::System, true, "system", true, false},
                      ModeCase{"copy_elsewhere", InstallKind::Manual, true, "manual", true, false},
                      ModeCase{"build_without_updates", InstallKind::Bundle, false, "off", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The table above tries only the combined command; this covers the download step alone. It must
// fail before the package is requested, hence zero hits on /pkg.
TEST_F(UpdaterTest, ASystemPackageDoesNotDownload) {
    UpdaterSettings settings = updater_->settings();
    settings.install.kind = InstallKind::System;
    auto system = std::make_shared<Updater>(settings);
    testing::FakeTable table;
    bindUpdater(table, events_, system);
    offer("0.2.0");
    EXPECT_EQ(table.call("updater:check", {{"id", 900}}), Json(nullptr));
    ASSERT_FALSE(waitDone(900).contains("error"));
    EXPECT_EQ(table.call("updater:download", {{"id", 901}, {"version", "0.2.0"}}), Json(nullptr));
    EXPECT_TRUE(waitDone(901).contains("error"));
    EXPECT_EQ(http_.hits("/pkg"), 0);
    system->shutdown();
}

// ---- what the installation itself refuses (the package's signature was fine)

struct BadPackageCase {
    const char* name;
    std::string top;
    // Member path to content. The rows write a symbolic link as "->target" and a hard link as
    // "=>target".
    std::map<std::string, std::string> files;
    std::string transform; // tar --transform applied to member names
    std::string refusal;   // part of the reason given
    friend void PrintTo(const BadPackageCase& c, std::ostream* os) { *os << c.name; }
};

class BundleRefusal : public UpdaterTest, public ::testing::WithParamInterface<BadPackageCase> {};

// Calls installBundle directly, past the download and the signature check, so the unpacking has to
// refuse the package by itself. The version passed is 0.2.0 each time, and only a folder named
// kelvra-zav-0.2.0 fits it.
TEST_P(BundleRefusal, LeavesTheInstallationAsItWas) {
    const auto& c = GetParam();
    const fs::path package = testing::makePackage(dir_, c.top, c.files, c.transform);
    try {
        installBundle(package, bundle_.install(), "0.2.0");
        // Records the failure without leaving the test, so the state of the installation is still
        // checked below.
        ADD_FAILURE() << "installed";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
    expectUntouched();
    EXPECT_FALSE(fs::exists(dir_ / "outside")) << "nothing written outside the installation";
}

// Holds the program itself, so the row using it is refused for its folder name, kelvra-zav-0.3.0,
// and not for a missing program.
const std::map<std::string, std::string> kProgram = {{"bin/kelvra-zav", "new"}};

// The transforms rename one member while packing: s|^kelvra-zav-0.2.0/x$|outside| stores the file
// x as "outside", beside the folder. The last row turns a plain readme into bin/kelvra-zav; the
// path is then right, but the file is not executable, which counts as "no program" too.
INSTANTIATE_TEST_SUITE_P(
    Table, BundleRefusal,
    ::testing::Values(
        BadPackageCase{"another_versions_folder", "kelvra-zav-0.3.0", kProgram, "", "outside its folder"},
        BadPackageCase{"member_beside_the_folder", "kelvra-zav-0.2.0", {{"bin/kelvra-zav", "new"}, {"x", "x"}},
                       "s|^kelvra-zav-0.2.0/x$|outside|", "outside its folder"},
        BadPackageCase{"member_climbing_out", "kelvra-zav-0.2.0", {{"bin/kelvra-zav", "new"}, {"x", "x"}},
                       "s|^kelvra-zav-0.2.0/x$|kelvra-zav-0.2.0/../../../../outside|", "\"..\""},
        BadPackageCase{"absolute_link", "kelvra-zav-0.2.0", {{"bin/kelvra-zav", "new"}, {"lib", "->/etc"}}, "", "link pointing outside"},
        BadPackageCase{"link_climbing_out", "kelvra-zav-0.2.0",
                       {{"bin/kelvra-zav", "new"}, {"share/up", "->../../../../../outside"}}, "", "link pointing outside"},
        BadPackageCase{"hard_link", "kelvra-zav-0.2.0", {{"bin/kelvra-zav", "new"}, {"share/same", "=>bin/kelvra-zav"}},
                       "", "hard link"},
        BadPackageCase{"no_program", "kelvra-zav-0.2.0", {{"share/readme", "new"}}, "", "no program"},
        BadPackageCase{"program_not_executable", "kelvra-zav-0.2.0", {{"share/readme", "new"}},
                       "s|^kelvra-zav-0.2.0/share/readme$|kelvra-zav-0.2.0/bin/kelvra-zav|", "no program"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, APackageThatIsNotAnArchiveIsRefused) {
    testing::writeText(dir_ / "garbage.tar.gz", "not an archive");
    EXPECT_THROW(installBundle(dir_ / "garbage.tar.gz", bundle_.install(), "0.2.0"), std::runtime_error);
    expectUntouched();
}

TEST_F(UpdaterTest, LinksInsideThePackageAreKept) {
    const fs::path package = testing::makePackage(
        dir_, "kelvra-zav-0.2.0", {{"bin/kelvra-zav", "new"}, {"lib/libx.so.1", "x"}, {"lib/libx.so", "->libx.so.1"}});
    // The returned path names the version's own folder, not "current", so it keeps meaning 0.2.0
    // after a later switch.
    const fs::path program = installBundle(package, bundle_.install(), "0.2.0");
    EXPECT_EQ(program, bundle_.root / "versions/0.2.0/bin/kelvra-zav");
    // Reading through "current" and then through the relative link shows that the switch happened
    // and that the link still leads to libx.so.1.
    EXPECT_EQ(testing::readText(bundle_.root / "current/lib/libx.so"), "x");
    EXPECT_EQ(bundle_.current(), "versions/0.2.0");
}

// ---- where the program runs from, and the tidying at the next start

TEST(ProgramInstall, TellsTheInstallationsApart) {
    const fs::path dir = testing::makeTempDir("install");
    testing::Bundle bundle(dir / "home", "1.2.3", "p");
    testing::writeTree(dir / "build", {{"bin/kelvra-zav", "p"}});
    // Has the layout of an installed version, but the folder name contains spaces and so is no
    // version name; it must be taken for a manual copy.
    testing::writeTree(dir / "home/.local/share/kelvra-zav/versions/not a version", {{"bin/kelvra-zav", "p"}});

    const ProgramInstall inBundle = bundle.install();
    EXPECT_EQ(inBundle.kind, InstallKind::Bundle);
    EXPECT_EQ(inBundle.root, bundle.root);
    EXPECT_EQ(inBundle.version, "1.2.3");
    EXPECT_EQ(inBundle.inBundle, "bin/kelvra-zav");
    EXPECT_EQ(programToStart(inBundle), bundle.root / "current/bin/kelvra-zav") << "no launcher yet";
    testing::writeTree(dir / "home/.local", {{"bin/kelvra-zav", "#!/bin/sh\n"}});
    // The same description now gives another answer, because the launcher file has appeared
    // meanwhile: its presence is looked up on each call and not stored in ProgramInstall.
    EXPECT_EQ(programToStart(inBundle), dir / "home/.local/bin/kelvra-zav") << "through the launcher";

    EXPECT_EQ(describeInstall(dir / "build/bin/kelvra-zav").kind, InstallKind::Manual);
    EXPECT_EQ(programToStart(describeInstall(dir / "build/bin/kelvra-zav")), dir / "build/bin/kelvra-zav");
    EXPECT_EQ(describeInstall(dir / "home/.local/share/kelvra-zav/versions/not a version/bin/kelvra-zav").kind,
              InstallKind::Manual);
    // The test creates nothing at this path, so the location alone has to be enough to recognise a
    // system package.
    EXPECT_EQ(describeInstall("/usr/lib/kelvra-zav/kelvra-zav").kind, InstallKind::System);
    fs::remove_all(dir);
}

// Versions become folder names under versions/, so a name such as "1/2" or "../x" would lead to a
// different place. Names with a leading dot are refused as well, which keeps them apart from the
// .download- files there.
TEST(ProgramInstall, VersionNamesUsableAsFolders) {
    for (const char* good : {"0.1.8", "1.0.0-rc.1", "1.0.0+build.5"}) EXPECT_TRUE(isSafeVersionName(good)) << good;
    for (const char* bad : {"", ".", "..", ".hidden", "1/2", "a b", "1.0\n", "../x"})
        EXPECT_FALSE(isSafeVersionName(bad)) << bad;
}

TEST(TidyVersions, KeepsTheRunningAndThePreviousVersionOnly) {
    const fs::path dir = testing::makeTempDir("tidy");
    testing::Bundle bundle(dir / "home", "0.1.8", "p");
    const fs::path versions = bundle.root / "versions";
    // With 0.1.8 running, 0.1.7 is the nearest older version and stays while 0.1.5 and 0.1.6 go.
    // 0.2.0 is newer and stays as well. 0.1.9.partial goes although 0.1.9 would be newer, because
    // of its suffix, and "notes" is left alone.
    for (const char* name : {"0.1.5", "0.1.6", "0.1.7", "0.2.0", "0.1.9.partial", "notes"})
        testing::writeTree(versions / name, {{"bin/kelvra-zav", "p"}});
    testing::writeText(versions / ".download-a1b2c3", "half a package");

    auto removed = tidyVersions(bundle.install());
    std::set<std::string> names;
    for (const auto& p : removed) names.insert(p.filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"0.1.5", "0.1.6", "0.1.9.partial", ".download-a1b2c3"}));
    EXPECT_EQ(bundle.versions(), (std::set<std::string>{"0.1.7", "0.1.8", "0.2.0", "notes"}));
    // Tidying repeats at later starts, so a second pass must not take 0.1.7 just because the older
    // ones are gone.
    EXPECT_TRUE(tidyVersions(bundle.install()).empty()) << "nothing more the second time";
    fs::remove_all(dir);
}

} // namespace
} // namespace kelvra
