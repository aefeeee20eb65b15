// The bot simulator itself: its options, its safety rules, what it sends,
// how it copes with bad clients, and how it stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "GenLib.h"
#include "libstudio.h"
#include "sockets3.h"
#include "studio_harness.h"

using namespace studiotest;

namespace {

// Tests for the stagehand-sim bot simulator, each run as a child process through SimProcess and
// checked by its exit code, its stderr text and the log lines it prints. The SimTest fixture
// starts the Studio client library in a scratch folder and captures its log sink, so a test can
// log in with Studio_Connect in plain mode and then exchange packets. RawClient opens its own
// socket to send bytes the library would never produce, such as truncated headers, oversized
// lengths and malformed logins. Most checks search the log for a prefix, often only from a line
// index taken earlier, so output from before that point cannot satisfy them.
const char kHost[] = "127.0.0.1";

class SimTest : public InScratchFolderTest {
protected:
    void SetUp() override
    {
        InScratchFolderTest::SetUp();
        // If the base fixture already failed fatally, the library is not started, and TearDown
        // still calls Studio_Shutdown.
        if (HasFatalFailure())
            return;
        // No client.pem here: the session runs plain.
        Studio_Init();
        Studio_SetLogSink(CaptureSink);
        // Empties the sink so that each test's TakeSink sees only the messages its own calls
        // produce.
        TakeSink();
    }
    void TearDown() override
    {
        // Shuts the library down before the base fixture's own TearDown, which is the reverse of
        // the order SetUp uses.
        Studio_Shutdown();
        InScratchFolderTest::TearDown();
    }

    // Reads the next packet within 5 s.
    static bool Next(PacketHeader& h, std::string& data)
    {
        // Holds one byte more than the 4096 that may be received, so the zeroed buffer still ends
        // in a NUL after a full read.
        char buf[4097] = {};
        if (Studio_WaitForData(5, 0) != 1 || !Studio_RecvPacket(h, buf, 4096))
            return false;
        // Keeps exactly h.length bytes, so embedded NULs and the trailing NUL of a text stay in
        // data.
        data.assign(buf, h.length);
        return true;
    }
};

TEST_F(SimTest, HelpExplainsUsage)
{
    SimProcess sim;
    EXPECT_EQ(sim.RunToExit({"--help"}, 10000), 0);
    std::string all;
    for (const std::string& l : sim.Lines())
        all += l + "\n";
    EXPECT_NE(all.find("Usage: stagehand-sim"), std::string::npos);
    EXPECT_NE(all.find("--allow-non-loopback"), std::string::npos);
    EXPECT_NE(all.find("login-reply"), std::string::npos);
}

TEST_F(SimTest, ListensOnlyOnLoopbackWithoutTheExplicitFlag)
{
    for (const char* address : {"0.0.0.0", "::", "192.0.2.1", "example.invalid"}) {
        SimProcess sim;
        // Exit code 2 is how the simulator rejects an option, and no "listening" line may come
        // before it, so the rejection happens before any socket is bound.
        EXPECT_EQ(sim.RunToExit({"--listen", address, "--port", "0"}, 10000), 2) << address;
        EXPECT_NE(sim.ErrorText().find("not a loopback address"), std::string::npos) << sim.ErrorText();
        for (const std::string& l : sim.Lines())
            EXPECT_FALSE(StartsWith(l, "listening")) << l;
    }
    for (const char* address : {"127.0.0.1", "127.0.0.2", "localhost", "::1"}) {
        SimProcess sim;
        EXPECT_TRUE(sim.Start({"--listen", address})) << address << ": " << sim.ErrorText();
    }
}

TEST_F(SimTest, RejectsBadOptions)
{
    const std::vector<std::vector<std::string>> bad = {
        {"--account", "nouser"},
        {"--account", "dj:pw:256"},
        {"--account", "dj:pw:1:notanumber"},
        {"--account", ":pw:1"},
        {"--port", "70000"},
        {"--duration", "-1"},
        {"--accounts", "/nonexistent/accounts.txt"},
        {"--frobnicate"},
    };
    for (const auto& args : bad) {
        SimProcess sim;
        std::vector<std::string> all = args;
        // Adds --port 0 to every bad set, so the exit code 2 and the non-empty error text are
        // expected from the listed option alone.
        all.insert(all.end(), {"--port", "0"});
        EXPECT_EQ(sim.RunToExit(all, 10000), 2) << ::testing::PrintToString(args);
        EXPECT_FALSE(sim.ErrorText().empty());
    }
}

TEST_F(SimTest, StopsWhenInputEndsOrTimeRunsOut)
{
    {
        SimProcess sim;
        ASSERT_TRUE(sim.Start({}));
        // Closing standard input is the only stop trigger in this block, so the last line must
        // name input as the reason.
        sim.CloseInput();
        EXPECT_EQ(sim.WaitExit(5000), 0);
        EXPECT_EQ(sim.Lines().back(), "stopped reason=input");
    }
    {
        SimProcess sim;
        ASSERT_TRUE(sim.Start({"--duration", "0.5"}));
        EXPECT_EQ(sim.WaitExit(5000), 0);  // input still open
        EXPECT_EQ(sim.Lines().back(), "stopped reason=duration");
    }
    {
        SimProcess sim;
        // With --keep-running, the end of input is ignored, and only the 1 s duration ends the
        // run.
        ASSERT_TRUE(sim.Start({"--keep-running", "--duration", "1"}));
        sim.CloseInput();
        // Nothing starting with "stopped" may appear within 200 ms of closing input; the later
        // exit must give duration as the reason.
        EXPECT_FALSE(sim.WaitForPrefix("stopped", 200));  // the input end alone does not stop it
        EXPECT_EQ(sim.WaitExit(5000), 0);
        EXPECT_EQ(sim.Lines().back(), "stopped reason=duration");
    }
}

TEST_F(SimTest, WritesTheLogToAFile)
{
    SimProcess sim;
    EXPECT_EQ(sim.RunToExit({"--log", "sim.log", "--port", "0", "--keep-running", "--duration", "0.3"}, 10000), 0);
    std::string log = ReadFile("sim.log");
    EXPECT_TRUE(StartsWith(log, "listening addr=127.0.0.1 port=")) << log;
    EXPECT_NE(log.find("\nstopped reason=duration\n"), std::string::npos) << log;
    // All log output goes to the file, so the process prints no lines of its own.
    EXPECT_TRUE(sim.Lines().empty());
}

TEST_F(SimTest, AccountsFileKeepsPasswordsOffTheCommandLine)
{
    // Holds a comment line, a blank line, a CRLF line ending and a "deny" entry; the test expects
    // mira's last field, 0x21, to come back as the user flags.
    ASSERT_TRUE(WriteFile("accounts.txt", "# practice accounts\n\nmira:night-shift:0:0x21\r\nold:pw:deny\n"));
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--accounts", "accounts.txt"}));
    EXPECT_TRUE(Studio_Connect(kHost, "mira", sim.port(), "night-shift", STUDIO_MODE_PLAIN));
    uint32_t flags = 0;
    EXPECT_TRUE(Studio_GetUserFlags(&flags));
    EXPECT_EQ(flags, 0x21u);
    // The "deny" entry refuses the login even though the password matches.
    EXPECT_FALSE(Studio_Connect(kHost, "old", sim.port(), "pw", STUDIO_MODE_PLAIN));
    // The library's sink records one success message and then one failure message, in the order of
    // the two connects.
    EXPECT_EQ(TakeSink(), (std::vector<std::string>{"Logged in successfully!\n", "Error logging in to Stagehand! \n"}));
}

TEST_F(SimTest, AnswersCommandsLikeABot)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:pw:3"}));
    ASSERT_TRUE(Studio_Connect(kHost, "dj", sim.port(), "pw", STUDIO_MODE_PLAIN));
    const struct {
        uint32_t code;
        std::string text;  // sent with its NUL when not empty
        uint32_t reply;
        std::string reply_text;
    } cases[] = {
        {PKT_DJ_LOGIN, "", PKT_DJ_LOGIN, ""},
        {PKT_DJ_LOGOUT, "", PKT_DJ_LOGOUT, ""},
        {PKT_REQUEST_SONG, "Slow Orbit", PKT_MESSAGE_254, "Request queued: Slow Orbit"},
        {PKT_SHOW_REQ_TEXT, "cass", PKT_MESSAGE_254, "Request text shown: cass"},
        {PKT_BROADCAST, "hello all", PKT_MESSAGE_254, "Broadcast sent: hello all"},
        {PKT_ADJ_NEXT, "", PKT_MESSAGE_254, "AutoDJ skipped to the next song"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Texts go out with their terminating NUL, for example "Slow Orbit" as 11 bytes; empty
        // texts are sent with length 0.
        std::string data = c.text.empty() ? "" : c.text + '\0';
        ASSERT_TRUE(Studio_SendPacket(PacketHeader{c.code, (uint32_t)data.size()}, data.data()));
        PacketHeader h{};
        std::string got;
        ASSERT_TRUE(Next(h, got));
        EXPECT_EQ(h.command, c.reply);
        // A non-empty reply is expected with its NUL too, so "Request queued: Slow Orbit" must
        // arrive as 27 bytes.
        EXPECT_EQ(got, c.reply_text.empty() ? "" : c.reply_text + '\0');
    }
    // Polls and unknown codes get no answer.
    ASSERT_TRUE(Studio_SendPacket(PacketHeader{PKT_POLL, 0}, nullptr));
    ASSERT_TRUE(Studio_SendPacket(PacketHeader{99, 2}, "zz"));
    // The rx line for code 99 (data "zz", shown as hex 7a7a) shows the simulator got past the poll
    // sent before it, so the silent wait that follows covers both packets.
    EXPECT_TRUE(sim.WaitForPrefix("rx client=1 cmd=99 len=2 data=7a7a", 5000));
    // Waits 0.3 s and expects a result of 0, meaning neither the poll nor the unknown code got an
    // answer.
    EXPECT_EQ(Studio_WaitForData(0, 300000), 0);
}

TEST_F(SimTest, SendsStatusRequestsAndMessagesAsScripted)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:pw:3"}));
    ASSERT_TRUE(Studio_Connect(kHost, "dj", sim.port(), "pw", STUDIO_MODE_PLAIN));
    // The three numbers become the signed integers at offsets 128, 132 and 136 of the status
    // block, and the rest of the line becomes its title.
    ASSERT_TRUE(sim.Command("status 7 12 -1 Copperline - Fifteen Miles"));
    // The " | " between the two parts arrives as a single 0xFE byte, as the check of the incoming
    // request below shows.
    ASSERT_TRUE(sim.Command("request Night Owls | Requested by cass"));
    ASSERT_TRUE(sim.Command("message255 see you"));
    ASSERT_TRUE(sim.Command("dj-logout"));

    PacketHeader h{};
    std::string data;
    ASSERT_TRUE(Next(h, data));
    EXPECT_EQ(h.command, PKT_STREAM_STATUS);
    ASSERT_EQ(data.size(), STREAM_STATUS_SIZE);
    EXPECT_STREQ(data.c_str(), "Copperline - Fifteen Miles");
    const unsigned char* b = (const unsigned char*)data.data();
    // The fields are cast to int32_t so that the third one, scripted as -1, reads back as -1 and
    // not as a large unsigned value.
    EXPECT_EQ((int32_t)StudioGetU32(b + 128), 7);
    EXPECT_EQ((int32_t)StudioGetU32(b + 132), 12);
    EXPECT_EQ((int32_t)StudioGetU32(b + 136), -1);

    ASSERT_TRUE(Next(h, data));
    EXPECT_EQ(h.command, PKT_INCOMING_REQUEST);
    EXPECT_EQ(data, std::string("Night Owls\xFERequested by cass") + '\0');
    ASSERT_TRUE(Next(h, data));
    EXPECT_EQ(h.command, PKT_MESSAGE_255);
    EXPECT_EQ(data, std::string("see you") + '\0');
    ASSERT_TRUE(Next(h, data));
    EXPECT_EQ(h.command, PKT_DJ_LOGOUT);
    EXPECT_EQ(h.length, 0u);
}

TEST_F(SimTest, SendsStatusAndRequestsByItself)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:pw:3", "--status-every", "0.2", "--requests-every", "0.3"}));
    ASSERT_TRUE(Studio_Connect(kHost, "dj", sim.port(), "pw", STUDIO_MODE_PLAIN));
    std::vector<std::string> titles;
    int requests = 0;
    // Reads at most 40 packets; it stops sooner once three statuses and two requests have arrived.
    for (int i = 0; i < 40 && (titles.size() < 3 || requests < 2); i++) {
        PacketHeader h{};
        std::string data;
        ASSERT_TRUE(Next(h, data));
        if (h.command == PKT_STREAM_STATUS) {
            ASSERT_EQ(data.size(), STREAM_STATUS_SIZE);
            titles.push_back(data.c_str());
            const unsigned char* b = (const unsigned char*)data.data();
            int32_t cur = (int32_t)StudioGetU32(b + 128), peak = (int32_t)StudioGetU32(b + 132),
                    max = (int32_t)StudioGetU32(b + 136);
            EXPECT_LE(0, cur);
            EXPECT_LE(cur, peak);
            // Each automatic status must satisfy 0 <= current <= peak <= max.
            EXPECT_LE(peak, max);
        } else if (h.command == PKT_INCOMING_REQUEST) {
            // Two lines per request, as the client's request list expects.
            std::string text = data.c_str();
            EXPECT_EQ(std::count(text.begin(), text.end(), '\xFE'), 1) << text;
            requests++;
        }
    }
    ASSERT_GE(titles.size(), 3u);
    // Two consecutive automatic statuses must carry different titles.
    EXPECT_NE(titles[1], titles[2]);
    EXPECT_GE(requests, 2);
}

// A stretch of a show: every planned packet reaches a logged-in client, with
// texts that differ; the drop falls inside the stretch, which then waits
// for the reconnect (time counts only while someone listens); the packets
// are not logged one by one, the summary line is.
TEST_F(SimTest, TrafficSpreadsAStretchOfAShowAndWaitsForTheReconnect)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:pw:3"}));
    ASSERT_TRUE(Studio_Connect(kHost, "dj", sim.port(), "pw", STUDIO_MODE_PLAIN));
    // The login's answer reaches the client before the bot logs it.
    ASSERT_TRUE(sim.WaitForPrefix("tx client=1 cmd=1 ", 5000, nullptr, 0));
    size_t from = sim.LineCount();
    // The summary line expected later confirms the counts: 20 requests, 6 statuses and 1 drop.
    ASSERT_TRUE(sim.Post("traffic 20 6 1 600"));
    std::set<std::string> requests;
    int statuses = 0;
    auto readAll = [&] {
        PacketHeader h{};
        std::string data;
        // Reads until Next fails: after the drop, or after 5 s with no packet.
        while (Next(h, data)) {
            if (h.command == PKT_INCOMING_REQUEST) {
                std::string text = data.c_str();
                // The set of request texts only grows when a text is new, so reaching 20 entries
                // means all 20 request texts differ.
                EXPECT_EQ(std::count(text.begin(), text.end(), '\xFE'), 1) << text;
                requests.insert(text);
            } else if (h.command == PKT_STREAM_STATUS) {
                EXPECT_EQ(data.size(), STREAM_STATUS_SIZE);
                statuses++;
            }
        }
    };
    readAll();  // until the drop
    ASSERT_TRUE(sim.WaitForPrefix("closed client=1 reason=drop", 5000, nullptr, from));
    // The drop arrives before every request has been sent, so at least one request falls after it.
    EXPECT_LT(requests.size(), 20u);
    Studio_Disconnect();
    // Longer than the whole stretch: it must wait for the next login.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // After the 800 ms pause, which is longer than the stretch, no summary line may exist yet,
    // because the stretch's time does not run while no client is logged in.
    EXPECT_FALSE(sim.WaitForPrefix("traffic ", 0, nullptr, from));
    ASSERT_TRUE(Studio_Connect(kHost, "dj", sim.port(), "pw", STUDIO_MODE_PLAIN));
    std::string summary;
    ASSERT_TRUE(sim.WaitForPrefix("traffic ", 10000, &summary, from));
    EXPECT_EQ(summary, "traffic requests=20 statuses=6 drops=1");
    readAll();
    EXPECT_EQ(requests.size(), 20u);
    EXPECT_EQ(statuses, 6);
    // No packet of the stretch may be logged one by one. The reconnect's own login reply must not
    // produce a tx line either.
    for (const std::string& l : sim.LinesFrom(from))
        EXPECT_FALSE(StartsWith(l, "tx ")) << l;
    // Afterwards packets are logged again.
    ASSERT_TRUE(sim.Command("message still here"));
    // The reconnect is client 2, and its message is logged again as a tx line.
    EXPECT_TRUE(sim.WaitForPrefix("tx client=2 cmd=254 ", 5000, nullptr, from));
}

// Sends raw bytes from a plain socket of our own, as a broken client would.
class RawClient {
public:
    explicit RawClient(int port)
    {
        h_ = net_.Create(2, 1, 6, 0);
        // Stays false if Create returned no handle, because the connect is then skipped.
        connected_ = h_ && net_.ConnectWithTimeout(h_, kHost, port, 5000);
        if (connected_)
            net_.SetRecvTimeout(h_, 5000);
    }
    ~RawClient()
    {
        if (h_)
            net_.Close(h_);
    }
    bool connected() const { return connected_; }
    bool Send(const std::string& bytes) { return net_.Send(h_, bytes.data(), (int)bytes.size()) == (int)bytes.size(); }
    // One packet, header and data, as raw bytes; "" when it does not come.
    std::string ReadPacket()
    {
        // Reads the fixed 8-byte header first and decodes it to learn how many data bytes follow.
        std::string out = ReadExactly(8);
        if (out.size() != 8)
            return "";
        PacketHeader h = PacketHeader_Decode((const unsigned char*)out.data());
        // Returns the header and data bytes together, so callers can compare the result with
        // Header(...) plus the expected text.
        return out + ReadExactly(h.length);
    }
    std::string ReadExactly(size_t n)
    {
        std::string out;
        char buf[4096];
        while (out.size() < n && net_.WaitReadable(h_, 5000) > 0) {
            // Never asks for more than remains to be read, so bytes of a following packet are not
            // consumed.
            int r = net_.Recv(h_, buf, (int)std::min(sizeof(buf), n - out.size()));
            if (r <= 0)
                break;
            out.append(buf, (size_t)r);
        }
        return out;
    }
    // Bytes until the peer closes or 5 s pass.
    std::string ReadAll()
    {
        std::string out;
        char buf[4096];
        // Ends when the peer closes (Recv returns 0 or less) or when nothing arrives for 5 s,
        // whichever comes first.
        while (net_.WaitReadable(h_, 5000) > 0) {
            int n = net_.Recv(h_, buf, sizeof(buf));
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
        }
        return out;
    }

private:
    Vireo_Sockets3 net_;
    VIREO_SOCKET* h_ = nullptr;
    bool connected_ = false;
};

std::string Header(uint32_t command, uint32_t length)
{
    unsigned char h[8];
    // Produces the 8 raw header bytes, which tests append data to or cut short.
    PacketHeader_Encode(PacketHeader{command, length}, h);
    return std::string((const char*)h, 8);
}

TEST_F(SimTest, SurvivesBrokenClients)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:pw:3"}));
    {
        RawClient raw(sim.port());
        ASSERT_TRUE(raw.connected());
        // Declares 5000 data bytes but sends only 100; the simulator must reject the length
        // without waiting for the rest.
        ASSERT_TRUE(raw.Send(Header(20, 5000) + std::string(100, 'x')));
        EXPECT_EQ(raw.ReadAll(), "");  // closed without an answer
        EXPECT_TRUE(sim.WaitForPrefix("rx-error client=1 reason=too-long cmd=20 len=5000", 5000));
    }
    {
        // A login text that cannot be split may hold the password anywhere,
        // so none of it is logged.
        RawClient raw(sim.port());
        ASSERT_TRUE(raw.connected());
        // Holds no 0xFE separator, so the login cannot be split into fields.
        std::string text = "dj-and-hunter2-without-separators";
        ASSERT_TRUE(raw.Send(Header(0, (uint32_t)text.size()) + text));
        ASSERT_TRUE(sim.WaitForPrefix("rx client=2 cmd=0 len=33 login=malformed", 5000));
        // The reply is 16 bytes: the 15 characters of "Malformed login" and a NUL.
        EXPECT_EQ(raw.ReadPacket(), Header(PKT_LOGIN_ERROR, 16) + std::string("Malformed login") + '\0');
    }
    {
        RawClient raw(sim.port());
        ASSERT_TRUE(raw.connected());
        // Sends 5 of the 8 header bytes; the destructor then closes the socket, and the simulator
        // logs a truncated header for client 3.
        ASSERT_TRUE(raw.Send(Header(17, 0).substr(0, 5)));
    }
    EXPECT_TRUE(sim.WaitForPrefix("closed client=3 reason=truncated-header", 5000));
    // The simulator still serves.
    EXPECT_TRUE(Studio_Connect(kHost, "dj", sim.port(), "pw", STUDIO_MODE_PLAIN));
    for (const std::string& l : sim.Lines())
        EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
}

// Index of the first log line starting with prefix, or the line count.
size_t FirstLine(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (size_t i = 0; i < lines.size(); i++)
        if (StartsWith(lines[i], prefix))
            return i;
    // Returning the line count when nothing matches makes a missing line compare as later than any
    // line that was found.
    return lines.size();
}

// A certificate file whose private key other users can read gets a warning
// naming the file; a private one gets none. The simulator starts either way.
TEST_F(SimTest, AKeyFileOthersCanReadIsWarnedAbout)
{
    ASSERT_TRUE(MakeCertificate(dir_, "bot"));
    const std::string pem = dir_ + "/bot.pem";
    for (int mode : {0644, 0600}) {
        SCOPED_TRACE(mode);
        // 0644 lets other users read the key and 0600 does not; the first mode must trigger the
        // warning and the second must not.
        ASSERT_EQ(chmod(pem.c_str(), mode), 0);
        SimProcess bot;
        ASSERT_TRUE(bot.Start({"--account", "dj:pw:3", "--cert", pem}));
        // Stopping before ErrorText is read ensures the whole of stderr has been collected.
        bot.Stop();
        const std::string err = bot.ErrorText();
        const std::string warning = "stagehand-sim: warning: " + pem + " holds a private key that other users can read";
        if (mode == 0644)
            EXPECT_NE(err.find(warning + " (mode 644); make it private with: chmod 600 " + pem), std::string::npos)
                << err;
        else
            EXPECT_EQ(err.find("warning"), std::string::npos) << err;
    }
}

TEST_F(SimTest, AClientStalledMidPacketOrMidHandshakeHoldsUpNoOne)
{
    ASSERT_TRUE(MakeCertificate(dir_, "bot"));
    const struct {
        const char* name;
        std::string bytes;         // what the stalled client sends before going quiet
        std::string stalled_end;   // the log line that ends it, once its time is up
    } cases[] = {
        {"half a packet", Header(PKT_REQUEST_SONG, 40) + "abc", "rx-error client=1 reason=truncated-data"},
        {"half a header", Header(PKT_REQUEST_SONG, 40).substr(0, 3), "closed client=1 reason=truncated-header"},
        {"upgrade agreed, no handshake", Header(PKT_START_SSL, 0), "ssl client=1 result=failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess bot;
        ASSERT_TRUE(bot.Start({"--account", "dj:pw:3", "--cert", dir_ + "/bot.pem"}));
        RawClient stalled(bot.port());
        ASSERT_TRUE(stalled.connected());
        ASSERT_TRUE(bot.WaitForPrefix("connected client=1", 5000));
        ASSERT_TRUE(stalled.Send(c.bytes));
        // Gives the simulator 200 ms to begin reading the stalled bytes before the second client
        // connects.
        usleep(200000);  // let the simulator start on the stalled bytes
        // Another DJ logs in and gets an answer while the first one is quiet.
        ASSERT_TRUE(Studio_Connect(kHost, "dj", bot.port(), "pw", STUDIO_MODE_PLAIN));
        // Sends 4 bytes, "abc" and the literal's NUL; the reply quotes "abc".
        ASSERT_TRUE(Studio_SendPacket(PacketHeader{PKT_REQUEST_SONG, 4}, "abc"));
        PacketHeader h{};
        std::string data;
        ASSERT_TRUE(Next(h, data));
        EXPECT_EQ(h.command, PKT_MESSAGE_254);
        EXPECT_EQ(data.c_str(), std::string("Request queued: abc"));
        Studio_Disconnect();
        // The stalled client is dropped only when its own time is up, after
        // the other was served.
        ASSERT_TRUE(bot.WaitForPrefix(c.stalled_end, 10000));
        std::vector<std::string> lines = bot.Lines();
        // The stalled client's end-of-connection line must come after the reply sent to client 2.
        // If the reply line is missing, FirstLine returns the line count and the check fails.
        EXPECT_LT(FirstLine(lines, "tx client=2 cmd=254"), FirstLine(lines, c.stalled_end))
            << ::testing::PrintToString(lines);
    }
}

TEST_F(SimTest, LoginLogNeverShowsThePassword)
{
    // The tail is 0xFE, 0x17, 0xFE: 3 bytes that follow the password. A well-formed login is
    // therefore user, separator, password, tail, name.
    const std::string sep = "\xFE", tail = "\xFE\x17\xFE";
    const struct {
        std::string text, password, expected_log;  // expected_log: the line after "rx client=N "
    } cases[] = {
        {"dj" + sep + "hunter2" + tail + "cli", "hunter2", "cmd=0 len=16 user=646a password=masked mark=17 name=636c69"},
        {"" + sep + "hunter3" + tail, "hunter3", "cmd=0 len=11 user= password=masked mark=17 name="},
        // A stray separator in the user name must not push password bytes
        // into a logged field.
        {"a" + sep + "b" + sep + "hunter4" + tail + "cli", "hunter4",
         "cmd=0 len=17 user=61 password=masked mark=17 name=636c69"},
        {"dj" + sep + "hun" + tail + "ter5" + tail + "cli", "hun" + tail + "ter5",
         "cmd=0 len=19 user=646a password=masked mark=17 name=636c69"},
        {"dj-hunter6", "hunter6", "cmd=0 len=10 login=malformed"},
        {"dj" + sep + "hunter7" + sep + "\x18" + sep + "cli", "hunter7", "cmd=0 len=16 login=malformed"},
        {"dj" + tail + "cli", "", "cmd=0 len=8 login=malformed"},
    };
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:hunter2:3"}));
    int client = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected_log);
        RawClient raw(sim.port());
        ASSERT_TRUE(raw.connected());
        ++client;
        ASSERT_TRUE(raw.Send(Header(PKT_LOGIN, (uint32_t)c.text.size()) + c.text));
        std::string prefix = "rx client=" + std::to_string(client) + " cmd=0 ";
        std::string line;
        ASSERT_TRUE(sim.WaitForPrefix(prefix, 5000, &line));
        EXPECT_EQ(line, "rx client=" + std::to_string(client) + " " + c.expected_log);
        std::string reply = raw.ReadPacket();
        ASSERT_GE(reply.size(), 8u);
        // Only the first case carries the account's password, so only client 1 expects a logged-in
        // reply. The check reads the first byte of the raw header.
        EXPECT_EQ(reply[0], client == 1 ? PKT_LOGGED_IN : PKT_LOGIN_ERROR);
    }
    sim.Stop();
    for (const auto& c : cases) {
        if (c.password.empty())
            continue;
        for (const std::string& l : sim.Lines()) {
            EXPECT_EQ(l.find(c.password), std::string::npos) << l;
            // Checks the hex form of each password as well, since the log shows other login fields
            // as hex.
            EXPECT_EQ(l.find(Hex(c.password)), std::string::npos) << l;
        }
    }
}

TEST_F(SimTest, StopReadingHoldsPacketsUntilResumed)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:pw:3"}));
    ASSERT_TRUE(Studio_Connect(kHost, "dj", sim.port(), "pw", STUDIO_MODE_PLAIN));
    ASSERT_TRUE(sim.Command("stop-reading"));
    ASSERT_TRUE(Studio_SendPacket(PacketHeader{PKT_COUNT_ME_IN, 0}, nullptr));
    // With reading stopped, the packet must not be logged within 500 ms; after resume-reading, it
    // is logged with length 0.
    EXPECT_FALSE(sim.WaitForPrefix("rx client=1 cmd=48", 500));
    ASSERT_TRUE(sim.Command("resume-reading"));
    EXPECT_TRUE(sim.WaitForPrefix("rx client=1 cmd=48 len=0", 5000));
}

TEST_F(SimTest, RunsAScenarioFile)
{
    // wait-login blocks the script until a client logs in, and wait-rx 17 blocks it until code 17
    // arrives. The scripted dj-login reply follows the bot's automatic answer to that code.
    ASSERT_TRUE(WriteFile("scenario.txt",
                          "# greet the first DJ, then end\n"
                          "wait-login 10000\n"
                          "message welcome to the practice bot\n"
                          "wait-rx 17 10000\n"
                          "dj-login\n"
                          "sleep 200\n"));
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:pw:3", "--scenario", "scenario.txt"}));
    ASSERT_TRUE(Studio_Connect(kHost, "dj", sim.port(), "pw", STUDIO_MODE_PLAIN));
    PacketHeader h{};
    std::string data;
    ASSERT_TRUE(Next(h, data));
    EXPECT_EQ(h.command, PKT_MESSAGE_254);
    EXPECT_EQ(data, std::string("welcome to the practice bot") + '\0');
    ASSERT_TRUE(Studio_SendPacket(PacketHeader{PKT_DJ_LOGIN, 0}, nullptr));
    // The bot's own answer to 17, then the scripted one.
    ASSERT_TRUE(Next(h, data));
    EXPECT_EQ(h.command, PKT_DJ_LOGIN);
    ASSERT_TRUE(Next(h, data));
    EXPECT_EQ(h.command, PKT_DJ_LOGIN);
    // The scenario's end stops the simulator although standard input is open.
    EXPECT_EQ(sim.WaitExit(5000), 0);
    // Reaching the end of the scenario counts as end of input, so the reason is input even though
    // standard input is still open.
    EXPECT_EQ(sim.Lines().back(), "stopped reason=input");
}

// Commands that run in the same round as a drop must not report sends to the
// connections it closed.
TEST_F(SimTest, DroppedClientsAreSentNothingMore)
{
    ASSERT_TRUE(WriteFile("scenario.txt",
                          "wait-login 10000\n"
                          "drop\n"
                          "send 254 6869\n"
                          "send-fill 254 3\n"
                          "send-length 254 9 6869\n"
                          "message bye\n"));
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:pw:3", "--scenario", "scenario.txt"}));
    ASSERT_TRUE(Studio_Connect(kHost, "dj", sim.port(), "pw", STUDIO_MODE_PLAIN));
    EXPECT_EQ(sim.WaitExit(5000), 0);
    std::vector<std::string> lines = sim.Lines();
    size_t i = 0;
    while (i < lines.size() && lines[i] != "closed client=1 reason=drop")
        i++;
    // Counts only from the drop's "closed" line onward; no tx line may appear after it.
    ASSERT_LT(i, lines.size());
    int commands_done = 0;
    for (; i < lines.size(); i++) {
        EXPECT_FALSE(StartsWith(lines[i], "tx")) << lines[i];
        if (StartsWith(lines[i], "cmd line=") && lines[i].find(" ok ") != std::string::npos)
            commands_done++;
    }
    // Five commands must report ok: drop, send, send-fill, send-length and message. Each of them
    // runs without sending anything to the closed connection.
    EXPECT_EQ(commands_done, 5);  // the drop and the four after it
}

}  // namespace
