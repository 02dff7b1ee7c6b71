// The updater commands end to end against a local HTTP fixture: manifest, download with progress,
// signature check, replacement of a program file in a temporary folder.
#include "services/updater_commands.h"
#include "services/testing/fake_bridge.h"
#include "http_fixture.h"
#include "minisign_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kelvra {
namespace {

namespace fs = std::filesystem;
using testing::HttpFixture;

// Builds the manifest text as nested JSON objects. The platform key is the fixed "linux-x86_64",
// which matches the key in the fixture's settings, so the tests do not depend on the machine they
// run on.
std::string manifestFor(const std::string& version, const std::string& url, const std::string& signature) {
    return Json{{"version", version},
                {"notes", "Что нового"},
                {"pub_date", "2025-02-03T04:05:06Z"},
                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
        .dump();
}

// Gives each test a temporary folder holding an "old program", a signed package and a running
// Updater bound to a fake command table. Jobs are matched to their events by id, and the events
// stay recorded, so progress can be inspected after a job has ended.
class UpdaterTest : public ::testing::Test {
protected:
    UpdaterTest() {
        // mkdtemp() overwrites the X characters in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/kelvra-updater.XXXXXX";
        dir_ = mkdtemp(pattern);
        program_ = dir_ / "kelvra-zav";
        testing::writeText(program_, "old program");
        // UpdaterInstall later expects the replaced program to have this same mode.
        fs::permissions(program_, fs::perms(0755));
        // 307200 filler bytes plus the 11 of "new program" make 307211, well above the updater's
        // 64 KiB progress step.
        package_ = std::string(300 * 1024, 'n') + "new program";
        packageFile_ = dir_ / "package.bin";
        testing::writeText(packageFile_, package_);
        // The package is written to disk only because signing takes a path. It is removed again so
        // that folderEntries() finds nothing but the program before an update.
        signature_ = testing::base64(key_.sign(packageFile_));
        fs::remove(packageFile_);

        UpdaterSettings settings;
        settings.endpoint = http_.url("/vid/latest.json");
        settings.publicKey = key_.publicKeyBase64();
        settings.currentVersion = "0.1.8";
        settings.platformKey = "linux-x86_64";
        // The fixture serves plain http, which the updater refuses for both the endpoint and the
        // package unless this is set.
        settings.allowInsecureHttp = true;
        settings.program = program_;
        updater_ = std::make_shared<Updater>(settings);
        bindUpdater(table_, events_, updater_);
    }
    ~UpdaterTest() override {
        // Ends the updater thread before the folder is deleted and while events_ still exists.
        // Members declared after updater_ are destroyed before it, so leaving this to the Updater
        // destructor would be too late for a running job.
        updater_->shutdown();
        fs::remove_all(dir_);
    }

    // Publishes a manifest and the package it points to. The signature is the value of signature_
    // at the time of the call, so a test that changes it has to call this again. An empty body
    // serves the real package, and a held one keeps the download running until http_.release().
    void offer(const std::string& version, bool contentLength = true, std::string body = {}, bool held = false) {
        http_.set("/vid/latest.json",
                  {200, QByteArray::fromStdString(manifestFor(version, http_.url("/pkg"), signature_))});
        http_.set("/pkg", {200, QByteArray::fromStdString(body.empty() ? package_ : body), contentLength, held});
    }

    // Runs a command and waits for its "done" event.
    Json run(const std::string& command, Json args) {
        // Ids start at 1, because waitDone() and progressOf() read an event without an id as 0.
        const std::uint32_t id = ++nextId_;
        args["id"] = id;
        // The command itself returns null at once; its outcome arrives later as an event.
        EXPECT_EQ(table_.call(command, args), Json(nullptr));
        return waitDone(id);
    }
    // Searches the recorded events for the done event of this job. On a timeout the expectation
    // fails and a null value is returned, on which contains() is false, so the caller can go on
    // without throwing.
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
    // Keeps the order in which the events were recorded, which the install test relies on for its
    // first and last entries.
    std::vector<Json> progressOf(std::uint32_t id) {
        std::vector<Json> out;
        for (const auto& e : events_.snapshot())
            if (e.name == kUpdaterProgressEvent && e.payload.value("id", 0u) == id) out.push_back(e.payload);
        return out;
    }
    std::vector<std::string> folderEntries() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
        return names;
    }

    HttpFixture http_;
    testing::MinisignKey key_;
    fs::path dir_, program_, packageFile_;
    std::string package_, signature_;
    std::shared_ptr<Updater> updater_;
    testing::FakeTable table_;
    testing::RecordingEvents events_;
    std::uint32_t nextId_ = 0;
};

TEST_F(UpdaterTest, NoContentMeansTheLatestVersion) {
    // A 204 carries no manifest at all. The check must report a null "update", not an error about
    // missing JSON.
    http_.set("/vid/latest.json", {204, {}});
    const Json done = run("updater:check", Json::object());
    EXPECT_FALSE(done.contains("error")) << done;
    EXPECT_EQ(done.at("update"), Json(nullptr));
}

struct OfferCase {
    const char* name;
    const char* version;
    bool offered;
    // GoogleTest finds this through argument-dependent lookup and prints the case name instead of
    // the raw bytes of the struct.
    friend void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }
};

class UpdaterOffer : public UpdaterTest, public ::testing::WithParamInterface<OfferCase> {};

// The current version is 0.1.8. By semantic version order 0.1.8-rc.1 comes before 0.1.8 and is not
// offered, while 0.1.9-rc.1 comes after it and is.
TEST_P(UpdaterOffer, OnlyANewerVersionIsOffered) {
    offer(GetParam().version);
    const Json done = run("updater:check", Json::object());
    ASSERT_FALSE(done.contains("error")) << done;
    if (GetParam().offered) {
        // Compares the whole object, so an extra or missing field fails too. The date and body are
        // the "pub_date" and "notes" that manifestFor() wrote.
        EXPECT_EQ(done.at("update"), (Json{{"version", GetParam().version},
                                           {"currentVersion", "0.1.8"},
                                           {"date", "2025-02-03T04:05:06Z"},
                                           {"body", "Что нового"}}));
    } else {
        EXPECT_EQ(done.at("update"), Json(nullptr));
    }
}

// The case name becomes part of the test name, which may hold only letters, digits and
// underscores.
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
    // An error and an "update" field exclude each other, so a failed check cannot be read as "up
    // to date".
    EXPECT_FALSE(done.contains("update"));
}

// The cases fail at different stages: the first two on the HTTP status, "html" on JSON parsing,
// and the last on the lookup of the platform entry, although its version 9.0.0 is newer.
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
    // Plain http is allowed here so that the error comes from the connection and not from the URL
    // check.
    settings.allowInsecureHttp = true;
    settings.currentVersion = "0.1.8";
    settings.program = program_;
    testing::FakeTable table;
    bindUpdater(table, events_, std::make_shared<Updater>(settings));
    // The id is picked by hand, far from the nextId_ counter, because this second updater reports
    // into the same events_.
    EXPECT_EQ(table.call("updater:check", {{"id", 777}}), Json(nullptr));
    EXPECT_TRUE(waitDone(777).contains("error"));
}

TEST_F(UpdaterTest, HttpEndpointIsRefusedOutsideTestMode) {
    UpdaterSettings settings;
    settings.endpoint = http_.url("/vid/latest.json");
    settings.currentVersion = "0.1.8";
    settings.program = program_;
    // The server would answer 204, which counts as success, so an error can only mean that the
    // endpoint was refused.
    http_.set("/vid/latest.json", {204, {}});
    testing::FakeTable table;
    bindUpdater(table, events_, std::make_shared<Updater>(settings));
    EXPECT_EQ(table.call("updater:check", {{"id", 778}}), Json(nullptr));
    EXPECT_TRUE(waitDone(778).contains("error"));
    // No hit proves that the URL is checked before any request is sent.
    EXPECT_EQ(http_.hits("/vid/latest.json"), 0);
}

struct InstallCase {
    const char* name;
    bool contentLength;
    friend void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }
};

class UpdaterInstall : public UpdaterTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(UpdaterInstall, DownloadsVerifiesAndReplacesTheProgramWithProgress) {
    offer("0.2.0", GetParam().contentLength);
    ASSERT_EQ(run("updater:check", Json::object()).at("update").at("version"), "0.2.0");
    // run() increments nextId_ before using it, so this is the id the next job will get. It is
    // needed afterwards to pick out that job's progress events.
    const std::uint32_t id = nextId_ + 1;
    const Json done = run("updater:download_and_install", {{"version", "0.2.0"}});
    ASSERT_FALSE(done.contains("error")) << done;

    const auto events = progressOf(id);
    // The least possible sequence is Started, one Progress and Finished.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().at("event"), "Started");
    // Without a Content-Length header the total is unknown and is reported as null, not as 0.
    EXPECT_EQ(events.front().at("contentLength"), GetParam().contentLength ? Json(package_.size()) : Json(nullptr));
    EXPECT_EQ(events.back().at("event"), "Finished");
    std::uint64_t sum = 0;
    // Skips the first and last events. Writing i + 1 < size avoids the unsigned wrap that size - 1
    // would give on an empty list.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].at("event"), "Progress");
        sum += events[i].at("chunkLength").get<std::uint64_t>();
    }
    EXPECT_EQ(sum, package_.size()) << "the chunks add up to the whole package";

    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 300 KB.
    EXPECT_TRUE(testing::readText(program_) == package_) << "the program file is the new package";
    struct stat st {};
    ASSERT_EQ(::stat(program_.c_str(), &st), 0);
    // The mask drops the file type bits. The staged temporary file gets its mode from the old
    // program during installation, so 0755 must survive the replacement.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"kelvra-zav"}) << "no staging file left";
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
        // A separate key signs different contents, so neither the key nor the signed data fits the
        // package. The helper file is deleted at once because the folder listing is checked below.
        testing::writeText(dir_ / "other", "other");
        signature_ = testing::base64(testing::MinisignKey().sign(dir_ / "other"));
        fs::remove(dir_ / "other");
    }
    offer("0.2.0", true, GetParam().body);
    // The check still succeeds: it reads only the manifest and does not verify the signature, so
    // the refusal has to come from the download.
    ASSERT_FALSE(run("updater:check", Json::object()).contains("error"));
    const Json done = run("updater:download_and_install", {{"version", "0.2.0"}});
    EXPECT_TRUE(done.contains("error")) << done;
    EXPECT_EQ(testing::readText(program_), "old program");
    // The partial download is deleted before the done event is sent, so the listing needs no extra
    // wait.
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"kelvra-zav"});
    // The offer stays: after the server is fixed a retry succeeds.
    signature_ = testing::base64(key_.sign([&] {
        testing::writeText(dir_ / "pkg", package_);
        return dir_ / "pkg";
    }()));
    fs::remove(dir_ / "pkg");
    offer("0.2.0");
    // The new signature reaches the updater only through the manifest, so a new check has to come
    // before the retry.
    ASSERT_FALSE(run("updater:check", Json::object()).contains("error"));
    EXPECT_FALSE(run("updater:download_and_install", {{"version", "0.2.0"}}).contains("error"));
    EXPECT_TRUE(testing::readText(program_) == package_) << "the program file is the new package";
}

// "tampered_file" differs from the package only after the 300 KiB of filler, so a comparison of
// the beginning would not notice it.
INSTANTIATE_TEST_SUITE_P(Table, UpdaterRefusedPackage,
                         ::testing::Values(RefusedPackageCase{"tampered_file",
                                                              std::string(300 * 1024, 'n') + "evil program", false},
                                           RefusedPackageCase{"truncated_file", "nnnn", false},
                                           RefusedPackageCase{"signed_by_another_key", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, ASecondInstallationIsRefusedWhileOneRuns) {
    // Holding the package keeps job 50 busy, so the two calls below surely meet a running
    // installation.
    offer("0.2.0", true, {}, /*held=*/true);
    ASSERT_FALSE(run("updater:check", Json::object()).contains("error"));
    EXPECT_EQ(table_.call("updater:download_and_install", {{"id", 50}, {"version", "0.2.0"}}), Json(nullptr));
    // The refusal comes back from the call itself and not as a done event, so there is nothing to
    // wait for.
    EXPECT_EQ(table_.error("updater:download_and_install", {{"id", 51}, {"version", "0.2.0"}}),
              "Обновление уже выполняется");
    EXPECT_EQ(table_.error("updater:install", {{"id", 52}}), "Обновление уже выполняется");
    http_.release();
    EXPECT_FALSE(waitDone(50).contains("error"));
    EXPECT_EQ(http_.hits("/pkg"), 1) << "one download only";
    EXPECT_TRUE(testing::readText(program_) == package_) << "the program file is the new package";
}

TEST_F(UpdaterTest, DownloadThenInstallAsTwoSteps) {
    offer("0.2.0");
    // Installing needs a package staged by an earlier download; an offer alone would not do
    // either.
    EXPECT_TRUE(run("updater:install", Json::object()).contains("error")) << "nothing downloaded yet";
    ASSERT_FALSE(run("updater:check", Json::object()).contains("error"));
    // The version must equal the one found by the check, so a caller cannot install something
    // other than what it was shown.
    EXPECT_TRUE(run("updater:download", {{"version", "0.3.0"}}).contains("error")) << "not the version offered";
    ASSERT_FALSE(run("updater:download", {{"version", "0.2.0"}}).contains("error"));
    EXPECT_EQ(testing::readText(program_), "old program") << "downloading installs nothing";
    ASSERT_FALSE(run("updater:install", Json::object()).contains("error"));
    EXPECT_TRUE(testing::readText(program_) == package_) << "the program file is the new package";
}

} // namespace
} // namespace kelvra
