#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>

#include <ctime>
#include <filesystem>

#include "PatchServerFixture.h"
#include "PublishHelpers.h"
#include "TestFolder.h"
#include "patch/Sha256.h"
#include "patch/Trust.h"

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
    // Also for a server whose builds were signed before the highest serial
    // was kept on record: prune puts it there before removing statements.
    for (bool recordLost : {false, true}) {
        SCOPED_TRACE(recordLost ? "record lost" : "record kept");
        TempDir root;
        auto run = [&](std::vector<std::string> argv) {
            argv.insert(argv.begin(), kLvpublish);
            ProcessResult r = RunProcess(argv);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            return r.out;
        };
        auto publish = [&](int n) {
            MakeBuild(build, {{"game.exe", "game v" + std::to_string(n)}});
            std::string out =
                run({build, root.Path(), "--game-exe", "game.exe", "--sign-key", keyFile});
            // "Published build_N/ ..."
            return out.substr(10, out.find('/') - 9);
        };
        for (int n = 1; n <= 5; ++n)
            publish(n);
        if (recordLost)
            fs::remove(root.Path() + "/lanternvale_patch/.lvpublish-highest-serial");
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

    // A highest serial on record that cannot be read is not guessed at.
    fs::remove(build + "/build_statement.txt");
    WriteFile(Base() + ".lvpublish-highest-serial", "07\n");
    const std::string garbled = Snapshot(server.Path());
    r = Publish();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr(".lvpublish-highest-serial"));
    EXPECT_EQ(Snapshot(server.Path()), garbled);
}
