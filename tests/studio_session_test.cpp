// The remote-control session against the real bot simulator on loopback,
// plain and inside SSL.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <climits>

#include "libstudio.h"
#include "sockets3.h"
#include "studio_harness.h"

using namespace studiotest;

namespace {

const char kHost[] = "127.0.0.1";

// Which "client.pem" the session finds in its working folder at start.
enum class Pem { Usable, Missing, Garbage, CertOnly };

class SessionTest : public InScratchFolderTest {
protected:
    void SetUp() override
    {
        InScratchFolderTest::SetUp();
        TakeSink();
    }

    void TearDown() override
    {
        Studio_Shutdown();
        InScratchFolderTest::TearDown();
    }

    // A server certificate for the simulator, made once per test.
    std::string ServerPem()
    {
        if (server_pem_.empty()) {
            EXPECT_TRUE(MakeCertificate(dir_, "server"));
            server_pem_ = dir_ + "/server.pem";
        }
        return server_pem_;
    }

    // (Re)starts the session with the given client.pem and the capturing sink.
    void InitSession(Pem pem = Pem::Usable)
    {
        Studio_Shutdown();
        unlink("client.pem");
        switch (pem) {
        case Pem::Usable:
            ASSERT_TRUE(MakeCertificate(dir_, "client"));
            break;
        case Pem::Missing:
            break;
        case Pem::Garbage:
            ASSERT_TRUE(WriteFile("client.pem", "this is not a certificate\n"));
            break;
        case Pem::CertOnly:
            ASSERT_TRUE(MakeCertificate(dir_, "client"));
            ASSERT_TRUE(WriteFile("client.pem", ReadFile("client.crt")));
            break;
        }
        Studio_Init();
        Studio_SetLogSink(CaptureSink);
        TakeSink();
    }

    std::string server_pem_;
};

std::string LoginLine(int client, const std::string& user, const std::string& name, size_t len)
{
    return "rx client=" + std::to_string(client) + " cmd=0 len=" + std::to_string(len) + " user=" + Hex(user) +
           " password=masked mark=17 name=" + Hex(name);
}

TEST_F(SessionTest, Version5LoginPutsExactTextOnWireAndKeepsFlags)
{
    InitSession();
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj1:s3cret-Pw:0:0x04030201"}));

    ASSERT_TRUE(Studio_Connect(kHost, "dj1", sim.port(), "s3cret-Pw", STUDIO_MODE_PLAIN));
    EXPECT_TRUE(Studio_IsReady());
    EXPECT_FALSE(Studio_IsSSL());
    EXPECT_EQ(Studio_GetUserLevel(), 0);
    uint32_t flags = 0;
    EXPECT_TRUE(Studio_GetUserFlags(&flags));
    EXPECT_EQ(flags, 0x04030201u);
    EXPECT_EQ(TakeSink(), std::vector<std::string>{"Logged in successfully!\n"});

    Studio_Disconnect();
    EXPECT_FALSE(Studio_IsReady());
    std::vector<std::string> lines = ClientLines(sim, 1);
    // user FE password FE 17 FE name, no NUL: 3 + 1 + 9 + 1 + 1 + 1 + 14
    EXPECT_TRUE(AnyStartsWith(lines, LoginLine(1, "dj1", "libstudio/1.03", 30))) << ::testing::PrintToString(lines);
    EXPECT_FALSE(AnyStartsWith(lines, "rx client=1 cmd=3 "));

    // The password appears nowhere: not in the packet log, not on the
    // simulator's error output, not through the sink.
    sim.Stop();
    for (const std::string& l : sim.Lines()) {
        EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
        EXPECT_EQ(l.find(Hex("s3cret")), std::string::npos) << l;
    }
    EXPECT_EQ(sim.ErrorText().find("s3cret"), std::string::npos);
}

TEST_F(SessionTest, LoginRepliesDecideTheOutcome)
{
    struct Case {
        const char* script;  // login-reply override, or "" for the account's own answer
        const char* user;
        const char* password;
        bool ok;
        int level;
        bool has_flags;
        uint32_t flags;
        std::vector<std::string> messages;
    };
    const std::string okMsg = "Logged in successfully!\n";
    const std::string checkMsg = "Error logging in to Stagehand! Check your username/password...\n";
    const Case cases[] = {
        {"login-reply 1 0001020304", "dj", "pw", true, 0, true, 0x04030201, {okMsg}},
        {"login-reply 1 0001020304ffff", "dj", "pw", true, 0, true, 0x04030201, {okMsg}},
        {"login-reply 1 00010203", "dj", "pw", false, 0, false, 0, {okMsg, "Stagehand v5 but no user flags sent!\n"}},
        {"login-reply 1 00", "dj", "pw", false, 0, false, 0, {okMsg, "Stagehand v5 but no user flags sent!\n"}},
        {"login-reply 1 03", "dj", "pw", true, 3, false, 0, {okMsg}},
        {"login-reply 1 07aabbccdd", "dj", "pw", true, 7, false, 0, {okMsg}},
        {"login-reply 0 4e6f7420746f6e6967687400", "dj", "pw", false, 0, false, 0,
         {"Error logging in to Stagehand! Not tonight\n"}},
        // A reason without NUL ends where the data ends.
        {"login-reply 0 4e6f", "dj", "pw", false, 0, false, 0, {"Error logging in to Stagehand! No\n"}},
        {"login-reply 0", "dj", "pw", false, 0, false, 0, {"Error logging in to Stagehand! \n"}},
        // A reason that fills the whole reply buffer without a NUL.
        {"login-reply 0 LONG", "dj", "pw", false, 0, false, 0,
         {"Error logging in to Stagehand! " + std::string(1024, 'R') + "\n"}},
        {"login-reply 2", "dj", "pw", false, 0, false, 0, {checkMsg}},
        {"login-reply 254 6869", "dj", "pw", false, 0, false, 0, {checkMsg}},
        {"", "dj", "pw", true, 0, true, 0x80000001u, {okMsg}},
        {"", "op", "op-pw", true, 3, false, 0, {okMsg}},
        {"", "dj", "wrong", false, 0, false, 0, {"Error logging in to Stagehand! Invalid username or password\n"}},
        {"", "gone", "pw", false, 0, false, 0, {"Error logging in to Stagehand! Account suspended\n"}},
    };
    InitSession();
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:pw:0:0x80000001", "--account", "op:op-pw:3", "--account",
                           "gone:pw:deny:Account suspended"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " user " + c.user);
        std::string script = c.script;
        if (script == "login-reply 0 LONG")
            script = "login-reply 0 " + Hex(std::string(1024, 'R'));
        if (!script.empty()) {
            ASSERT_TRUE(sim.Command(script));
        }
        EXPECT_EQ(Studio_Connect(kHost, c.user, sim.port(), c.password, STUDIO_MODE_PLAIN), c.ok);
        EXPECT_EQ(Studio_IsReady(), c.ok);
        EXPECT_EQ(TakeSink(), c.messages);
        if (c.ok) {
            EXPECT_EQ(Studio_GetUserLevel(), c.level);
            uint32_t flags = 0xDEADBEEF;
            EXPECT_EQ(Studio_GetUserFlags(&flags), c.has_flags);
            EXPECT_EQ(flags, c.has_flags ? c.flags : 0xDEADBEEF);
        }
        Studio_Disconnect();
    }
}

TEST_F(SessionTest, ConnectionModesAgainstBotsWithAndWithoutSsl)
{
    enum Bot { Agree, Refuse, NoCert };
    struct Case {
        Bot bot;
        Pem pem;
        int mode;
        bool ok;
        bool ssl;
        bool upgrade_on_wire;
        std::vector<std::string> messages;
    };
    const std::string attempt = "Attempting to enable SSL...\n", enabled = "SSL Enabled!\n",
                      loggedIn = "Logged in successfully!\n", noSsl = "Error: Could not connect with SSL!\n",
                      missing = "SSL is not available: client.pem was not found in the working folder\n",
                      garbage = "SSL is not available: client.pem: Error loading your certificate!\n",
                      certOnly = "SSL is not available: client.pem: Error loading your Private Key!\n";
    const Case cases[] = {
        {Agree, Pem::Usable, STUDIO_MODE_AUTO, true, true, true, {attempt, enabled, loggedIn}},
        {Agree, Pem::Usable, STUDIO_MODE_SSL, true, true, true, {attempt, enabled, loggedIn}},
        {Agree, Pem::Usable, STUDIO_MODE_PLAIN, true, false, false, {loggedIn}},
        {Agree, Pem::Usable, 7, true, false, false, {loggedIn}},
        {Refuse, Pem::Usable, STUDIO_MODE_AUTO, true, false, true, {attempt, loggedIn}},
        {Refuse, Pem::Usable, STUDIO_MODE_SSL, false, false, true, {attempt, noSsl}},
        {Refuse, Pem::Usable, STUDIO_MODE_PLAIN, true, false, false, {loggedIn}},
        {NoCert, Pem::Usable, STUDIO_MODE_AUTO, true, false, true, {attempt, loggedIn}},
        {NoCert, Pem::Usable, STUDIO_MODE_SSL, false, false, true, {attempt, noSsl}},
        {NoCert, Pem::Usable, STUDIO_MODE_PLAIN, true, false, false, {loggedIn}},
        // Without a certificate the first connect that would try SSL says
        // why once; a plain connect before it does not use that up.
        {Agree, Pem::Missing, STUDIO_MODE_AUTO, true, false, false, {missing, loggedIn}},
        {Agree, Pem::Missing, STUDIO_MODE_SSL, false, false, false, {noSsl}},
        {Agree, Pem::Garbage, STUDIO_MODE_SSL, false, false, false, {garbage, noSsl}},
        {Agree, Pem::Garbage, STUDIO_MODE_AUTO, true, false, false, {loggedIn}},
        {Agree, Pem::CertOnly, STUDIO_MODE_PLAIN, true, false, false, {loggedIn}},
        {Agree, Pem::CertOnly, STUDIO_MODE_AUTO, true, false, false, {certOnly, loggedIn}},
        {Agree, Pem::CertOnly, STUDIO_MODE_SSL, false, false, false, {noSsl}},
    };
    std::string pem = ServerPem();
    SimProcess sims[3];
    ASSERT_TRUE(sims[Agree].Start({"--account", "dj:pw:3", "--cert", pem}));
    ASSERT_TRUE(sims[Refuse].Start({"--account", "dj:pw:3", "--cert", pem, "--refuse-ssl"}));
    ASSERT_TRUE(sims[NoCert].Start({"--account", "dj:pw:3"}));
    int clients[3] = {0, 0, 0};
    bool have_session = false;
    Pem current = Pem::Usable;
    for (const Case& c : cases) {
        SCOPED_TRACE("bot " + std::to_string(c.bot) + " pem " + std::to_string((int)c.pem) + " mode " +
                     std::to_string(c.mode));
        if (!have_session || current != c.pem) {
            InitSession(c.pem);
            have_session = true;
            current = c.pem;
        }
        SimProcess& sim = sims[c.bot];
        int client = ++clients[c.bot];
        EXPECT_EQ(Studio_Connect(kHost, "dj", sim.port(), "pw", c.mode), c.ok);
        EXPECT_EQ(Studio_IsReady(), c.ok);
        EXPECT_EQ(Studio_IsSSL(), c.ssl);
        EXPECT_EQ(TakeSink(), c.messages);
        if (c.ok) {
            // The session works after the upgrade, whichever way it went.
            const char text[] = "abc";
            ASSERT_TRUE(Studio_SendPacket(PacketHeader{PKT_REQUEST_SONG, 4}, text));
            PacketHeader h{};
            char buf[4096];
            ASSERT_TRUE(Studio_RecvPacket(h, buf, sizeof(buf)));
            EXPECT_EQ(h.command, PKT_MESSAGE_254);
            EXPECT_STREQ(buf, "Request queued: abc");
        }
        Studio_Disconnect();
        std::vector<std::string> lines = ClientLines(sim, client);
        std::string id = "client=" + std::to_string(client);
        EXPECT_EQ(AnyStartsWith(lines, "rx " + id + " cmd=3 len=0"), c.upgrade_on_wire);
        EXPECT_EQ(AnyStartsWith(lines, "ssl " + id + " result=ok"), c.ssl);
        // The login goes out unless SSL was required and not had; inside SSL
        // it reaches the bot intact.
        bool login_expected = c.ok;
        EXPECT_EQ(AnyStartsWith(lines, LoginLine(client, "dj", "libstudio/1.03", 22)), login_expected)
            << ::testing::PrintToString(lines);
        EXPECT_EQ(AnyStartsWith(lines, "rx " + id + " cmd=20 len=4 data=61626300"), c.ok);
    }
}

TEST_F(SessionTest, FailedHandshakeFailsTheConnect)
{
    InitSession();
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:pw:3", "--cert", ServerPem()}));
    for (int mode : {STUDIO_MODE_AUTO, STUDIO_MODE_SSL}) {
        SCOPED_TRACE(mode);
        // The bot says yes to SSL and then hangs up.
        ASSERT_TRUE(sim.Command("fake-ssl"));
        size_t from = sim.LineCount();
        EXPECT_FALSE(Studio_Connect(kHost, "dj", sim.port(), "pw", mode));
        EXPECT_FALSE(Studio_IsReady());
        EXPECT_FALSE(Studio_IsSSL());
        EXPECT_EQ(Studio_LastConnectOutcome(), STUDIO_OUTCOME_NETWORK);
        // The connect ends with the handshake's own reason and then the
        // line that says SSL failed; no login is tried on the broken
        // connection, even in Auto mode.
        std::vector<std::string> sink = TakeSink();
        ASSERT_EQ(sink.size(), 3u) << ::testing::PrintToString(sink);
        EXPECT_EQ(sink[2], "Error: Could not connect with SSL!\n");
        EXPECT_EQ(sink[0], "Attempting to enable SSL...\n");
        // The words of OpenSSL or the system for a peer that hung up in the
        // middle of the handshake (which one depends on how far it got),
        // never an empty error code.
        const std::string& why = sink[1];
        EXPECT_TRUE(why == "Error: error:0A000126:SSL routines::unexpected eof while reading\n" ||
                    why == "Error: Connection reset by peer\n" || why == "Error: the peer closed the connection\n")
            << why;
        ASSERT_TRUE(sim.WaitForPrefix("closed ", 5000, nullptr, from));
        for (size_t i = from; i < sim.Lines().size(); i++)
            EXPECT_FALSE(StartsWith(sim.Lines()[i], "rx client=") && sim.Lines()[i].find(" cmd=0 ") != std::string::npos)
                << sim.Lines()[i];
    }
}

// Slow by nature: the receive gives up after its 30-second wait.
TEST_F(SessionTest, ReceiveTimesOutAfterThirtySeconds)
{
    InitSession();
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:pw:3"}));
    ASSERT_TRUE(Studio_Connect(kHost, "dj", sim.port(), "pw", STUDIO_MODE_PLAIN));
    TakeSink();
    PacketHeader h{};
    char buf[64];
    auto start = Clock::now();
    EXPECT_FALSE(Studio_RecvPacket(h, buf, sizeof(buf)));
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(29));
    std::vector<std::string> sink = TakeSink();
    ASSERT_EQ(sink.size(), 1u) << ::testing::PrintToString(sink);
    EXPECT_TRUE(StartsWith(sink[0], "Timeout receiving data from Stagehand: ")) << sink[0];
    // Still connected: the caller decides.
    EXPECT_TRUE(Studio_IsReady());
    ASSERT_TRUE(sim.Command("message late"));
    ASSERT_TRUE(Studio_RecvPacket(h, buf, sizeof(buf)));
    EXPECT_STREQ(buf, "late");
}

// Packet size limits in both directions, plain and inside SSL.
class PacketSizeTest : public SessionTest, public ::testing::WithParamInterface<bool> {};

// A packet of `length` data bytes whose data begins with a complete header
// of its own (code 255, the remaining length): after a refused receive, the
// next receive shows whether the data was left in the stream.
std::string NestedPacketHex(uint32_t length)
{
    std::string data(length, 'Q');
    unsigned char h[8];
    PacketHeader_Encode(PacketHeader{PKT_MESSAGE_255, length - 8}, h);
    memcpy(&data[0], h, 8);
    return Hex(data);
}

TEST_P(PacketSizeTest, LimitsHoldBothWays)
{
    bool ssl = GetParam();
    InitSession();
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:pw:3", "--cert", ServerPem()}));
    ASSERT_TRUE(Studio_Connect(kHost, "dj", sim.port(), "pw", ssl ? STUDIO_MODE_SSL : STUDIO_MODE_PLAIN));
    ASSERT_EQ(Studio_IsSSL(), ssl);
    TakeSink();

    // Sending: 4096 goes out whole, 4097 is refused before a byte leaves.
    std::string big(4097, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7 + 1);
    EXPECT_TRUE(Studio_SendPacket(PacketHeader{PKT_BROADCAST, 4096}, big.data()));
    EXPECT_FALSE(Studio_SendPacket(PacketHeader{PKT_BROADCAST, 4097}, big.data()));
    EXPECT_EQ(TakeSink(), std::vector<std::string>{"Error sending data to Stagehand: packet too large\n"});
    EXPECT_TRUE(Studio_SendPacket(PacketHeader{PKT_REQUEST_SONG, 4}, "abc"));
    ASSERT_TRUE(sim.WaitForPrefix("rx client=1 cmd=20 ", 10000));
    std::vector<std::string> rx;
    for (const std::string& l : sim.Lines())
        if (StartsWith(l, "rx client=1 ") && !StartsWith(l, "rx client=1 cmd=0 ") &&
            !StartsWith(l, "rx client=1 cmd=3 "))
            rx.push_back(l);
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[0], "rx client=1 cmd=34 len=4096 data=" + Hex(big.substr(0, 4096)));
    EXPECT_EQ(rx[1], "rx client=1 cmd=20 len=4 data=61626300");
    ASSERT_TRUE(sim.WaitForPrefix("tx client=1 cmd=254 ", 10000, nullptr, sim.LineCount() - 1));
    PacketHeader h{};
    std::vector<char> buf(8192);
    ASSERT_TRUE(Studio_RecvPacket(h, buf.data(), buf.size()));  // the answers to the two requests
    ASSERT_TRUE(Studio_RecvPacket(h, buf.data(), buf.size()));
    TakeSink();

    // Receiving: a packet that fits is read whole; one that does not is
    // refused and its data stays in the stream.
    struct Case {
        uint32_t incoming;
        size_t buffer;
        bool ok;
    };
    const Case cases[] = {{4096, 4096, true}, {4097, 4096, false}, {1024, 1024, true}, {1025, 1024, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("incoming " + std::to_string(c.incoming) + " buffer " + std::to_string(c.buffer));
        ASSERT_TRUE(sim.Command("send 19 " + NestedPacketHex(c.incoming)));
        std::vector<char> in(c.buffer, 'x');
        PacketHeader got{};
        EXPECT_EQ(Studio_RecvPacket(got, in.data(), in.size()), c.ok);
        EXPECT_EQ(got.command, PKT_STREAM_STATUS);
        EXPECT_EQ(got.length, c.incoming);
        if (c.ok) {
            EXPECT_EQ(TakeSink(), std::vector<std::string>{});
            EXPECT_EQ(Hex(std::string(in.data(), in.size())), NestedPacketHex(c.incoming));
        } else {
            EXPECT_EQ(TakeSink(),
                      std::vector<std::string>{"Error receiving data from Stagehand: supplied buffer is too small\n"});
            EXPECT_TRUE(std::all_of(in.begin(), in.end(), [](char ch) { return ch == 0; }));
            // The refused packet's data is read next, as a packet of its own.
            ASSERT_TRUE(Studio_RecvPacket(got, buf.data(), buf.size()));
            EXPECT_EQ(got.command, PKT_MESSAGE_255);
            EXPECT_EQ(got.length, c.incoming - 8);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transport, PacketSizeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Ssl" : "Plain"; });

TEST_F(SessionTest, ReceiveHandlesSplitShortAndDroppedPackets)
{
    struct Case {
        const char* name;
        std::vector<std::string> script;
        bool null_buffer;
        bool ok;
        uint32_t command;
        std::string data;
        std::string message_prefix;  // "" when nothing may be logged
    };
    const std::string recvErr = "Error receiving data from Stagehand: ";
    const Case cases[] = {
        {"header in two pieces", {"raw 1300", "sleep 300", "raw 000003000000616263"}, false, true, 19, "abc", ""},
        {"data in two pieces", {"raw 1300000003000000", "sleep 300", "raw 616263"}, false, true, 19, "abc", ""},
        {"header cut off", {"raw 13000000", "drop"}, false, false, 0, "", recvErr},
        {"dropped mid-packet", {"send-length 19 140 " + std::string(100, 'a'), "drop"}, false, false, 19, "", recvErr},
        {"empty packet, no buffer", {"send 2"}, true, true, 2, "", ""},
        {"data, no buffer", {"send 254 686900"}, true, false, 254, "",
         "Error receiving data from Stagehand: supplied buffer is too small\n"},
        {"text without NUL", {"send 254 686921"}, false, true, 254, "hi!", ""},
    };
    InitSession();
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:pw:3"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Studio_Connect(kHost, "dj", sim.port(), "pw", STUDIO_MODE_PLAIN));
        TakeSink();
        for (const std::string& line : c.script)
            ASSERT_TRUE(sim.Command(line));
        PacketHeader h{};
        char buf[4096];
        memset(buf, 'x', sizeof(buf));
        bool ok = c.null_buffer ? Studio_RecvPacket(h, nullptr, 0) : Studio_RecvPacket(h, buf, sizeof(buf));
        EXPECT_EQ(ok, c.ok);
        std::vector<std::string> sink = TakeSink();
        if (c.message_prefix.empty()) {
            EXPECT_TRUE(sink.empty()) << ::testing::PrintToString(sink);
        } else {
            ASSERT_EQ(sink.size(), 1u) << ::testing::PrintToString(sink);
            EXPECT_TRUE(StartsWith(sink[0], c.message_prefix)) << sink[0];
            EXPECT_EQ(sink[0].back(), '\n');
        }
        if (c.ok) {
            EXPECT_EQ(h.command, c.command);
            EXPECT_EQ(h.length, c.data.size());
            if (!c.null_buffer) {
                EXPECT_EQ(std::string(buf, c.data.size()), c.data);
                EXPECT_EQ(buf[c.data.size()], 0) << "buffer not cleared before the receive";
            }
        }
        // A failed receive leaves the state to the caller.
        EXPECT_TRUE(Studio_IsReady());
        Studio_Disconnect();
    }
}

TEST_F(SessionTest, WaitForDataNeedsALogin)
{
    InitSession();
    auto start = Clock::now();
    EXPECT_EQ(Studio_WaitForData(5, 0), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));

    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:pw:3", "--cert", ServerPem()}));
    for (int mode : {STUDIO_MODE_PLAIN, STUDIO_MODE_SSL}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(Studio_Connect(kHost, "dj", sim.port(), "pw", mode));
        EXPECT_EQ(Studio_WaitForData(0, 200000), 0);
        // Two packets in one go: inside SSL the second is already decrypted
        // when the first is read, and must still be reported as waiting.
        ASSERT_TRUE(sim.Command("message one"));
        ASSERT_TRUE(sim.Command("message two"));
        EXPECT_EQ(Studio_WaitForData(5, 0), 1);
        PacketHeader h{};
        char buf[4096];
        ASSERT_TRUE(Studio_RecvPacket(h, buf, sizeof(buf)));
        EXPECT_STREQ(buf, "one");
        EXPECT_EQ(Studio_WaitForData(5, 0), 1);
        ASSERT_TRUE(Studio_RecvPacket(h, buf, sizeof(buf)));
        EXPECT_STREQ(buf, "two");
        Studio_Disconnect();
        EXPECT_EQ(Studio_WaitForData(0, 0), -1);
    }
}

TEST_F(SessionTest, ClientNameIsCutTo63Bytes)
{
    const std::string seventy(70, 'n');
    const struct {
        std::string given, sent;
    } cases[] = {
        {seventy, seventy.substr(0, 63)},
        {std::string(63, 'm'), std::string(63, 'm')},
        {"Lumacast DJ Client 3.0.4 (libstudio/1.03)", "Lumacast DJ Client 3.0.4 (libstudio/1.03)"},
        {"", ""},
    };
    InitSession();
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:pw:3"}));
    int client = 0;
    for (const auto& c : cases) {
        Studio_SetClientName(c.given.c_str());
        ASSERT_TRUE(Studio_Connect(kHost, "dj", sim.port(), "pw", STUDIO_MODE_PLAIN));
        Studio_Disconnect();
        ++client;
        EXPECT_TRUE(AnyStartsWith(ClientLines(sim, client), LoginLine(client, "dj", c.sent, 8 + c.sent.size())))
            << c.given;
    }
}

TEST_F(SessionTest, LoginTextLimitIs1023Bytes)
{
    InitSession();
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:pw:3"}));
    // user + FE + "secret" + FE + mark + FE + "libstudio/1.03" = user + 24 bytes
    const std::string fits(999, 'u'), over(1000, 'u');

    EXPECT_FALSE(Studio_Connect(kHost, fits.c_str(), sim.port(), "secret", STUDIO_MODE_PLAIN));
    EXPECT_EQ(TakeSink(), std::vector<std::string>{"Error logging in to Stagehand! Invalid username or password\n"});
    EXPECT_TRUE(AnyStartsWith(ClientLines(sim, 1), "rx client=1 cmd=0 len=1023 "));

    EXPECT_FALSE(Studio_Connect(kHost, over.c_str(), sim.port(), "secret", STUDIO_MODE_PLAIN));
    EXPECT_EQ(TakeSink(), std::vector<std::string>{"Error logging in to Stagehand! Login details are too long\n"});
    EXPECT_FALSE(Studio_IsReady());
    EXPECT_FALSE(AnyStartsWith(ClientLines(sim, 2), "rx client=2 "));
}

TEST_F(SessionTest, MissingArgumentsFailSilentlyAndCloseTheOldConnection)
{
    InitSession();
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:pw:3"}));
    const struct {
        const char *host, *user, *password;
    } cases[] = {{kHost, "dj", nullptr}, {kHost, nullptr, "pw"}, {nullptr, "dj", "pw"}};
    int client = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(Studio_Connect(kHost, "dj", sim.port(), "pw", STUDIO_MODE_PLAIN));
        ++client;
        TakeSink();
        EXPECT_FALSE(Studio_Connect(c.host, c.user, sim.port(), c.password, STUDIO_MODE_PLAIN));
        EXPECT_FALSE(Studio_IsReady());
        EXPECT_TRUE(TakeSink().empty());
        // The earlier connection was closed all the same.
        EXPECT_TRUE(sim.WaitForPrefix("closed client=" + std::to_string(client), 10000));
    }
}

// A bot of the test's own over plain TCP: it answers the login and then
// reads what the session sends with single reads, to see how the bytes were
// written.
class RawBot {
public:
    RawBot()
    {
        listener_ = net_.Create(2, 1, 6, 0);
        if (listener_ && net_.Bind(listener_, kHost, 0) && net_.Listen(listener_, 1)) {
            struct sockaddr_in a;
            socklen_t len = sizeof(a);
            if (getsockname(listener_->sock, (struct sockaddr*)&a, &len) == 0)
                port_ = ntohs(a.sin_port);
        }
        if (port_)
            thread_ = std::thread([this] { Serve(); });
    }
    ~RawBot()
    {
        if (thread_.joinable())
            thread_.join();
        if (client_)
            net_.Close(client_);
        if (listener_)
            net_.Close(listener_);
    }
    int port() const { return port_; }
    // Waits for the served login; true when it was answered.
    bool WaitLogin()
    {
        if (thread_.joinable())
            thread_.join();
        return logged_in_;
    }
    // One read of whatever has arrived, once something has.
    std::string OneRead()
    {
        if (!client_ || net_.WaitReadable(client_, 5000) != 1)
            return "";
        char buf[8192];
        ssize_t r = recv(client_->sock, buf, sizeof(buf), 0);
        return r > 0 ? std::string(buf, (size_t)r) : "";
    }

private:
    void Serve()
    {
        if (net_.WaitReadable(listener_, 5000) != 1)
            return;
        client_ = net_.Accept(listener_, 0);
        if (!client_)
            return;
        net_.SetRecvTimeout(client_, 5000);
        unsigned char head[8];
        if (!ReadAll(head, 8))
            return;
        PacketHeader h = PacketHeader_Decode(head);
        std::vector<unsigned char> login(h.length);
        if (h.command != PKT_LOGIN || h.length > 1023 || !ReadAll(login.data(), h.length))
            return;
        unsigned char reply[9];
        PacketHeader_Encode(PacketHeader{PKT_LOGGED_IN, 1}, reply);
        reply[8] = 3;
        logged_in_ = net_.Send(client_, (const char*)reply, 9) == 9;
    }
    bool ReadAll(unsigned char* out, size_t n)
    {
        size_t got = 0;
        while (got < n) {
            int r = net_.Recv(client_, (char*)out + got, (int)(n - got));
            if (r <= 0)
                return false;
            got += (size_t)r;
        }
        return true;
    }

    Vireo_Sockets3 net_;
    VIREO_SOCKET* listener_ = nullptr;
    VIREO_SOCKET* client_ = nullptr;
    int port_ = 0;
    bool logged_in_ = false;
    std::thread thread_;
};

TEST_F(SessionTest, HeaderAndDataLeaveInOneWrite)
{
    // Written as two pieces, the data would wait for the peer's delayed
    // acknowledgement of the header and arrive in a later read.
    InitSession(Pem::Missing);
    RawBot bot;
    ASSERT_NE(bot.port(), 0);
    ASSERT_TRUE(Studio_Connect(kHost, "dj", bot.port(), "pw", STUDIO_MODE_PLAIN));
    ASSERT_TRUE(bot.WaitLogin());
    const struct {
        uint32_t code;
        std::string data;
    } cases[] = {{PKT_REQUEST_SONG, std::string("abc", 4)}, {PKT_BROADCAST, std::string(4096, 'z')}, {PKT_POLL, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_TRUE(Studio_SendPacket(PacketHeader{c.code, (uint32_t)c.data.size()}, c.data.data()));
        unsigned char head[8];
        PacketHeader_Encode(PacketHeader{c.code, (uint32_t)c.data.size()}, head);
        std::string want = std::string((const char*)head, 8) + c.data;
        std::string got = bot.OneRead();
        // Loopback hands a single write of this size over in one piece;
        // anything short of that is read on so the bytes can still be compared.
        EXPECT_EQ(got.size(), want.size());
        while (got.size() < want.size()) {
            std::string more = bot.OneRead();
            if (more.empty())
                break;
            got += more;
        }
        EXPECT_EQ(Hex(got), Hex(want));
    }
}

TEST_F(SessionTest, FailureTextsNameWhatHappened)
{
    for (bool ssl : {false, true}) {
        SCOPED_TRACE(ssl ? "ssl" : "plain");
        InitSession();
        SimProcess sim;
        ASSERT_TRUE(sim.Start({"--account", "dj:pw:3", "--cert", ServerPem()}));
        ASSERT_TRUE(Studio_Connect(kHost, "dj", sim.port(), "pw", ssl ? STUDIO_MODE_SSL : STUDIO_MODE_PLAIN));
        TakeSink();
        // The bot closes between packets, then in the middle of one.
        ASSERT_TRUE(sim.Command("drop"));
        PacketHeader h{};
        char buf[64];
        EXPECT_FALSE(Studio_RecvPacket(h, buf, sizeof(buf)));
        EXPECT_EQ(TakeSink(),
                  std::vector<std::string>{"Error receiving data from Stagehand: the connection was closed by Stagehand\n"});
        ASSERT_TRUE(Studio_Connect(kHost, "dj", sim.port(), "pw", ssl ? STUDIO_MODE_SSL : STUDIO_MODE_PLAIN));
        TakeSink();
        ASSERT_TRUE(sim.Command("send-length 19 140 6162"));
        ASSERT_TRUE(sim.Command("drop"));
        char big[4096];
        EXPECT_FALSE(Studio_RecvPacket(h, big, sizeof(big)));
        EXPECT_EQ(TakeSink(),
                  std::vector<std::string>{"Error receiving data from Stagehand: the connection was closed by Stagehand\n"});
        Studio_Disconnect();
    }
}

TEST_F(SessionTest, ErrorsWithoutAConnection)
{
    InitSession();
    // Nothing listens on the port of a simulator that has ended.
    int port;
    {
        SimProcess sim;
        ASSERT_TRUE(sim.Start({}));
        port = sim.port();
    }
    EXPECT_FALSE(Studio_Connect(kHost, "dj", port, "pw", STUDIO_MODE_AUTO));
    std::vector<std::string> sink = TakeSink();
    ASSERT_EQ(sink.size(), 1u) << ::testing::PrintToString(sink);
    EXPECT_TRUE(StartsWith(sink[0], "Error connecting to Stagehand: ")) << sink[0];
    EXPECT_FALSE(Studio_IsReady());

    EXPECT_FALSE(Studio_SendPacket(PacketHeader{PKT_POLL, 0}, nullptr));
    EXPECT_EQ(TakeSink(), std::vector<std::string>{"We are not connected to Stagehand!\n"});
    PacketHeader h{};
    char buf[16];
    EXPECT_FALSE(Studio_RecvPacket(h, buf, sizeof(buf)));
    EXPECT_TRUE(TakeSink().empty());
}

// A quiet connect looks for a bot coming back: a port nobody listens on
// fails without a word (and the bot, once there, has seen nothing of it);
// once the bot listens it is a connect like any other, messages included.
TEST_F(SessionTest, QuietConnectIsQuietOnlyWhileNothingListens)
{
    InitSession();
    int port;
    {
        SimProcess sim;
        ASSERT_TRUE(sim.Start({}));
        port = sim.port();
    }
    for (int mode : {STUDIO_MODE_AUTO, STUDIO_MODE_SSL, STUDIO_MODE_PLAIN}) {
        SCOPED_TRACE(mode);
        EXPECT_FALSE(Studio_ConnectQuietly(kHost, "dj", port, "pw", mode));
        EXPECT_EQ(Studio_LastConnectOutcome(), STUDIO_OUTCOME_NOT_LISTENING);
        EXPECT_TRUE(TakeSink().empty());
        EXPECT_FALSE(Studio_IsReady());
    }
    // The loud connect meets the same refusal and says so.
    EXPECT_FALSE(Studio_Connect(kHost, "dj", port, "pw", STUDIO_MODE_AUTO));
    EXPECT_EQ(Studio_LastConnectOutcome(), STUDIO_OUTCOME_NOT_LISTENING);
    EXPECT_EQ(TakeSink(), std::vector<std::string>{"Error connecting to Stagehand: Connection refused\n"});

    SimProcess back;
    ASSERT_TRUE(back.Start({"--port", std::to_string(port), "--account", "dj:pw:3", "--account",
                            "locked:pw:deny:Account locked", "--cert", ServerPem()}));
    ASSERT_TRUE(Studio_ConnectQuietly(kHost, "dj", port, "pw", STUDIO_MODE_SSL));
    EXPECT_EQ(Studio_LastConnectOutcome(), STUDIO_OUTCOME_LOGGED_IN);
    EXPECT_TRUE(Studio_IsSSL());
    EXPECT_EQ(TakeSink(),
              (std::vector<std::string>{"Attempting to enable SSL...\n", "SSL Enabled!\n", "Logged in successfully!\n"}));
    Studio_Disconnect();
    // The first connection the bot saw was the one that logged in.
    EXPECT_TRUE(AnyStartsWith(ClientLines(back, 1), "login client=1 result=ok"));
    // A refused login is no refused port: it is told as always.
    EXPECT_FALSE(Studio_ConnectQuietly(kHost, "locked", port, "pw", STUDIO_MODE_PLAIN));
    EXPECT_EQ(Studio_LastConnectOutcome(), STUDIO_OUTCOME_REFUSED);
    EXPECT_EQ(TakeSink(), std::vector<std::string>{"Error logging in to Stagehand! Account locked\n"});
}

TEST_F(SessionTest, PortZeroMeans10001)
{
    InitSession();
    SimProcess sim;
    if (!sim.Start({"--port", "10001", "--account", "dj:pw:3"}))
        GTEST_SKIP() << "port 10001 is in use here";
    EXPECT_TRUE(Studio_Connect(kHost, "dj", 0, "pw", STUDIO_MODE_PLAIN));
    Studio_Disconnect();
    EXPECT_TRUE(AnyStartsWith(ClientLines(sim, 1), "login client=1 result=ok"));
}

// The default sink writes to standard output; a null sink drops messages.
TEST_F(SessionTest, DefaultSinkWritesToStandardOutput)
{
    Studio_Init();
    std::string path = dir_ + "/stdout.txt";
    fflush(stdout);
    int saved = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 1);
    Studio_SendPacket(PacketHeader{PKT_POLL, 0}, nullptr);
    Studio_SetLogSink(nullptr);
    Studio_SendPacket(PacketHeader{PKT_DIE, 0}, nullptr);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    EXPECT_EQ(ReadFile(path), "We are not connected to Stagehand!\n");
}

// The GUI thread sends while the network thread waits and reads: every
// packet must reach the bot whole and unmixed.
TEST_F(SessionTest, ConcurrentSendersKeepPacketsWhole)
{
    InitSession();
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:pw:3", "--cert", ServerPem()}));
    ASSERT_TRUE(Studio_Connect(kHost, "dj", sim.port(), "pw", STUDIO_MODE_SSL));
    const int per_thread = 400;
    std::atomic<bool> stop{false};
    std::atomic<int> received{0};
    std::thread reader([&] {
        char buf[4097];
        while (!stop) {
            int r = Studio_WaitForData(0, 50000);
            PacketHeader h{};
            if (r == 1 && Studio_RecvPacket(h, buf, 4096))
                received++;
        }
    });
    std::atomic<int> waiting{2};
    auto sender = [&](char fill) {
        std::string data(100, fill);
        // Both start at once, so their packets really do overlap.
        waiting--;
        while (waiting > 0)
            std::this_thread::yield();
        for (int i = 0; i < per_thread; i++)
            EXPECT_TRUE(Studio_SendPacket(PacketHeader{PKT_BROADCAST, (uint32_t)data.size()}, data.data()));
    };
    std::thread a(sender, 'A'), b(sender, 'B');
    a.join();
    b.join();
    // Every broadcast is answered with one 254 text.
    for (int i = 0; i < 200 && received < 2 * per_thread; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    reader.join();
    EXPECT_EQ(received, 2 * per_thread);
    Studio_Disconnect();
    std::vector<std::string> lines = ClientLines(sim, 1);
    int as = 0, bs = 0;
    for (const std::string& l : lines) {
        if (l == "rx client=1 cmd=34 len=100 data=" + Hex(std::string(100, 'A')))
            as++;
        else if (l == "rx client=1 cmd=34 len=100 data=" + Hex(std::string(100, 'B')))
            bs++;
        else {
            EXPECT_FALSE(StartsWith(l, "rx-error")) << l;
        }
    }
    EXPECT_EQ(as, per_thread);
    EXPECT_EQ(bs, per_thread);
}

}  // namespace
