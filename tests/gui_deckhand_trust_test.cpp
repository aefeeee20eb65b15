// Deckhand's guarded link, driven through its real main dialog against the
// real bot simulator on loopback: certificate pins (two self-signed
// certificates play the bot and an impostor), no plain-text login to a
// pinned bot, forgetting a pin, and reconnecting after the bot went away.
// What went over the wire is read from the simulator's packet log.
#include <sys/stat.h>
#include <unistd.h>

#include <wx/checkbox.h>
#include <wx/textctrl.h>

#include "extra_options.h"
#include "gui_deckhand_util.h"
#include "link_guard.h"
#include "link_guard_ui.h"
#include "pinstore.h"

using namespace dhtest;
using studiotest::StartsWith;

namespace {

bool g_haveApp = false;
std::string g_folder;  // the working folder: client.pem and the bots' certificates

std::string Pem(const char* name)
{
    return g_folder + "/" + name + ".pem";
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Lines of the simulator's log that start with prefix.
std::vector<std::string> LinesStarting(studiotest::SimProcess& sim, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& l : sim.Lines())
        if (StartsWith(l, prefix))
            out.push_back(l);
    return out;
}

// Whether any client sent a login packet (command 0) or got a login reply.
bool AnyLoginOnTheWire(studiotest::SimProcess& sim)
{
    for (const std::string& l : sim.Lines())
        if (StartsWith(l, "login ") || (StartsWith(l, "rx ") && Contains(l, " cmd=0 ")))
            return true;
    return false;
}

class TrustTest : public DeckhandTest {
protected:
    void SetUp() override
    {
        if (!g_haveApp)
            GTEST_SKIP() << "no display";
        DeckhandTest::SetUp();
        fpA_ = studiotest::ToolFingerprint(g_folder + "/botA.crt");
        fpB_ = studiotest::ToolFingerprint(g_folder + "/botB.crt");
        ASSERT_EQ(fpA_.size(), 95u);
        ASSERT_NE(fpA_, fpB_);
        // Each test starts with no pins and the options as shipped.
        unlink(PinStore::DefaultPath().c_str());
        ASSERT_TRUE(SaveExtraOptions(ExtraOptionsPath(), ExtraOptions(), nullptr));
    }

    // (Re)starts a bot on the port of the first one, with the DJ's account
    // unless the test gives another.
    void StartBot(studiotest::SimProcess& sim, std::vector<std::string> args,
                  const std::string& account = "mira:practice-pw:3")
    {
        args.insert(args.end(), {"--account", account});
        if (port_)
            args.insert(args.end(), {"--port", std::to_string(port_)});
        ASSERT_TRUE(sim.Start(args)) << sim.ErrorText();
        port_ = sim.port();
    }

    // The program with the bot in slot 0 (Auto unless said otherwise).
    void StartDeckhand(int mode = STUDIO_MODE_AUTO)
    {
        SetEntry(0, "Practice", "127.0.0.1", port_, mode, "mira", "practice-pw");
        SaveRecord();
        Start();
    }

    // Pins botA's certificate the way a DJ does: connects once to a bot that
    // shows it and logs out again; that bot is gone afterwards.
    void PinBotA()
    {
        studiotest::SimProcess bot;
        StartBot(bot, {"--cert", Pem("botA")});
        StartDeckhand();
        Connect(0);
        ClickLogin();
        ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Disconnected"; }));
    }

    std::string PinFile() { return studiotest::ReadFile(PinStore::DefaultPath()); }
    std::string PinLine(const std::string& fp) const
    {
        return "127.0.0.1:" + std::to_string(port_) + " " + fp + "\n";
    }
    std::string Response() { return Label(dlg_, "IDC_RESPONSE"); }
    static std::string EntryName(int slot)
    {
        const ConnectionEntry& e = gClientSettings.connections[slot];
        return std::string(e.name, strnlen(e.name, sizeof(e.name)));
    }

    void ClickLogin() { Click(dlg_, "IDC_LOGIN"); }

    std::string fpA_, fpB_;
    int port_ = 0;
};

TEST_F(TrustTest, FirstConnectPinsSameCertificateIsSilent)
{
    StartBot(sim_, {"--cert", Pem("botA")});
    StartDeckhand();
    Prompts prompts;
    Connect(0);
    EXPECT_EQ(ShownStatus(dlg_), STATUS_SECURE);
    EXPECT_TRUE(Contains(PinFile(), PinLine(fpA_))) << PinFile();

    ClickLogin();
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Disconnected"; }));
    Connect(0);
    EXPECT_TRUE(Contains(Response(), "Logged in successfully!")) << Response();
    EXPECT_TRUE(prompts.seen.empty());
    EXPECT_EQ(LinesStarting(sim_, "login ").size(), 2u);
}

TEST_F(TrustTest, ChangedCertificateSendsNothingAndTheDjDecides)
{
    ASSERT_NO_FATAL_FAILURE(PinBotA());
    ASSERT_TRUE(Contains(PinFile(), PinLine(fpA_)));
    // An impostor with another certificate on the same host and port.
    StartBot(sim_, {"--cert", Pem("botB")});
    Prompts prompts;

    // No: nothing after the handshake, the pin stays, the link stays down.
    prompts.Press(wxID_NO);
    RequestConnect(0);
    ASSERT_TRUE(WaitFor([&] { return prompts.seen.size() == 1 && prompts.answers.empty(); }));
    ASSERT_TRUE(sim_.WaitForPrefix("closed client=1", 10000));
    EXPECT_EQ(prompts.seen[0].title, "Certificate changed");
    EXPECT_TRUE(Contains(prompts.seen[0].text, fpA_) && Contains(prompts.seen[0].text, fpB_)) << prompts.seen[0].text;
    EXPECT_TRUE(prompts.seen[0].style & wxNO_DEFAULT);
    EXPECT_TRUE(Contains(Response(), "has changed (pinned " + fpA_ + ", now " + fpB_ + ")")) << Response();
    EXPECT_FALSE(LinesStarting(sim_, "ssl client=1 result=ok").empty());
    EXPECT_FALSE(AnyLoginOnTheWire(sim_)) << ::testing::PrintToString(sim_.Lines());
    EXPECT_EQ(Label(dlg_, "IDC_LOGIN"), "Disconnected");
    EXPECT_EQ(ShownStatus(dlg_), STATUS_DISCONNECTED);
    EXPECT_FALSE(Studio_IsReady());
    EXPECT_TRUE(Contains(PinFile(), PinLine(fpA_)));
    // Nothing tries again behind the DJ's back.
    Pump();
    usleep(1500 * 1000);
    Pump();
    EXPECT_TRUE(LinesStarting(sim_, "connected client=2").empty());

    // Yes: the new certificate is pinned and the program connects again.
    prompts.Press(wxID_YES);
    RequestConnect(0);
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Connected" && Studio_IsReady(); }))
        << Response();
    EXPECT_EQ(prompts.seen.size(), 2u);
    EXPECT_TRUE(Contains(PinFile(), PinLine(fpB_))) << PinFile();
    EXPECT_FALSE(Contains(PinFile(), fpA_));
    // Client 2 was refused like client 1; client 3 logged in.
    EXPECT_TRUE(LinesStarting(sim_, "login client=2").empty());
    EXPECT_FALSE(LinesStarting(sim_, "login client=3 result=ok").empty());
    EXPECT_EQ(ShownStatus(dlg_), STATUS_SECURE);
}

TEST_F(TrustTest, PinnedBotDecliningSslGetsNoLoginUntilThePinIsForgotten)
{
    ASSERT_NO_FATAL_FAILURE(PinBotA());
    StartBot(sim_, {"--cert", Pem("botA"), "--refuse-ssl"});
    RequestConnect(0);
    ASSERT_TRUE(sim_.WaitForPrefix("closed client=1", 10000));
    ASSERT_TRUE(WaitFor([&] { return Contains(Response(), "is pinned"); })) << Response();
    // Why, and how to undo it.
    EXPECT_TRUE(Contains(Response(), "forget its pin in the connection manager")) << Response();
    EXPECT_FALSE(AnyLoginOnTheWire(sim_)) << ::testing::PrintToString(sim_.Lines());
    EXPECT_EQ(ShownStatus(dlg_), STATUS_DISCONNECTED);

    // Forgetting, from the connection manager, asks first: No keeps the
    // pin, Yes removes it.
    Prompts prompts;
    InDialog(prompts, "IDC_SERVERS", [&](wxDialog* d) {
        prompts.Press(wxID_NO);
        Click(d, "IDC_FORGET_PIN");
        EXPECT_TRUE(Contains(PinFile(), PinLine(fpA_)));
        prompts.Press(wxID_YES);
        Click(d, "IDC_FORGET_PIN");
    });
    ASSERT_EQ(prompts.seen.size(), 3u);
    EXPECT_EQ(prompts.seen[0].text, "ConnectionManager");
    EXPECT_EQ(prompts.seen[2].title, "Confirm");
    EXPECT_TRUE(Contains(prompts.seen[2].text, "127.0.0.1:" + std::to_string(port_))) << prompts.seen[2].text;
    EXPECT_FALSE(Contains(PinFile(), fpA_));

    // First use again: Auto falls back to plain with this bot.
    Connect(0);
    EXPECT_EQ(ShownStatus(dlg_), STATUS_CONNECTED);
    EXPECT_FALSE(LinesStarting(sim_, "login client=2 result=ok").empty());
    // Nothing pinned, nothing to forget.
    prompts.Press(wxID_OK);
    ForgetPinOfSlot(dlg_, 0);
    ASSERT_EQ(prompts.seen.size(), 4u);
    EXPECT_TRUE(Contains(prompts.seen[3].text, "No certificate is pinned")) << prompts.seen[3].text;
}

// The countdown texts in the order they were shown, each once.
struct Countdown {
    std::vector<std::string> shown;
    void Watch(const std::string& response)
    {
        if (StartsWith(response, "Reconnecting in ") && (shown.empty() || shown.back() != response))
            shown.push_back(response);
    }
    // The figure each wait started with: a wait only counts down, so a
    // figure that does not fall starts the next wait.
    std::vector<int> Starts() const
    {
        std::vector<int> out;
        int last = 1 << 30;
        for (const std::string& s : shown) {
            int n = atoi(s.c_str() + strlen("Reconnecting in "));
            if (n >= last || out.empty())
                out.push_back(n);
            last = n;
        }
        return out;
    }
};

TEST_F(TrustTest, BotRestartIsSurvivedWithGrowingDelays)
{
    StartBot(sim_, {"--cert", Pem("botA")});
    StartDeckhand();
    Connect(0);
    sim_.Stop();

    Countdown countdown;
    ASSERT_TRUE(WaitFor(
        [&] {
            countdown.Watch(Response());
            return countdown.Starts().size() >= 3;
        },
        20))
        << ::testing::PrintToString(countdown.shown);
    EXPECT_EQ(Label(dlg_, "IDC_LOGIN"), "Reconnecting...");
    EXPECT_EQ(ShownStatus(dlg_), STATUS_BUSY);
    EXPECT_TRUE(Ctrl<wxWindow>(dlg_, "IDC_LOGIN")->IsEnabled());

    // The bot is back on its port: the next attempt logs in by itself.
    studiotest::SimProcess back;
    StartBot(back, {"--cert", Pem("botA")});
    ASSERT_TRUE(WaitFor(
        [&] {
            countdown.Watch(Response());
            return Label(dlg_, "IDC_LOGIN") == "Connected" && Studio_IsReady();
        },
        15))
        << Response();
    EXPECT_EQ(ShownStatus(dlg_), STATUS_SECURE);
    // 1 s, then 2, then 4 (never more than shown; up to a fifth less).
    std::vector<int> starts = countdown.Starts();
    ASSERT_GE(starts.size(), 3u) << ::testing::PrintToString(countdown.shown);
    EXPECT_EQ(std::vector<int>(starts.begin(), starts.begin() + 3), (std::vector<int>{1, 2, 4}))
        << ::testing::PrintToString(countdown.shown);
    EXPECT_FALSE(LinesStarting(back, "login client=1 result=ok").empty());

    // A drop straight after the comeback goes on with the series: a bot that
    // takes the login and drops at once is not called every second. (Only a
    // link that holds for a minute starts again from 1 s.)
    Countdown again;
    back.Stop();
    ASSERT_TRUE(WaitFor([&] {
        again.Watch(Response());
        return !again.shown.empty();
    }));
    EXPECT_GT(again.Starts().front(), starts.back()) << ::testing::PrintToString(again.shown);
}

// A bot that comes back while the link waits is found within that wait by
// the quiet tries made while its port refuses, not by the attempt that ends
// the wait (nor one step later): back early in the 8 s wait, it is logged in
// to before the countdown reaches the wait's last second. The tries that
// found the port shut left no trace at the bot.
TEST_F(TrustTest, ABotBackDuringAWaitIsFoundWithinIt)
{
    StartBot(sim_, {"--cert", Pem("botA")});
    StartDeckhand();
    Connect(0);
    sim_.Stop();
    Countdown countdown;
    ASSERT_TRUE(WaitFor(
        [&] {
            countdown.Watch(Response());
            return countdown.Starts().size() >= 4;
        },
        40))
        << ::testing::PrintToString(countdown.shown);
    size_t waitFrom = countdown.shown.size() - 1;

    studiotest::SimProcess back;
    StartBot(back, {"--cert", Pem("botA")});
    ASSERT_TRUE(WaitFor(
        [&] {
            countdown.Watch(Response());
            return Label(dlg_, "IDC_LOGIN") == "Connected" && Studio_IsReady();
        },
        15))
        << Response();
    EXPECT_EQ(ShownStatus(dlg_), STATUS_SECURE);
    // 1, 2, 4, then 8 s less up to a fifth (shown rounded up: 7 or 8).
    std::vector<int> starts = countdown.Starts();
    ASSERT_EQ(starts.size(), 4u) << ::testing::PrintToString(countdown.shown);
    EXPECT_EQ(std::vector<int>(starts.begin(), starts.begin() + 3), (std::vector<int>{1, 2, 4}));
    EXPECT_GE(starts[3], 7);
    // The figures of the last wait, up to the login: its last second never
    // came.
    int lowest = 1 << 30;
    for (size_t i = waitFrom; i < countdown.shown.size(); ++i)
        lowest = std::min(lowest, atoi(countdown.shown[i].c_str() + strlen("Reconnecting in ")));
    EXPECT_GE(lowest, 2) << ::testing::PrintToString(countdown.shown);
    EXPECT_FALSE(LinesStarting(back, "login client=1 result=ok").empty()) << ::testing::PrintToString(back.Lines());
}

TEST_F(TrustTest, TheConnectButtonCancelsAReconnect)
{
    StartBot(sim_, {"--cert", Pem("botA")});
    StartDeckhand();
    Connect(0);
    sim_.Stop();
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Reconnecting..."; })) << Response();
    // Cancel during the second wait, so one attempt has already failed.
    ASSERT_TRUE(WaitFor([&] { return Response() == "Reconnecting in 2 s...\n"; })) << Response();
    ClickLogin();
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Disconnected"; })) << Response();
    EXPECT_EQ(ShownStatus(dlg_), STATUS_DISCONNECTED);
    EXPECT_TRUE(Contains(Response(), "Reconnecting cancelled")) << Response();
    EXPECT_FALSE(Studio_IsReady());

    // The bot comes back, but nobody calls.
    studiotest::SimProcess back;
    StartBot(back, {"--cert", Pem("botA")});
    for (int i = 0; i < 30; ++i) {
        Pump();
        usleep(100 * 1000);
    }
    EXPECT_TRUE(LinesStarting(back, "connected ").empty()) << ::testing::PrintToString(back.Lines());
    // The button is a connect button again.
    Connect(0);
}

TEST_F(TrustTest, RefusedLoginOrChangedCertificateStopsReconnecting)
{
    struct Case {
        const char* what;
        const char* pem;
        std::string account;
        const char* shows;
        bool asks;
    } cases[] = {
        {"refused login", "botA", "mira:other-pw:3", "", false},
        {"changed certificate", "botB", "mira:practice-pw:3", "has changed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(PinStore::DefaultPath().c_str());
        port_ = 0;
        studiotest::SimProcess bot;
        StartBot(bot, {"--cert", Pem("botA")});
        StartDeckhand();
        Prompts prompts;
        Connect(0);
        bot.Stop();
        ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Reconnecting..."; })) << Response();

        if (c.asks)
            prompts.Press(wxID_NO);
        studiotest::SimProcess back;
        StartBot(back, {"--cert", Pem(c.pem)}, c.account);
        ASSERT_TRUE(back.WaitForPrefix("closed client=1", 15000));
        ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Disconnected"; })) << Response();
        EXPECT_TRUE(Contains(Response(), c.shows)) << Response();
        EXPECT_FALSE(StartsWith(Response(), "Reconnecting")) << Response();
        EXPECT_EQ(ShownStatus(dlg_), STATUS_DISCONNECTED);
        EXPECT_EQ(prompts.seen.size(), c.asks ? 1u : 0u);
        // No further attempt, well past the next delay.
        for (int i = 0; i < 30; ++i) {
            Pump();
            usleep(100 * 1000);
        }
        EXPECT_TRUE(LinesStarting(back, "connected client=2").empty()) << ::testing::PrintToString(back.Lines());
        EXPECT_FALSE(Studio_IsReady());
        Stop();
    }
}

TEST_F(TrustTest, DeletingTheEntryWhileWaitingStopsReconnecting)
{
    // Slot 1 names another bot, which moves into slot 0 when slot 0 goes.
    studiotest::SimProcess other;
    ASSERT_TRUE(other.Start({"--account", "mira:practice-pw:3"})) << other.ErrorText();
    StartBot(sim_, {"--cert", Pem("botA")});
    SetEntry(1, "Other", "127.0.0.1", other.port(), STUDIO_MODE_PLAIN, "mira", "practice-pw");
    StartDeckhand();
    Connect(0);
    sim_.Stop();
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Reconnecting..."; })) << Response();
    Prompts prompts;
    InDialog(prompts, "IDC_SERVERS", [&](wxDialog* d) { Click(d, "IDC_DELETE"); });
    ASSERT_EQ(EntryName(0), "Other");
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Disconnected"; }, 5)) << Response();
    EXPECT_TRUE(Contains(Response(), "Reconnecting stopped")) << Response();
    EXPECT_EQ(ShownStatus(dlg_), STATUS_DISCONNECTED);
    for (int i = 0; i < 20; ++i) {
        Pump();
        usleep(100 * 1000);
    }
    EXPECT_TRUE(LinesStarting(other, "connected ").empty()) << ::testing::PrintToString(other.Lines());
}

// Deleting the entry while its connect waits for a slow bot ends that
// connect before the login leaves; nothing logs in anywhere afterwards, not
// even when the entry that moved into the slot names another bot.
TEST_F(TrustTest, DeletingTheEntryWhileConnectingEndsTheConnect)
{
    studiotest::SimProcess other;
    ASSERT_TRUE(other.Start({"--account", "mira:practice-pw:3"})) << other.ErrorText();
    StartBot(sim_, {"--cert", Pem("botA")});
    SetEntry(1, "Other", "127.0.0.1", other.port(), STUDIO_MODE_PLAIN, "mira", "practice-pw");
    StartDeckhand();
    // The bot takes the connection but does not answer the SSL question yet.
    ASSERT_TRUE(sim_.Command("stop-reading"));
    RequestConnect(0);
    ASSERT_TRUE(sim_.WaitForPrefix("connected client=1", 15000));
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Connecting..."; })) << Response();
    Prompts prompts;
    InDialog(prompts, "IDC_SERVERS", [&](wxDialog* d) { Click(d, "IDC_DELETE"); });
    ASSERT_EQ(EntryName(0), "Other");
    // Ended at once, not when the bot's answer or the 30-second wait comes.
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Disconnected"; }, 10)) << Response();
    EXPECT_EQ(Response(), "The connection was deleted; the connect was ended\n");
    EXPECT_FALSE(Studio_IsReady());
    // The bot answers late, then drops whatever it has.
    ASSERT_TRUE(sim_.Command("resume-reading"));
    ASSERT_TRUE(sim_.Command("drop"));
    ASSERT_TRUE(sim_.WaitForPrefix("closed client=1", 10000));
    for (int i = 0; i < 30; ++i) {
        Pump();
        usleep(100 * 1000);
    }
    EXPECT_FALSE(AnyLoginOnTheWire(sim_)) << ::testing::PrintToString(sim_.Lines());
    EXPECT_TRUE(LinesStarting(other, "connected ").empty()) << ::testing::PrintToString(other.Lines());
    EXPECT_FALSE(Studio_IsReady());
    // The next connect to the slot is the DJ's own, and works.
    Connect(0);
    // The bot's log line may come after its answer reached the window.
    EXPECT_TRUE(other.WaitForPrefix("login client=1 result=ok", 10000)) << ::testing::PrintToString(other.Lines());
}

// Any change the DJ makes to the connected entry means the entry no longer
// names what was connected: a drop is then not reconnected, neither to the
// new target nor to the old bot with the old password.
TEST_F(TrustTest, EditingTheConnectedEntryStopsTheReconnect)
{
    studiotest::SimProcess other;
    ASSERT_TRUE(other.Start({"--account", "mira:practice-pw:3", "--account", "mira2:practice-pw:3"}))
        << other.ErrorText();
    struct Case {
        const char* what;
        const char* control;
        std::string value;
    } cases[] = {
        {"port", "IDC_PORT", std::to_string(other.port())},
        {"password only", "IDC_PASS", "new-pw"},
        {"user", "IDC_USERNAME", "mira2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        port_ = 0;
        studiotest::SimProcess bot;
        StartBot(bot, {"--cert", Pem("botA")}, "mira:practice-pw:3");
        StartDeckhand();
        Connect(0);
        Prompts prompts;
        InDialog(prompts, "IDC_SERVERS", [&](wxDialog* d) {
            Ctrl<wxTextCtrl>(d, c.control)->SetValue(wxString::FromUTF8(c.value.c_str()));
        });
        EXPECT_TRUE(Studio_IsReady()) << "an edit alone keeps the link";
        size_t otherLines = other.LineCount();
        ASSERT_TRUE(bot.Command("drop"));
        ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Disconnected"; })) << Response();
        EXPECT_EQ(Response(), "Reconnecting stopped: the connection was changed or deleted\n");
        for (int i = 0; i < 30; ++i) {
            Pump();
            usleep(100 * 1000);
        }
        EXPECT_TRUE(LinesStarting(bot, "connected client=2").empty()) << ::testing::PrintToString(bot.Lines());
        EXPECT_EQ(other.LineCount(), otherLines) << ::testing::PrintToString(other.Lines());
        EXPECT_FALSE(Studio_IsReady());
        Stop();
    }
}

// Die asks the bot to quit: a drop soon after is the bot doing so, not a
// failure to repair. Restart asks it to come back, so its drop is repaired.
TEST_F(TrustTest, ADropAfterDieIsNotReconnectedOneAfterRestartIs)
{
    struct Case {
        const char* what;
        std::vector<const char*> buttons;
        bool reconnects;
    } cases[] = {
        {"die", {"IDC_DIE"}, false},
        {"restart", {"IDC_RESTART"}, true},
        {"die, then restart", {"IDC_DIE", "IDC_RESTART"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        port_ = 0;
        studiotest::SimProcess bot;
        StartBot(bot, {"--cert", Pem("botA")});
        StartDeckhand();
        Connect(0);
        for (const char* button : c.buttons) {
            size_t from = bot.LineCount();
            Click(dlg_, button);
            std::string code = std::string(button) == "IDC_DIE" ? "33" : "35";
            ASSERT_TRUE(bot.WaitForPrefix("rx client=1 cmd=" + code + " ", 10000, nullptr, from));
        }
        ASSERT_TRUE(bot.Command("drop"));
        if (c.reconnects) {
            ASSERT_TRUE(bot.WaitForPrefix("login client=2 result=ok", 15000)) << Response();
            ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Connected" && Studio_IsReady(); }))
                << Response();
        } else {
            ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Disconnected"; })) << Response();
            EXPECT_EQ(Response(), "The bot was asked to quit; not reconnecting.\n");
            EXPECT_EQ(ShownStatus(dlg_), STATUS_DISCONNECTED);
            for (int i = 0; i < 30; ++i) {
                Pump();
                usleep(100 * 1000);
            }
            EXPECT_TRUE(LinesStarting(bot, "connected client=2").empty()) << ::testing::PrintToString(bot.Lines());
            // The next connect is the DJ's, and a drop of it is repaired again.
            Connect(0);
            ASSERT_TRUE(bot.Command("drop"));
            EXPECT_TRUE(bot.WaitForPrefix("login client=3 result=ok", 15000)) << Response();
        }
        Stop();
    }
}

// A handshake that fails after the bot agreed to SSL leaves the reason and
// then the line that says the SSL connect failed, in both modes that try it.
TEST_F(TrustTest, AFailedHandshakeEndsOnCouldNotConnectWithSsl)
{
    for (int mode : {STUDIO_MODE_AUTO, STUDIO_MODE_SSL}) {
        SCOPED_TRACE(mode);
        port_ = 0;
        studiotest::SimProcess bot;
        StartBot(bot, {"--cert", Pem("botA")});
        StartDeckhand(mode);
        ASSERT_TRUE(bot.Command("fake-ssl"));
        RequestConnect(0);
        ASSERT_TRUE(bot.WaitForPrefix("ssl client=1 result=fake", 10000));
        ASSERT_TRUE(WaitFor([&] { return StartsWith(Response(), "Error: "); })) << Response();
        // Whatever follows the reason comes in the same pass of the queue.
        ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Disconnected"; })) << Response();
        EXPECT_EQ(Response(), "Error: Could not connect with SSL!\n");
        EXPECT_FALSE(AnyLoginOnTheWire(bot));
        Stop();
    }
}

TEST_F(TrustTest, UnreadablePinFileIsReportedAtStart)
{
    // A folder where the file should be cannot be read as one.
    ASSERT_EQ(mkdir(PinStore::DefaultPath().c_str(), 0700), 0);
    Prompts prompts;
    prompts.Press(wxID_OK);
    Start();
    rmdir(PinStore::DefaultPath().c_str());
    ASSERT_EQ(prompts.seen.size(), 1u);
    EXPECT_EQ(prompts.seen[0].title, "Warning");
    EXPECT_TRUE(Contains(prompts.seen[0].text, "certificate pins could not be read")) << prompts.seen[0].text;
}

TEST(TrustQuestion, YesConnectsOnlyToTheBotThatWasAskedAbout)
{
    PinMismatch m;
    m.host = "Bot.Example";
    m.port = 10001;
    struct Case {
        const char* host;
        unsigned port;
        bool same;
    } cases[] = {
        {"Bot.Example", 10001, true}, {"bot.example", 10001, true}, {"BOT.EXAMPLE", 0, true},
        {"bot.example", 10002, false}, {"other.example", 10001, false}, {"", 10001, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SameBot(c.host, c.port, m), c.same) << c.host << ":" << c.port;
}

TEST_F(TrustTest, OptionOffLeavesADroppedLinkDisconnected)
{
    StartBot(sim_, {"--cert", Pem("botA")});
    StartDeckhand();
    // On by default; the DJ turns it off in the options.
    Prompts prompts;
    InDialog(prompts, "IDC_OPTIONS", [&](wxDialog* d) {
        wxCheckBox* box = Ctrl<wxCheckBox>(d, "IDC_RECONNECT");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->GetLabel(), "Reconnect when the connection drops");
        EXPECT_TRUE(box->GetValue());
        box->SetValue(false);
        Click(d, "IDC_SAVE");
    });
    EXPECT_FALSE(ReconnectOnDrop());
    Connect(0);
    sim_.Stop();
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Disconnected"; })) << Response();
    studiotest::SimProcess back;
    StartBot(back, {"--cert", Pem("botA")});
    for (int i = 0; i < 20; ++i) {
        Pump();
        usleep(100 * 1000);
        EXPECT_FALSE(StartsWith(Response(), "Reconnecting")) << Response();
    }
    EXPECT_EQ(ShownStatus(dlg_), STATUS_DISCONNECTED);
    EXPECT_TRUE(LinesStarting(back, "connected ").empty());

    // Saved at exit beside the settings file, shown again at the next start.
    Stop();
    EXPECT_TRUE(Contains(studiotest::ReadFile(ExtraOptionsPath()), "\nreconnect_on_drop=0\n"));
    Start();
    InDialog(prompts, "IDC_OPTIONS", [&](wxDialog* d) {
        wxCheckBox* box = Ctrl<wxCheckBox>(d, "IDC_RECONNECT");
        ASSERT_NE(box, nullptr);
        EXPECT_FALSE(box->GetValue());
    });
}

}  // namespace

int main(int argc, char** argv)
{
    return RunDeckhandTests(argc, argv, &g_haveApp, [](const std::string& folder) {
        g_folder = folder;
        return studiotest::MakeCertificate(folder, "client") && studiotest::MakeCertificate(folder, "botA") &&
               studiotest::MakeCertificate(folder, "botB");
    });
}
