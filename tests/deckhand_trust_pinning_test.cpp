// Certificate pinning and the end of silent downgrades, against the real bot
// simulator on loopback with two different self-signed certificates; and the
// connect outcomes a reconnect loop relies on, across a simulator restart.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "libstudio.h"
#include "pinstore.h"
#include "reconnect.h"
#include "studio_harness.h"

using namespace studiotest;

namespace {

const char kHost[] = "127.0.0.1";

class PinningTest : public InScratchFolderTest {
protected:
    void SetUp() override
    {
        InScratchFolderTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(MakeCertificate(dir_, "client"));
        ASSERT_TRUE(MakeCertificate(dir_, "botA"));
        ASSERT_TRUE(MakeCertificate(dir_, "botB"));
        fp_a_ = ToolFingerprint(dir_ + "/botA.crt");
        fp_b_ = ToolFingerprint(dir_ + "/botB.crt");
        ASSERT_EQ(fp_a_.size(), 95u);
        ASSERT_NE(fp_a_, fp_b_);
        Studio_Init();
        Studio_SetLogSink(CaptureSink);
        store_.reset(new PinStore(dir_ + "/deckhand_pins.txt"));
        ASSERT_TRUE(store_->Load());
        StudioPeerPolicy policy = store_->Policy();
        Studio_SetPeerPolicy(&policy);
        TakeSink();
    }
    void TearDown() override
    {
        Studio_SetPeerPolicy(nullptr);
        Studio_Shutdown();
        store_.reset();
        InScratchFolderTest::TearDown();
    }

    // (Re)starts the simulator on the port of the first one, with extra
    // options. The first start picks the port.
    void StartBot(SimProcess& sim, std::vector<std::string> args)
    {
        args.insert(args.end(), {"--account", "dj:pw:3"});
        if (port_)
            args.insert(args.end(), {"--port", std::to_string(port_)});
        ASSERT_TRUE(sim.Start(args)) << sim.ErrorText();
        port_ = sim.port();
        clients_ = 0;
    }

    std::string PinLine(const std::string& fp) const
    {
        return "127.0.0.1:" + std::to_string(port_) + " " + fp + "\n";
    }

    std::string fp_a_, fp_b_;
    std::unique_ptr<PinStore> store_;
    int port_ = 0;
    int clients_ = 0;
};

const std::string kAttempt = "Attempting to enable SSL...\n", kEnabled = "SSL Enabled!\n",
                  kLoggedIn = "Logged in successfully!\n";

TEST_F(PinningTest, FirstUsePinsSameCertificateIsSilentChangedCertificateSendsNoLogin)
{
    const std::string pins = dir_ + "/deckhand_pins.txt";
    {
        SimProcess bot;
        StartBot(bot, {"--cert", dir_ + "/botA.pem"});
        // First SSL login: pinned.
        ASSERT_TRUE(Studio_Connect(kHost, "dj", port_, "pw", STUDIO_MODE_AUTO));
        EXPECT_TRUE(Studio_IsSSL());
        EXPECT_EQ(TakeSink(), (std::vector<std::string>{kAttempt, kEnabled, kLoggedIn}));
        EXPECT_NE(ReadFile(pins).find(PinLine(fp_a_)), std::string::npos) << ReadFile(pins);
        // Same certificate: nothing to say.
        ASSERT_TRUE(Studio_Connect(kHost, "dj", port_, "pw", STUDIO_MODE_AUTO));
        EXPECT_EQ(TakeSink(), (std::vector<std::string>{kAttempt, kEnabled, kLoggedIn}));
        EXPECT_FALSE(store_->TakeMismatch(nullptr));
        Studio_Disconnect();
    }

    // Another certificate on the same host and port.
    SimProcess impostor;
    StartBot(impostor, {"--cert", dir_ + "/botB.pem"});
    for (int mode : {STUDIO_MODE_AUTO, STUDIO_MODE_SSL}) {
        SCOPED_TRACE(mode);
        EXPECT_FALSE(Studio_Connect(kHost, "dj", port_, "pw", mode));
        EXPECT_EQ(Studio_LastConnectOutcome(), STUDIO_OUTCOME_PEER_REFUSED);
        EXPECT_FALSE(Studio_IsReady());
        std::vector<std::string> sink = TakeSink();
        ASSERT_EQ(sink.size(), 3u) << ::testing::PrintToString(sink);
        EXPECT_EQ(sink[2], "Error: The certificate of 127.0.0.1:" + std::to_string(port_) + " has changed (pinned " +
                               fp_a_ + ", now " + fp_b_ + "); the login was not sent\n");
        // The handshake happened, then nothing: no login byte on the wire.
        std::vector<std::string> lines = ClientLines(impostor, ++clients_);
        std::string id = "client=" + std::to_string(clients_);
        EXPECT_TRUE(AnyStartsWith(lines, "ssl " + id + " result=ok")) << ::testing::PrintToString(lines);
        EXPECT_FALSE(AnyStartsWith(lines, "rx " + id + " cmd=0")) << ::testing::PrintToString(lines);
        for (const std::string& l : lines)
            EXPECT_FALSE(StartsWith(l, "login ")) << l;
        // What the DJ is asked about.
        PinMismatch m;
        ASSERT_TRUE(store_->TakeMismatch(&m));
        EXPECT_EQ(m.host, kHost);
        EXPECT_EQ(m.port, (unsigned)port_);
        EXPECT_EQ(m.pinned, fp_a_);
        EXPECT_EQ(m.presented, fp_b_);
    }
    // "No" changes nothing: the pin stays.
    EXPECT_NE(ReadFile(pins).find(PinLine(fp_a_)), std::string::npos);

    // "Yes": the new certificate replaces the pin and the connect goes on.
    ASSERT_TRUE(store_->Pin(kHost, port_, fp_b_)) << store_->LastError();
    ASSERT_TRUE(Studio_Connect(kHost, "dj", port_, "pw", STUDIO_MODE_AUTO));
    EXPECT_EQ(Studio_LastConnectOutcome(), STUDIO_OUTCOME_LOGGED_IN);
    EXPECT_EQ(TakeSink(), (std::vector<std::string>{kAttempt, kEnabled, kLoggedIn}));
    EXPECT_NE(ReadFile(pins).find(PinLine(fp_b_)), std::string::npos);
    EXPECT_EQ(ReadFile(pins).find(fp_a_), std::string::npos);
    Studio_Disconnect();
    int last = ++clients_;
    EXPECT_TRUE(AnyStartsWith(ClientLines(impostor, last), "login client=" + std::to_string(last) + " result=ok"));
}

TEST_F(PinningTest, PinnedBotThatDeclinesSslIsNotSentThePassword)
{
    {
        SimProcess bot;
        StartBot(bot, {"--cert", dir_ + "/botA.pem"});
        ASSERT_TRUE(Studio_Connect(kHost, "dj", port_, "pw", STUDIO_MODE_AUTO));
        Studio_Disconnect();
    }
    ASSERT_TRUE(store_->IsPinned(kHost, port_));
    const std::string why = "Error: Could not connect with SSL! The certificate of 127.0.0.1:" +
                            std::to_string(port_) +
                            " is pinned, so the password is sent only over SSL; if this bot no longer offers SSL, "
                            "forget its pin in the connection manager\n";
    for (bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "bot refuses SSL" : "bot has no certificate");
        SimProcess downgrade;
        if (refuse)
            StartBot(downgrade, {"--cert", dir_ + "/botA.pem", "--refuse-ssl"});
        else
            StartBot(downgrade, {});
        TakeSink();
        EXPECT_FALSE(Studio_Connect(kHost, "dj", port_, "pw", STUDIO_MODE_AUTO));
        EXPECT_EQ(Studio_LastConnectOutcome(), STUDIO_OUTCOME_NO_SSL);
        EXPECT_EQ(TakeSink(), (std::vector<std::string>{kAttempt, why}));
        std::vector<std::string> lines = ClientLines(downgrade, ++clients_);
        EXPECT_TRUE(AnyStartsWith(lines, "rx client=1 cmd=3 ")) << ::testing::PrintToString(lines);
        EXPECT_FALSE(AnyStartsWith(lines, "rx client=1 cmd=0")) << ::testing::PrintToString(lines);
        // Plain mode is the DJ's explicit choice and stays possible.
        EXPECT_TRUE(Studio_Connect(kHost, "dj", port_, "pw", STUDIO_MODE_PLAIN));
        Studio_Disconnect();
    }

    // Forgetting the pin brings back the first-use behaviour: Auto falls back
    // to plain with a bot that declines, and the next SSL bot is pinned anew.
    ASSERT_TRUE(store_->Forget(kHost, port_));
    {
        SimProcess refusing;
        StartBot(refusing, {"--cert", dir_ + "/botA.pem", "--refuse-ssl"});
        TakeSink();
        EXPECT_TRUE(Studio_Connect(kHost, "dj", port_, "pw", STUDIO_MODE_AUTO));
        EXPECT_FALSE(Studio_IsSSL());
        EXPECT_EQ(TakeSink(), (std::vector<std::string>{kAttempt, kLoggedIn}));
        Studio_Disconnect();
    }
    SimProcess other;
    StartBot(other, {"--cert", dir_ + "/botB.pem"});
    EXPECT_TRUE(Studio_Connect(kHost, "dj", port_, "pw", STUDIO_MODE_AUTO));
    EXPECT_TRUE(Studio_IsSSL());
    std::string fp;
    ASSERT_TRUE(store_->Find(kHost, port_, &fp));
    EXPECT_EQ(fp, fp_b_);
}

TEST_F(PinningTest, PinnedBotWithoutAUsableClientCertificateFailsInAuto)
{
    ASSERT_TRUE(store_->Pin(kHost, 10001, fp_a_));
    // Restart the session without client.pem: it cannot offer SSL at all.
    Studio_Shutdown();
    unlink("client.pem");
    Studio_Init();
    Studio_SetLogSink(CaptureSink);
    StudioPeerPolicy policy = store_->Policy();
    Studio_SetPeerPolicy(&policy);
    SimProcess bot;
    StartBot(bot, {"--cert", dir_ + "/botA.pem"});
    ASSERT_TRUE(store_->Pin(kHost, port_, fp_a_));
    TakeSink();
    EXPECT_FALSE(Studio_Connect(kHost, "dj", port_, "pw", STUDIO_MODE_AUTO));
    EXPECT_EQ(Studio_LastConnectOutcome(), STUDIO_OUTCOME_NO_SSL);
    std::vector<std::string> sink = TakeSink();
    // Why SSL is missing comes first, then why the connect stops.
    ASSERT_EQ(sink.size(), 2u) << ::testing::PrintToString(sink);
    EXPECT_EQ(sink[0], "SSL is not available: client.pem was not found in the working folder\n");
    EXPECT_TRUE(StartsWith(sink[1], "Error: Could not connect with SSL! The certificate of")) << sink[1];
    EXPECT_FALSE(AnyStartsWith(ClientLines(bot, 1), "rx client=1 cmd=0"));
}

// What a reconnect loop sees when the bot goes away and comes back: lost
// connections and a bot that is down are worth retrying, a refused login is
// not. The clock is the test's, so the growing delays cost no real time.
TEST_F(PinningTest, OutcomesAcrossABotRestartDriveTheReconnectDelays)
{
    int64_t now = 0;
    ReconnectPolicy policy([&] { return now; }, [] { return 0u; });
    auto bot = std::make_unique<SimProcess>();
    StartBot(*bot, {"--cert", dir_ + "/botA.pem", "--account", "locked:pw:deny:Account locked"});
    ASSERT_TRUE(Studio_Connect(kHost, "dj", port_, "pw", STUDIO_MODE_AUTO));
    policy.Reset();

    // The bot goes away mid-session.
    bot.reset();
    PacketHeader h{};
    char buf[4096];
    EXPECT_NE(Studio_WaitForData(5, 0), 0);
    EXPECT_FALSE(Studio_RecvPacket(h, buf, sizeof(buf)));
    std::vector<std::string> sink = TakeSink();
    ASSERT_FALSE(sink.empty());
    // Whether the wait or the read notices first, the reason is the close,
    // not a stale text of an earlier call.
    EXPECT_NE(sink.back().find("closed"), std::string::npos) << sink.back();
    EXPECT_TRUE(StartsWith(sink.back(), "Error receiving data from Stagehand: ") ||
                StartsWith(sink.back(), "Timeout receiving data from Stagehand: "))
        << sink.back();
    Studio_Disconnect();

    // While it is down every attempt finds nothing listening, is worth
    // another try, and waits longer than the one before.
    std::vector<int64_t> delays;
    delays.push_back(policy.Schedule());
    for (int attempt = 0; attempt < 3; attempt++) {
        now += delays.back();
        ASSERT_TRUE(policy.Due());
        EXPECT_FALSE(Studio_Connect(kHost, "dj", port_, "pw", STUDIO_MODE_AUTO));
        ASSERT_EQ(Studio_LastConnectOutcome(), STUDIO_OUTCOME_NOT_LISTENING);
        ASSERT_TRUE(ReconnectPolicy::ShouldRetry(Studio_LastConnectOutcome()));
        delays.push_back(policy.Schedule());
    }
    EXPECT_EQ(delays, (std::vector<int64_t>{1000, 2000, 4000, 8000}));
    std::vector<std::string> down = TakeSink();
    ASSERT_FALSE(down.empty());
    EXPECT_TRUE(StartsWith(down.back(), "Error connecting to Stagehand: Connection refused")) << down.back();

    // Back on the same port: the next attempt logs in and the series starts
    // again from the beginning.
    bot = std::make_unique<SimProcess>();
    StartBot(*bot, {"--cert", dir_ + "/botA.pem", "--account", "locked:pw:deny:Account locked"});
    now += delays.back();
    ASSERT_TRUE(policy.Due());
    ASSERT_TRUE(Studio_Connect(kHost, "dj", port_, "pw", STUDIO_MODE_AUTO));
    EXPECT_EQ(Studio_LastConnectOutcome(), STUDIO_OUTCOME_LOGGED_IN);
    policy.Reset();
    EXPECT_EQ(policy.Schedule(), 1000);
    policy.Reset();

    // A refused login stops the loop.
    EXPECT_FALSE(Studio_Connect(kHost, "locked", port_, "pw", STUDIO_MODE_AUTO));
    EXPECT_EQ(Studio_LastConnectOutcome(), STUDIO_OUTCOME_REFUSED);
    EXPECT_FALSE(ReconnectPolicy::ShouldRetry(Studio_LastConnectOutcome()));
}

}  // namespace
