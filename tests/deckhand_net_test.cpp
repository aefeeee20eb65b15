// Deckhand's network thread without a display: the queue that carries its
// display changes, the decisions it takes on each packet and poll, and the
// thread itself against the real bot simulator, with the test standing in
// for the GUI thread that applies the changes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "debuglog.h"
#include "libstudio.h"
#include "link_guard.h"
#include "netthread.h"
#include "settings.h"
#include "studio_harness.h"
#include "threads.h"
#include "ui_queue.h"

using studiotest::StartsWith;

namespace {

UiChange Text(UiChange::Kind kind, const std::string& text)
{
    UiChange c;
    c.kind = kind;
    c.text = text;
    return c;
}

UiChange Lines(std::vector<std::string> lines)
{
    UiChange c;
    c.kind = UiChange::kRequestLines;
    c.lines = std::move(lines);
    return c;
}

// ---- The queue ------------------------------------------------------------------

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        q.SetConsumer([this](const UiChange& c) { applied.push_back(c); }, [this] { ++wakes; });
    }
    std::string Describe()
    {
        std::string s;
        for (const UiChange& c : applied)
            s += std::to_string(c.kind) + ":" + c.text + (c.lines.empty() ? "" : "+" + std::to_string(c.lines.size())) +
                 " ";
        return s;
    }
    UiQueue q;
    std::vector<UiChange> applied;
    int wakes = 0;
};

TEST_F(QueueTest, KeepsTheOrderOfTwoThreadsAndWakesOnce)
{
    std::thread net([&] {
        q.Push(Text(UiChange::kLoginLabel, "Connecting..."));
        q.Push(Text(UiChange::kResponse, "a"));
        q.Push(Lines({"x", "y"}));
    });
    net.join();
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(applied.empty());
    // A change made on the GUI thread itself comes after what was queued,
    // and at once.
    q.Push(Text(UiChange::kLoginLabel, "Disconnected"));
    EXPECT_EQ(Describe(), "1:Connecting... 3:a 4:+2 1:Disconnected ");
    EXPECT_EQ(q.Pending(), 0u);
}

TEST_F(QueueTest, DropsEverythingAfterClose)
{
    std::thread([&] { q.Push(Text(UiChange::kResponse, "before")); }).join();
    q.Close();
    std::thread([&] { EXPECT_FALSE(q.Push(Text(UiChange::kStatusPicture, ""))); }).join();
    EXPECT_FALSE(q.Push(Text(UiChange::kResponse, "gui")));
    q.Drain();
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(q.Dropped(), 3u);
}

TEST_F(QueueTest, AFloodIsBoundedButStateChangesAlwaysArrive)
{
    std::thread([&] {
        for (int i = 0; i < 5000; ++i) {
            q.Push(Lines({"one", "two"}));
            UiChange s;
            s.kind = UiChange::kRequestSound;
            q.Push(s);
            q.Push(Text(UiChange::kResponse, "r" + std::to_string(i)));
        }
        UiChange pic;
        pic.kind = UiChange::kStatusPicture;
        pic.value = STATUS_DISCONNECTED;
        q.Push(pic);
    }).join();
    EXPECT_LE(q.Pending(), UiQueue::kMaxPendingChanges + 1);
    EXPECT_GT(q.Dropped(), 0u);
    // One batch per wake, then the queue asks to be woken again.
    int before = wakes;
    q.Drain();
    EXPECT_EQ(applied.size(), UiQueue::kDrainBatch);
    EXPECT_EQ(wakes, before + 1);
    while (q.Pending())
        q.Drain();
    size_t lines = 0, sounds = 0;
    for (const UiChange& c : applied) {
        lines += c.lines.size();
        sounds += c.kind == UiChange::kRequestSound;
    }
    EXPECT_LE(lines, UiQueue::kMaxPendingLines);
    EXPECT_EQ(sounds, 1u);  // one waiting sound stands for all
    EXPECT_EQ(applied.back().kind, UiChange::kStatusPicture);
}

TEST_F(QueueTest, ATextReplacesTheSameKindQueuedJustBefore)
{
    std::thread([&] {
        q.Push(Text(UiChange::kTitle, "first"));
        q.Push(Text(UiChange::kTitle, "second"));
        q.Push(Text(UiChange::kListeners, "l"));
        q.Push(Text(UiChange::kTitle, "third"));
    }).join();
    q.Drain();
    EXPECT_EQ(Describe(), "6:second 7:l 6:third ");
}

// ---- Decisions ------------------------------------------------------------------

TEST(NetDecisions, PollTiming)
{
    struct Case {
        int64_t now, last;
        bool due;
        int64_t lastAfter;
    } cases[] = {
        {1000, 0, true, 1000},    // first pass after the login
        {1030, 1000, false, 1000},
        {1031, 1000, true, 1031},
        {900, 1000, false, 1000},  // clock set back
        {1031, 1000, true, 1031},
    };
    for (const Case& c : cases) {
        int64_t last = c.last;
        EXPECT_EQ(PollDue(c.now, &last), c.due) << c.now;
        EXPECT_EQ(last, c.lastAfter) << c.now;
    }
}

TEST(NetDecisions, TextsBecomeValidUtf8)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // over-long '/'
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8Lossy(c.in.data(), c.in.size()), c.out) << studiotest::Hex(c.in);
}

std::vector<UiChange> Changes(uint32_t code, const std::string& data, bool beep = true)
{
    std::vector<unsigned char> buf(STUDIO_MAX_PACKET + 1, 0);
    memcpy(buf.data(), data.data(), std::min(data.size(), (size_t)STUDIO_MAX_PACKET));
    PacketHeader h{code, (uint32_t)data.size()};
    return PacketChanges(h, buf.data(), beep);
}

TEST(NetDecisions, WhatEachPacketShows)
{
    auto r = Changes(18, "one\xFEtwo");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].lines, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(r[1].kind, UiChange::kRequestSound);
    r = Changes(18, "\xFE\xFEonly\xFE", false);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].lines, (std::vector<std::string>{"only"}));
    r = Changes(18, "\xFE\xFE");
    ASSERT_EQ(r.size(), 1u);  // no lines, the sound all the same
    EXPECT_EQ(r[0].kind, UiChange::kRequestSound);

    std::string status(140, '\0');
    memcpy(&status[0], "Song", 4);
    StudioPutU32((unsigned char*)&status[128], 5);   // current
    StudioPutU32((unsigned char*)&status[132], 9);   // peak
    StudioPutU32((unsigned char*)&status[136], (uint32_t)-1);  // maximum
    r = Changes(19, status);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].text, "Song");
    EXPECT_EQ(r[1].text, "Listeners: 5/-1, Peak: 9");

    EXPECT_TRUE(Changes(254, "").empty());
    EXPECT_TRUE(Changes(255, std::string("\0abc", 4)).empty());
    EXPECT_EQ(Changes(254, "hi")[0].text, "hi");
    EXPECT_EQ(Changes(17, "")[0].text, "You are now the active DJ");
    EXPECT_EQ(Changes(16, "")[0].text, "You are no longer the active DJ");
    EXPECT_TRUE(Changes(1, "x").empty());
    EXPECT_TRUE(Changes(0xFFFFFFFF, "x").empty());
}

// ---- The thread against the simulator -----------------------------------------

class NetThreadTest : public studiotest::InScratchFolderTest {
protected:
    void SetUp() override
    {
        InScratchFolderTest::SetUp();
        Studio_Init();
        Studio_SetLogSink(ShowResponse);
        memset(&gClientSettings, 0, sizeof(gClientSettings));
        quit_requested = false;
        connect_requested = false;
        disconnect_requested = false;
        MainUiQueue().SetConsumer([this](const UiChange& c) { applied.push_back(c); }, [] {});
        ASSERT_TRUE(StartNetworkThread());
    }
    void TearDown() override
    {
        quit_requested = true;
        for (int i = 0; i < 100 && RunningThreadCount() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(RunningThreadCount(), 0u);
        Studio_SetLogSink(nullptr);
        MainUiQueue().Close();
        Studio_Shutdown();
        InScratchFolderTest::TearDown();
    }
    bool WaitApplied(const std::function<bool(const UiChange&)>& match, int ms = 10000)
    {
        auto end = studiotest::Clock::now() + std::chrono::milliseconds(ms);
        while (studiotest::Clock::now() < end) {
            MainUiQueue().Drain();
            for (const UiChange& c : applied)
                if (match(c))
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Starts the bot with the DJ's account and puts it in slot, plain text.
    void StartBotInSlot(int slot, const char* name, studiotest::SimProcess* bot = nullptr)
    {
        if (!bot)
            bot = &sim;
        ASSERT_TRUE(bot->Start({"--account", "mira:pw:3"}));
        ConnectionEntry& e = gClientSettings.connections[slot];
        strcpy(e.name, name);
        strcpy(e.host, "127.0.0.1");
        strcpy(e.user, "mira");
        strcpy(e.password, "pw");
        e.port = (uint16_t)bot->port();
        e.mode = STUDIO_MODE_PLAIN;
    }
    static bool IsLabel(const UiChange& c, const char* label)
    {
        return c.kind == UiChange::kLoginLabel && c.text == label;
    }
    std::vector<UiChange> applied;
    studiotest::SimProcess sim;
};

TEST_F(NetThreadTest, ConnectShowsEachStepInOrder)
{
    ASSERT_NO_FATAL_FAILURE(StartBotInSlot(3, "Practice"));
    NetRequestConnect(3);
    ASSERT_TRUE(WaitApplied([](const UiChange& c) { return c.kind == UiChange::kLoginEnabled; }));
    std::vector<std::string> steps;
    for (const UiChange& c : applied)
        if (c.kind != UiChange::kResponse)  // the library's own messages
            steps.push_back(std::to_string(c.kind) + ":" + std::to_string(c.value) + ":" + c.text);
    EXPECT_EQ(steps, (std::vector<std::string>{"0:1:", "1:0:Connecting...", "0:2:", "1:0:Connected", "2:1:"}));
    EXPECT_EQ(gClientSettings.current_index, 3);
}

TEST_F(NetThreadTest, CommandsGoOutInOrderWithTheirBytes)
{
    ASSERT_NO_FATAL_FAILURE(StartBotInSlot(0, "P"));
    // Not connected: the library's own message, nothing on the wire.
    ASSERT_TRUE(QueueCommand(PKT_DIE, ""));
    ASSERT_TRUE(WaitApplied([](const UiChange& c) {
        return c.kind == UiChange::kResponse && c.text.find("We are not connected to Stagehand!") != std::string::npos;
    }));
    NetRequestConnect(0);
    ASSERT_TRUE(WaitApplied([](const UiChange& c) { return IsLabel(c, "Connected"); }));
    // Too long for a packet: refused by the library, nothing sent.
    ASSERT_TRUE(QueueCommand(PKT_REQUEST_SONG, std::string(4097, 'x')));
    EXPECT_TRUE(WaitApplied([](const UiChange& c) {
        return c.kind == UiChange::kResponse && c.text == "Error sending data to Stagehand: packet too large\n";
    }));
    ASSERT_TRUE(QueueCommand(PKT_BROADCAST, std::string("abc\0", 4)));
    ASSERT_TRUE(QueueCommand(PKT_DJ_LOGIN, ""));
    ASSERT_TRUE(QueueCommand(PKT_REQUEST_SONG, std::string(4096, 'x')));
    ASSERT_TRUE(QueueCommand(PKT_ADJ_NEXT, ""));
    ASSERT_TRUE(sim.WaitForPrefix("rx client=1 cmd=51 ", 5000));
    std::vector<std::string> rx;
    for (const std::string& l : sim.Lines())
        if (StartsWith(l, "rx client=1 ") && l.find(" cmd=2 ") == std::string::npos &&
            l.find(" cmd=0 ") == std::string::npos)
            rx.push_back(l.substr(0, l.find(" data=")));
    EXPECT_EQ(rx, (std::vector<std::string>{"rx client=1 cmd=34 len=4", "rx client=1 cmd=17 len=0",
                                            "rx client=1 cmd=20 len=4096", "rx client=1 cmd=51 len=0"}));
    EXPECT_TRUE(sim.WaitForPrefix("rx client=1 cmd=34 len=4 data=61626300", 100));
}

// The DJ picks another bot while the lost one is being looked for: the
// click lands just as a quick reconnect try starts, after the pass has
// looked for a connect request (the try hook puts it exactly there). The
// DJ's connect must win: the chosen bot gets the login and the series ends.
TEST_F(NetThreadTest, TheDjsConnectMadeAsAQuickReconnectTryStartsGoesToTheChosenBot)
{
    ASSERT_NO_FATAL_FAILURE(StartBotInSlot(0, "Lost"));
    studiotest::SimProcess chosen;
    ASSERT_NO_FATAL_FAILURE(StartBotInSlot(1, "Chosen", &chosen));
    struct Undo {
        ~Undo()
        {
            SetLinkTryHook(nullptr);
            SetReconnectOnDrop(false);
        }
    } undo;
    SetReconnectOnDrop(true);
    auto tries = std::make_shared<std::atomic<int>>(0);
    auto triedSlot = std::make_shared<std::atomic<int>>(-1);
    SetLinkTryHook([tries, triedSlot](int slot) {
        if ((*tries)++ == 0) {
            *triedSlot = slot;
            NetRequestConnect(1);
        }
    });
    NetRequestConnect(0);
    ASSERT_TRUE(WaitApplied([](const UiChange& c) { return IsLabel(c, "Connected"); }));
    ASSERT_TRUE(sim.WaitForPrefix("login client=1 result=ok", 5000));
    applied.clear();
    // The bot goes away: its port refuses, so the wait is filled with quick
    // tries.
    sim.Stop();
    EXPECT_TRUE(chosen.WaitForPrefix("login client=1 result=ok", 20000))
        << "the DJ's chosen bot never saw the connect";
    EXPECT_TRUE(WaitApplied([](const UiChange& c) { return IsLabel(c, "Connected"); }));
    EXPECT_EQ(*triedSlot, 0);
    // Connected to the chosen bot, with no series left to take the link
    // back to the lost one.
    EXPECT_TRUE(Studio_IsReady());
    EXPECT_FALSE(LinkReconnectWaiting());
    for (const UiChange& c : applied)
        EXPECT_EQ(c.text.find("Error connecting"), std::string::npos) << "connected to the lost bot: " << c.text;
}

// A connect asked for while another connect runs (the connection manager's
// Connect while the bot holds up the first) is served next: the end of the
// first connect does not lower the newer request.
TEST_F(NetThreadTest, AConnectAskedForDuringAConnectIsServedAfterIt)
{
    ASSERT_NO_FATAL_FAILURE(StartBotInSlot(0, "Slow"));
    studiotest::SimProcess chosen;
    ASSERT_NO_FATAL_FAILURE(StartBotInSlot(1, "Chosen", &chosen));
    ASSERT_TRUE(sim.Command("stop-reading"));
    NetRequestConnect(0);
    ASSERT_TRUE(sim.Command("wait-connect 5000"));
    ASSERT_TRUE(WaitApplied([](const UiChange& c) { return IsLabel(c, "Connecting..."); }));
    NetRequestConnect(1);
    ASSERT_TRUE(sim.Command("resume-reading"));
    ASSERT_TRUE(sim.WaitForPrefix("login client=1 result=ok", 10000));
    EXPECT_TRUE(chosen.WaitForPrefix("login client=1 result=ok", 10000)) << "the newer request was lost";
    EXPECT_TRUE(WaitApplied([](const UiChange& c) { return IsLabel(c, "Connected"); }));
    EXPECT_TRUE(sim.WaitForPrefix("closed client=1", 10000));
}

// Issue-10 hand-off: how long a click waits, and how long its packet takes
// to reach the wire, while the thread is inside a connect that the bot holds
// up. Prints figures; the only checks are that the click did not wait for
// the connect and that the packet went out after it.
TEST_F(NetThreadTest, ClickDuringALongConnectDoesNotWaitForIt)
{
    ASSERT_NO_FATAL_FAILURE(StartBotInSlot(0, "P"));
    ASSERT_TRUE(sim.Command("stop-reading"));
    NetRequestConnect(0);
    ASSERT_TRUE(WaitApplied([](const UiChange& c) { return IsLabel(c, "Connecting..."); }));
    ASSERT_TRUE(sim.Command("wait-connect 5000"));
    auto t0 = studiotest::Clock::now();
    ASSERT_TRUE(QueueCommand(PKT_DJ_LOGIN, ""));
    auto t1 = studiotest::Clock::now();
    EXPECT_FALSE(Studio_IsReady());  // the connect was still going on
    ASSERT_TRUE(sim.Command("sleep 1500"));
    ASSERT_TRUE(sim.Command("resume-reading"));
    ASSERT_TRUE(sim.WaitForPrefix("rx client=1 cmd=17 ", 10000));
    auto t2 = studiotest::Clock::now();
    printf("click during a held-up connect: handler %.3f ms, packet on the wire after %.0f ms (connect held 1500 ms)\n",
           std::chrono::duration<double, std::milli>(t1 - t0).count(),
           std::chrono::duration<double, std::milli>(t2 - t0).count());
    // Connected and idle: the thread sends at the start of its next pass,
    // after its wait of up to a second for the bot.
    double worst = 0;
    for (int i = 0; i < 5; ++i) {
        size_t from = sim.LineCount();
        auto s = studiotest::Clock::now();
        ASSERT_TRUE(QueueCommand(PKT_COUNT_ME_IN, ""));
        ASSERT_TRUE(sim.WaitForPrefix("rx client=1 cmd=48 ", 5000, nullptr, from));
        worst = std::max(worst, std::chrono::duration<double, std::milli>(studiotest::Clock::now() - s).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(137 * (i + 1)));
    }
    printf("click while connected and idle: packet on the wire after at most %.0f ms (5 clicks)\n", worst);
}

}  // namespace
