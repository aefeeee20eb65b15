// The pin file, the extra options file and the reconnect delays, on real
// files in throw-away folders and with a clock and randomness of the test's
// own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "extra_options.h"
#include "pinstore.h"
#include "settings.h"
#include "reconnect.h"
#include "studio_harness.h"
#include "support_test_util.h"
#include "textfile.h"

using namespace studiotest;

namespace {

const std::string kFpA = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
const std::string kFpB = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";

class TrustFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeTempDir();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { RemoveTree(dir_); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

TEST_F(TrustFilesTest, DataFilesLiveInDeckhandsOwnFolder)
{
    const char* old = getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    EXPECT_EQ(PinStore::DefaultPath(), dir_ + "/Lumacast/deckhand/deckhand_pins.txt");
    EXPECT_EQ(ExtraOptionsPath(), dir_ + "/Lumacast/deckhand/deckhand_options.txt");
    EXPECT_EQ(SettingsMainPath(), dir_ + "/parley_deckhand.dat") << "the settings file stays where it was";
    if (old)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

TEST_F(TrustFilesTest, RequestRetentionIsKeptInTheOptionsFile)
{
    // The option itself: kept in the options file, 90 by default.
    const std::string options = Path("options.txt");
    ExtraOptions o;
    EXPECT_EQ(o.request_retention_days, 90);
    o.request_retention_days = 30;
    ASSERT_TRUE(SaveExtraOptions(options, o, nullptr));
    ExtraOptions back;
    back.request_retention_days = 1;
    ASSERT_TRUE(LoadExtraOptions(options, &back));
    EXPECT_EQ(back.request_retention_days, 30);
    ASSERT_TRUE(WriteTextFileAtomically(options, "request_retention_days=-5\nrequest_retention_days=x\n", nullptr));
    ASSERT_TRUE(LoadExtraOptions(options, &back));
    EXPECT_EQ(back.request_retention_days, 90) << "damaged values leave the default";
}

TEST_F(TrustFilesTest, PinsSurviveASaveAndReload)
{
    std::string path = Path("pins.txt");
    {
        PinStore store(path);
        ASSERT_TRUE(store.Load());  // no file yet: no pins, no failure
        EXPECT_FALSE(store.IsPinned("bot.example", 10001));
        ASSERT_TRUE(store.Pin("Bot.Example", 10001, kFpA)) << store.LastError();
        ASSERT_TRUE(store.Pin("::1", 0, "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff"))
            << store.LastError();
        ASSERT_TRUE(store.Pin("127.0.0.1", 4000, kFpA));
        ASSERT_TRUE(store.Pin("127.0.0.1", 4000, kFpB));  // replaces
    }
    std::string text = ReadFile(path);
    EXPECT_NE(text.find("bot.example:10001 " + kFpA + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[::1]:10001 " + kFpB + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("127.0.0.1:4000 " + kFpB + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(kFpA + "\n127.0.0.1:4000 " + kFpA), std::string::npos) << text;
    EXPECT_EQ(TempFilesBeside(path), std::vector<std::string>{}) << "temporary file left behind";

    PinStore again(path);
    ASSERT_TRUE(again.Load());
    std::string fp;
    ASSERT_TRUE(again.Find("BOT.EXAMPLE", 10001, &fp));
    EXPECT_EQ(fp, kFpA);
    ASSERT_TRUE(again.Find("::1", 10001, &fp));  // port 0 stood for 10001
    EXPECT_EQ(fp, kFpB);
    ASSERT_TRUE(again.Find("127.0.0.1", 4000, &fp));
    EXPECT_EQ(fp, kFpB);
    EXPECT_FALSE(again.IsPinned("127.0.0.1", 4001));

    // Forgetting rewrites the file without the line.
    EXPECT_TRUE(again.Forget("bot.example", 10001));
    EXPECT_FALSE(again.Forget("bot.example", 10001));
    PinStore third(path);
    ASSERT_TRUE(third.Load());
    EXPECT_FALSE(third.IsPinned("bot.example", 10001));
    EXPECT_TRUE(third.IsPinned("127.0.0.1", 4000));
}

TEST_F(TrustFilesTest, DamagedLinesAreSkipped)
{
    std::string path = Path("pins.txt");
    const std::vector<std::string> bad = {
        "no-fingerprint-here",
        "host:10001",
        "host:10001 " + kFpA.substr(0, 94),
        "host:10001 " + kFpA + ":00",
        "host:10001 " + kFpA.substr(0, 94) + "G",
        "host:10001 " + std::string(95, ':'),
        "host:0 " + kFpA,
        "host:70000 " + kFpA,
        "host:12ab " + kFpA,
        "host: " + kFpA,
        ":10001 " + kFpA,
        "a:b:10001 " + kFpA,
        "[::1:10001 " + kFpA,
        std::string("ho\0st:10001 ", 12) + kFpA,
        "\xff\xfe\x01\x02 garbage",
        "host:10001  " + kFpA,
    };
    std::string text = "# comment\n\n";
    for (const std::string& line : bad)
        text += line + "\n";
    text += "good:10001 " + kFpA + "\r\n";
    text += "[fe80::1]:99 " + kFpB;  // last line without a line end
    ASSERT_TRUE(WriteFile(path, text));
    PinStore store(path);
    ASSERT_TRUE(store.Load());
    std::string fp;
    EXPECT_TRUE(store.Find("good", 10001, &fp));
    EXPECT_EQ(fp, kFpA);
    EXPECT_TRUE(store.Find("fe80::1", 99, &fp));
    EXPECT_EQ(fp, kFpB);
    EXPECT_FALSE(store.IsPinned("host", 10001));
    EXPECT_FALSE(store.IsPinned("a:b", 10001));

    // Random bytes never crash the reader and give no pins.
    srand(7);
    for (int round = 0; round < 50; round++) {
        std::string junk(size_t(rand() % 3000), '\0');
        for (char& ch : junk)
            ch = (char)(rand() % 256);
        ASSERT_TRUE(WriteFile(path, junk));
        PinStore s(path);
        EXPECT_TRUE(s.Load());
    }
}

TEST_F(TrustFilesTest, PinRefusesWhatCouldNotBeReadBack)
{
    PinStore store(Path("pins.txt"));
    ASSERT_TRUE(store.Load());
    for (const std::string& host : {std::string(""), std::string("two words"), std::string("line\nbreak"),
                                    std::string("[x]"), std::string(300, 'h')})
        EXPECT_FALSE(store.Pin(host, 10001, kFpA)) << host;
    EXPECT_FALSE(store.Pin("host", 10001, "AB:CD"));
    EXPECT_FALSE(access(Path("pins.txt").c_str(), F_OK) == 0);
}

TEST_F(TrustFilesTest, FailedSaveLeavesTheOldFileAndNoTemporary)
{
    // The pin file's place is taken by a folder: the rename must fail.
    std::string path = Path("pins.txt");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(path + "/keep", "x"));
    PinStore store(path);
    EXPECT_FALSE(store.Pin("host", 10001, kFpA));
    EXPECT_NE(store.LastError().find("cannot"), std::string::npos) << store.LastError();
    EXPECT_TRUE(store.IsPinned("host", 10001)) << "kept for this run";
    EXPECT_EQ(ReadFile(path + "/keep"), "x");
    EXPECT_EQ(TempFilesBeside(path), std::vector<std::string>{});

    // A folder that does not exist.
    PinStore nowhere(Path("missing/pins.txt"));
    EXPECT_FALSE(nowhere.Pin("host", 10001, kFpA));
}

TEST_F(TrustFilesTest, PinFileThatIsALinkIsUpdatedWhereItPoints)
{
    std::string real = Path("real-pins.txt"), link = Path("pins.txt");
    ASSERT_TRUE(WriteFile(real, ""));
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    PinStore store(link);
    ASSERT_TRUE(store.Pin("host", 10001, kFpA));
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(ReadFile(real).find("host:10001 " + kFpA), std::string::npos);
}

TEST_F(TrustFilesTest, PolicyPinsOnFirstUseAndReportsAChange)
{
    PinStore store(Path("pins.txt"));
    ASSERT_TRUE(store.Load());
    StudioPeerPolicy policy = store.Policy();
    char why[512] = "";
    EXPECT_FALSE(policy.ssl_required(policy.context, "bot", 10001));
    EXPECT_TRUE(policy.accept_peer(policy.context, "bot", 10001, kFpA.c_str(), why, sizeof(why)));
    EXPECT_TRUE(policy.ssl_required(policy.context, "bot", 10001));
    EXPECT_TRUE(policy.accept_peer(policy.context, "bot", 10001, kFpA.c_str(), why, sizeof(why)));
    PinMismatch m;
    EXPECT_FALSE(store.TakeMismatch(&m));

    EXPECT_FALSE(policy.accept_peer(policy.context, "bot", 10001, kFpB.c_str(), why, sizeof(why)));
    EXPECT_EQ(std::string(why), "The certificate of bot:10001 has changed (pinned " + kFpA + ", now " + kFpB +
                                    "); the login was not sent");
    ASSERT_TRUE(store.TakeMismatch(&m));
    EXPECT_EQ(m.host, "bot");
    EXPECT_EQ(m.port, 10001u);
    EXPECT_EQ(m.pinned, kFpA);
    EXPECT_EQ(m.presented, kFpB);
    EXPECT_FALSE(store.TakeMismatch(&m)) << "handed over once";
    std::string fp;
    ASSERT_TRUE(store.Find("bot", 10001, &fp));
    EXPECT_EQ(fp, kFpA) << "a refused certificate does not replace the pin";

    // A small buffer for the reason is filled, not overrun.
    char tiny[8];
    memset(tiny, 'x', sizeof(tiny));
    EXPECT_FALSE(policy.accept_peer(policy.context, "bot", 10001, kFpB.c_str(), tiny, sizeof(tiny)));
    EXPECT_EQ(std::string(tiny), "The cer");
    EXPECT_FALSE(policy.accept_peer(policy.context, "bot", 10001, "not a fingerprint", why, sizeof(why)));
}

TEST_F(TrustFilesTest, ExtraOptionsDefaultRoundTripAndDamage)
{
    std::string path = Path("options.txt");
    ExtraOptions o;
    o.reconnect_on_drop = false;
    ASSERT_TRUE(LoadExtraOptions(path, &o));  // missing: the defaults
    EXPECT_TRUE(o.reconnect_on_drop);

    o.reconnect_on_drop = false;
    std::string error;
    ASSERT_TRUE(SaveExtraOptions(path, o, &error)) << error;
    ExtraOptions back;
    ASSERT_TRUE(LoadExtraOptions(path, &back));
    EXPECT_FALSE(back.reconnect_on_drop);
    o.reconnect_on_drop = true;
    ASSERT_TRUE(SaveExtraOptions(path, o, &error)) << error;
    ASSERT_TRUE(LoadExtraOptions(path, &back));
    EXPECT_TRUE(back.reconnect_on_drop);

    const struct {
        std::string text;
        bool expected;
    } cases[] = {
        {"reconnect_on_drop=0\r\n", false},
        {"reconnect_on_drop=2\n", true},
        {"reconnect_on_drop = 0\n", true},
        {"something_else=0\nreconnect_on_drop=0", false},
        {std::string("\0\xff\n", 3), true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteFile(path, c.text));
        ASSERT_TRUE(LoadExtraOptions(path, &back));
        EXPECT_EQ(back.reconnect_on_drop, c.expected) << c.text;
    }
    EXPECT_FALSE(SaveExtraOptions(Path("missing/options.txt"), o, &error));
    EXPECT_FALSE(error.empty());
}

TEST(ReconnectPolicyTest, DelaysGrowToSixtySecondsWithJitterBelowTheFigure)
{
    int64_t now = 1000000;
    uint32_t next_random = 0;
    ReconnectPolicy policy([&] { return now; }, [&] { return next_random; });
    EXPECT_FALSE(policy.Pending());
    EXPECT_EQ(policy.SecondsLeft(), 0);

    // No jitter: exactly the series.
    const int64_t expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
    for (int64_t want : expected)
        EXPECT_EQ(policy.Schedule(), want);
    EXPECT_EQ(policy.Attempts(), 9);

    // The most jitter takes a fifth off, never adds.
    policy.Reset();
    next_random = 0xFFFFFFFFu;
    const int64_t base[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000};
    for (int64_t b : base) {
        int64_t d = policy.Schedule();
        EXPECT_LE(d, b);
        EXPECT_GE(d, b - b / 5);
    }
    // Many random draws stay in the band.
    ReconnectPolicy real_random([&] { return now; }, [] { return (uint32_t)rand(); });
    for (int i = 0; i < 200; i++) {
        int64_t d = real_random.Schedule();
        int64_t b = i < 6 ? (1000LL << i) : 60000;
        EXPECT_LE(d, b);
        EXPECT_GE(d, b - b / 5);
    }
}

TEST(ReconnectPolicyTest, DueSecondsLeftAndReset)
{
    int64_t now = 0;
    ReconnectPolicy policy([&] { return now; }, [] { return 0u; });
    EXPECT_FALSE(policy.Due());
    policy.Schedule();  // 1 s
    policy.Schedule();  // 2 s, replaces the plan
    EXPECT_TRUE(policy.Pending());
    EXPECT_EQ(policy.SecondsLeft(), 2);
    now = 1;
    EXPECT_EQ(policy.SecondsLeft(), 2);  // rounded up
    now = 1001;
    EXPECT_EQ(policy.SecondsLeft(), 1);
    EXPECT_FALSE(policy.Due());
    now = 2000;
    EXPECT_TRUE(policy.Due());
    EXPECT_FALSE(policy.Pending());
    EXPECT_FALSE(policy.Due()) << "taken once";
    EXPECT_EQ(policy.Schedule(), 4000);  // the series goes on
    policy.Reset();
    EXPECT_FALSE(policy.Pending());
    EXPECT_EQ(policy.Schedule(), 1000);  // and starts again after a reset
    EXPECT_EQ(ReconnectMessage(12), "Reconnecting in 12 s...");
}

// While the port refuses, a wait is filled with quick tries: a tenth of the
// step apart (never closer than kQuickMs), never more than the cap, none
// once the attempt itself is due, none in a wait planned without them.
TEST(ReconnectPolicyTest, QuickTriesFillAWaitSpacedAndCapped)
{
    struct Case {
        const char* what;
        uint32_t quick_random;  // the draws after the step's own
        int steps_before;  // plans made first, to reach the step's length
        bool quick;
        std::vector<int64_t> tries;  // ms into the wait
        int64_t due;
    } cases[] = {
        {"1 s step", 0, 0, true, {200, 400, 600, 800}, 1000},
        {"2 s step", 0, 1, true, {200, 400, 600, 800, 1000, 1200, 1400, 1600, 1800}, 2000},
        {"8 s step: a tenth apart", 0, 3, true, {800, 1600, 2400, 3200, 4000, 4800, 5600, 6400, 7200}, 8000},
        {"60 s step", 0, 6, true, {6000, 12000, 18000, 24000, 30000, 36000, 42000, 48000, 54000}, 60000},
        // Every quick interval a fifth short (40 is the most a draw can take
        // off 200 ms): the 2 s step would hold twelve.
        {"2 s step, short intervals: capped", 40u, 1, true,
         {160, 320, 480, 640, 800, 960, 1120, 1280, 1440, 1600}, 2000},
        {"without quick tries", 0, 1, false, {}, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t now = 5000;
        int draws = 0;
        ReconnectPolicy policy([&] { return now; }, [&] { return draws++ == 0 ? 0u : c.quick_random; });
        for (int i = 0; i < c.steps_before; i++)
            policy.Schedule();
        int64_t start = now;
        draws = 0;
        EXPECT_EQ(policy.Schedule(c.quick), c.due);
        EXPECT_EQ(policy.MsUntilNext(), c.tries.empty() ? c.due : c.tries.front());
        std::vector<int64_t> tries;
        for (; now - start < c.due; now += 10) {
            if (policy.QuickDue())
                tries.push_back(now - start);
            ASSERT_FALSE(policy.Due());
        }
        EXPECT_EQ(tries, c.tries);
        EXPECT_LE(tries.size(), (size_t)ReconnectPolicy::kQuickTriesPerStep);
        EXPECT_EQ(policy.MsUntilNext(), 0);
        EXPECT_FALSE(policy.QuickDue()) << "the attempt itself is next";
        EXPECT_TRUE(policy.Due());
        EXPECT_EQ(policy.MsUntilNext(), -1);
    }
}

// A quick try that reaches the bot is the step's attempt: the plan is
// taken, and the next plan is the next step, as after a due attempt.
TEST(ReconnectPolicyTest, AQuickTryThatReachesTheBotTakesTheStep)
{
    int64_t now = 0;
    ReconnectPolicy policy([&] { return now; }, [] { return 0u; });
    EXPECT_EQ(policy.Schedule(true), 1000);
    now = 200;
    ASSERT_TRUE(policy.QuickDue());
    policy.TakeAttempt();
    EXPECT_FALSE(policy.Pending());
    EXPECT_EQ(policy.MsUntilNext(), -1);
    now = 1000;
    EXPECT_FALSE(policy.Due());
    EXPECT_FALSE(policy.QuickDue());
    EXPECT_EQ(policy.Attempts(), 1);
    // The bot took the login and dropped at once: the next plan waits the
    // next step, quick tries or not.
    policy.LoggedIn();
    policy.Dropped();
    EXPECT_EQ(policy.Schedule(false), 2000);
    now += 1990;
    EXPECT_FALSE(policy.QuickDue());
    EXPECT_FALSE(policy.Due());
    // A reset forgets the quick tries with the plan.
    policy.Schedule(true);
    policy.Reset();
    now += 5000;
    EXPECT_FALSE(policy.QuickDue());
}

TEST(ReconnectPolicyTest, OnlyALoginThatHoldsStartsTheSeriesAgain)
{
    int64_t now = 0;
    ReconnectPolicy policy([&] { return now; }, [] { return 0u; });
    EXPECT_EQ(policy.Schedule(), 1000);
    EXPECT_EQ(policy.Schedule(), 2000);
    // A bot that takes the login and drops at once: the delays keep growing.
    policy.LoggedIn();
    EXPECT_FALSE(policy.Pending());
    now += 500;
    policy.Dropped();
    EXPECT_EQ(policy.Schedule(), 4000);
    // A link that held for a minute: the next drop starts from 1 s.
    policy.LoggedIn();
    now += ReconnectPolicy::kStableMs;
    policy.Dropped();
    EXPECT_EQ(policy.Schedule(), 1000);
    // A drop without a login in between changes nothing.
    policy.Dropped();
    EXPECT_EQ(policy.Schedule(), 2000);
}

}  // namespace
