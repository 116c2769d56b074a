#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>

#include <ctime>
#include <filesystem>
#include <functional>

#include "PatchServerFixture.h"
#include "PublishHelpers.h"
#include "TestFolder.h"
#include "base/Sha256.h"
#include "patch/Trust.h"

using ::testing::AllOf;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

namespace {

const std::string kLvpublish = LVPUBLISH_PATH;

std::string LastLine(const std::string& text) {
    std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
    return trimmed.substr(trimmed.rfind('\n') + 1);
}

class Signing : public ::testing::Test {
  protected:
    void SetUp() override {
        ProcessResult keygen = RunProcess({kLvpublish, "keygen", keyFile});
        ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
        publicKey = LastLine(keygen.out);
        MakeBuild(build, {{"game.exe", "game v1"}, {"data/a.dat", "a"}});
    }

    std::string Base() const { return server.Path() + "/lanternvale_patch/"; }

    BuildStatement Statement(const std::string& folder) {
        std::optional<BuildStatement> s =
            ParseStatement(ReadFile(Base() + folder + kStatementFileName));
        EXPECT_TRUE(s);
        return s.value_or(BuildStatement{});
    }

    TrustCheck Verify(const std::string& folder, uint64_t highest = 0) {
        TrustExpectation e;
        e.trustedKey = publicKey;
        e.product = AcceptedProduct();
        e.channel = AcceptedChannel();
        e.manifestSha256 = Sha256Hex(ReadFile(Base() + folder + kManifestFileName));
        e.buildFolder = folder;
        e.highestAcceptedSerial = highest;
        e.now = std::time(nullptr);
        return VerifyStatement(ReadFile(Base() + folder + kStatementFileName), e);
    }

    ProcessResult Publish(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {kLvpublish, build, server.Path(), "--sign-key", keyFile};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // A build names its game program unless the test says otherwise.
        if (std::find(extra.begin(), extra.end(), "--game-exe") == extra.end())
            argv.insert(argv.end(), {"--game-exe", "game.exe"});
        return RunProcess(argv);
    }

    TempDir work;
    TempDir server;
    std::string keyFile = work.Path() + "/operator.key";
    std::string build = work.Path() + "/build";
    std::string publicKey;
};

}  // namespace

TEST_F(Signing, KeygenWritesAPrivateFileOnceAndPrintsThePublicKeyLast) {
    struct stat info {};
    ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(IsSha256Hex(publicKey)) << publicKey;  // 64 hex digits, like a digest

    const std::string before = ReadFile(keyFile);
    ProcessResult again = RunProcess({kLvpublish, "keygen", keyFile});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_THAT(again.err, HasSubstr("never overwritten"));
    EXPECT_EQ(ReadFile(keyFile), before);
}

TEST_F(Signing, SignedPublishesVerifyAndTheirSerialsGrow) {
    ProcessResult first = Publish({"--game-exe", "game.exe"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_THAT(first.out, HasSubstr("signed as serial 1"));
    EXPECT_EQ(Verify("build_1/"), TrustCheck::kPassed);
    // Every line carries its hash, which the launcher then requires.
    for (const auto& [name, entry] : ReadManifest(server.Path(), "build_1/"))
        EXPECT_EQ(entry.Sha256Tag(), Sha256Hex(ReadFile(build + "/" + name))) << name;

    MakeBuild(build, {{"game.exe", "game v2"}});
    ASSERT_EQ(Publish({"--expires", "2"}).exitCode, 0);
    BuildStatement second = Statement("build_2/");
    EXPECT_EQ(second.serial, 2u);
    EXPECT_EQ(Verify("build_2/", 1), TrustCheck::kPassed);
    int64_t days = (second.expires - std::time(nullptr) + 60) / 86400;
    EXPECT_EQ(days, 2);
    // The first build's statement still says what it said.
    EXPECT_EQ(Statement("build_1/").serial, 1u);
}

TEST_F(Signing, SerialsKeepGrowingAfterRollbacksAndPrune) {
    // Also when the serial record beside the key was lost: prune keeps the
    // statements of the builds it removes, and they still verify.
    for (bool recordLost : {false, true}) {
        SCOPED_TRACE(recordLost ? "record lost" : "record kept");
        TempDir root;
        TempDir state;
        auto run = [&](std::vector<std::string> argv) {
            argv.insert(argv.begin(), kLvpublish);
            ProcessResult r = RunProcess(argv);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            return r.out;
        };
        auto publish = [&](int n) {
            MakeBuild(build, {{"game.exe", "game v" + std::to_string(n)}});
            std::string out = run({build, root.Path(), "--game-exe", "game.exe", "--sign-key",
                                   keyFile, "--state-dir", state.Path()});
            // "Published build_N/ ..."
            return out.substr(10, out.find('/') - 9);
        };
        for (int n = 1; n <= 5; ++n)
            publish(n);
        EXPECT_EQ(ReadFile(state.Path() + "/operator.key.serial"), "5\n");
        if (recordLost)
            fs::remove(state.Path() + "/operator.key.serial");
        run({"rollback", root.Path(), "build_2"});
        run({"rollback", root.Path(), "build_1"});
        run({"prune", root.Path(), "--keep", "0"});
        ASSERT_FALSE(fs::exists(root.Path() + "/lanternvale_patch/build_5"));

        const std::string folder = publish(6);
        std::optional<BuildStatement> sixth = ParseStatement(
            ReadFile(root.Path() + "/lanternvale_patch/" + folder + kStatementFileName));
        ASSERT_TRUE(sixth) << folder;
        // A launcher that installed build 5 takes it.
        EXPECT_EQ(sixth->serial, 6u);
    }
}

TEST_F(Signing, ResignRenewsTheCurrentBuildOnly) {
    ASSERT_EQ(Publish().exitCode, 0);
    BuildStatement before = Statement("build_1/");
    ProcessResult resign =
        RunProcess({kLvpublish, "resign", server.Path(), "--sign-key", keyFile, "--expires", "30"});
    ASSERT_EQ(resign.exitCode, 0) << resign.err;
    BuildStatement after = Statement("build_1/");
    EXPECT_EQ(after.serial, before.serial);
    EXPECT_EQ(after.manifestSha256, before.manifestSha256);
    EXPECT_GT(after.expires, before.expires + 20 * 86400);
    EXPECT_EQ(Verify("build_1/"), TrustCheck::kPassed);
    // The serial record is the operator's, beside the key; the served tree
    // holds none.
    EXPECT_EQ(ReadFile(keyFile + ".serial"), "1\n");
    for (const auto& entry : fs::recursive_directory_iterator(server.Path()))
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr("serial")));

    // A manifest changed behind the signature is not blessed by resigning.
    WriteFile(Base() + "build_1/current2.txt", ReadFile(Base() + "build_1/current2.txt") +
                                                   "evil.exe 1 SHA256:" + Sha256Hex("evil") + "\n");
    const std::string statement = ReadFile(Base() + "build_1/" + kStatementFileName);
    resign = RunProcess({kLvpublish, "resign", server.Path(), "--sign-key", keyFile});
    EXPECT_EQ(resign.exitCode, 1);
    EXPECT_THAT(resign.err, HasSubstr("changed since it was signed"));
    EXPECT_EQ(ReadFile(Base() + "build_1/" + kStatementFileName), statement);
}

TEST_F(Signing, RefusalsLeaveTheServerAsItWas) {
    ASSERT_EQ(Publish().exitCode, 0);
    const std::string snapshot = Snapshot(server.Path());
    const std::string otherKey = work.Path() + "/other.key";
    ASSERT_EQ(RunProcess({kLvpublish, "keygen", otherKey}).exitCode, 0);

    ProcessResult r = RunProcess({kLvpublish, "resign", server.Path(), "--sign-key", otherKey});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr("another key"));

    WriteFile(work.Path() + "/junk.key", "-----BEGIN PRIVATE KEY-----\nnope\n");
    fs::permissions(work.Path() + "/junk.key", fs::perms::owner_read);
    r = RunProcess({kLvpublish, build, server.Path(), "--game-exe", "game.exe", "--sign-key",
                    work.Path() + "/junk.key"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr("not an Ed25519 signing key"));

    r = Publish({"--game-exe", "game.exe", "--test-client", "game.exe"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr("SHA256 tag on every line"));

    MakeBuild(build, {{"build_statement.txt", "a game file where the statement goes"}});
    r = Publish();
    EXPECT_EQ(r.exitCode, 1);

    for (const char* days : {"0", "-1", "3651", "x"})
        EXPECT_EQ(Publish({"--expires", days}).exitCode, 1) << days;
    EXPECT_EQ(Snapshot(server.Path()), snapshot);
}

// Each a way to get lvpublish to sign what the operator never published, or
// to hand out its key or an unusable serial: refused with what to do
// instead, the served tree left byte for byte as it was.
TEST_F(Signing, RefusesWhatTheOperatorDidNotPublish) {
    struct Scene {
        std::string root, base, key, build;
    };
    const std::string publishAgain = "publish the build again";
    using Arrange = std::function<std::vector<std::string>(const Scene&)>;  // the command
    // The next genuine publish, with this in the serial record.
    auto withRecord = [](std::string record) -> Arrange {
        return [record](const Scene& s) {
            WriteFile(s.key + ".serial", record);
            return std::vector<std::string>{s.build, s.root, "--sign-key", s.key};
        };
    };
    struct Case {
        const char* what;
        Arrange arrange;
        ::testing::Matcher<std::string> says;
    } cases[] = {
        {"a planted build folder",
         [](const Scene& s) {
             const std::string evil = "game.exe 1 GAME_EXE SIZE:7 SHA256:" + Sha256Hex("malware");
             MakeBuild(s.base + "build_evil",
                       {{"game.exe", "malware"}, {"current2.txt", evil + "\n"}});
             WriteFile(s.base + "build_folder.txt", "build_evil/\n");
             return std::vector<std::string>{"resign", s.root, "--sign-key", s.key};
         },
         AllOf(HasSubstr("build_evil/ has no build statement"), HasSubstr(publishAgain))},
        {"a statement deleted and its manifest edited",
         [](const Scene& s) {
             fs::remove(s.base + "build_2/" + kStatementFileName);
             WriteFile(s.base + "build_2/current2.txt",
                       ReadFile(s.base + "build_2/current2.txt") +
                           "evil.exe 1 SHA256:" + Sha256Hex("evil") + "\n");
             return std::vector<std::string>{"resign", s.root, "--sign-key", s.key};
         },
         AllOf(HasSubstr("build_2/ has no build statement"), HasSubstr(publishAgain))},
        {"a rolled-back build",
         [](const Scene& s) {
             EXPECT_EQ(RunProcess({kLvpublish, "rollback", s.root, "build_1"}).exitCode, 0);
             return std::vector<std::string>{"resign", s.root, "--sign-key", s.key};
         },
         AllOf(HasSubstr("serial 1, below serial 2"), HasSubstr(publishAgain))},
        {"an unreadable serial record", withRecord("07\n"),
         HasSubstr("does not hold the highest serial signed, as 1 to 18 digits; restore it")},
        {"a serial record too long for launchers", withRecord("1000000000000000000\n"),
         HasSubstr("1 to 18 digits; restore it")},
        {"a serial record at the end of what launchers read", withRecord("999999999999999998\n"),
         HasSubstr("at the end of the 18 digits launchers read")},
        {"the key inside BUILD_DIR",
         [](const Scene& s) {
             fs::copy_file(s.key, s.build + "/operator.key");
             return std::vector<std::string>{s.build, s.root, "--sign-key",
                                             s.build + "/operator.key"};
         },
         HasSubstr("lies inside BUILD_DIR")},
        {"the key inside SERVER_ROOT",
         [](const Scene& s) {
             fs::copy_file(s.key, s.root + "/operator.key");
             return std::vector<std::string>{"resign", s.root, "--sign-key",
                                             s.root + "/operator.key"};
         },
         HasSubstr("lies inside SERVER_ROOT")},
        {"the state folder inside SERVER_ROOT",
         [](const Scene& s) {
             return std::vector<std::string>{s.build, s.root,        "--sign-key",
                                             s.key,   "--state-dir", s.base};
         },
         HasSubstr("--state-dir")},
        {"a key others may read",
         [](const Scene& s) {
             fs::permissions(s.key, fs::perms::group_read | fs::perms::others_read,
                             fs::perm_options::add);
             return std::vector<std::string>{s.build, s.root, "--sign-key", s.key};
         },
         HasSubstr("(mode 0644), and whoever reads it can sign builds that launchers install; "
                   "make it private with: chmod 600")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        TempDir keys;
        Scene scene{root.Path(), root.Path() + "/lanternvale_patch/", keys.Path() + "/operator.key",
                    keys.Path() + "/build"};
        fs::copy_file(keyFile, scene.key);
        // build_1 and build_2 signed; build_3 on disk, ready to publish.
        for (int n = 1; n <= 3; ++n) {
            MakeBuild(scene.build, {{"game.exe", "game v" + std::to_string(n)}});
            if (n == 3)
                break;
            ProcessResult published = RunProcess({kLvpublish, scene.build, scene.root, "--game-exe",
                                                  "game.exe", "--sign-key", scene.key});
            ASSERT_EQ(published.exitCode, 0) << published.err;
        }
        std::vector<std::string> argv = c.arrange(scene);
        argv.insert(argv.begin(), kLvpublish);
        if (argv[1] != "resign")
            argv.insert(argv.end(), {"--game-exe", "game.exe"});
        const std::string before = Snapshot(scene.root);

        ProcessResult r = RunProcess(argv);
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_THAT(r.err, c.says);
        EXPECT_EQ(Snapshot(scene.root), before);
    }
}

// Statements and records an attacker can write to the served tree: only what
// verifies with the key counts, and the old served record goes.
TEST_F(Signing, TheServedTreeCannotRaiseTheSerial) {
    ASSERT_EQ(Publish().exitCode, 0);
    fs::remove(keyFile + ".serial");
    BuildStatement forged = Statement("build_1/");
    forged.serial = 500;
    WriteFile(Base() + "build_1/" + kStatementFileName, FormatStatement(forged));
    const std::string otherKey = work.Path() + "/other.key";
    ASSERT_EQ(RunProcess({kLvpublish, "keygen", otherKey}).exitCode, 0);
    MakeBuild(build, {{"game.exe", "game v2"}});
    ASSERT_EQ(RunProcess({kLvpublish, build, server.Path(), "--game-exe", "game.exe", "--sign-key",
                          otherKey})
                  .exitCode,
              0);
    WriteFile(Base() + ".lvpublish-highest-serial", "999999999999999998\n");

    MakeBuild(build, {{"game.exe", "game v3"}});
    ProcessResult r = Publish();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // build_1's statement no longer verifies and build_2's is another key's.
    EXPECT_EQ(Statement("build_3/").serial, 1u);
    EXPECT_THAT(r.out, HasSubstr("kept in " + fs::canonical(keyFile).string() + ".serial"));
    EXPECT_THAT(r.out, HasSubstr("removed " + Base() +
                                 ".lvpublish-highest-serial (it said 999999999999999998)"));
    EXPECT_FALSE(fs::exists(Base() + ".lvpublish-highest-serial"));
    EXPECT_EQ(ReadFile(keyFile + ".serial"), "1\n");
}
