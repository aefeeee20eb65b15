// Deckhand's main dialog against the real bot simulator on loopback: the
// connect button and status display, what the network thread shows from
// each packet, the poll timing, the shutdown and the debug channel. What
// went over the wire is read from the simulator's packet log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "extra_options.h"
#include "gui_deckhand_util.h"
#include "platform/access.h"
#include "request_list.h"

using namespace dhtest;
using studiotest::StartsWith;

namespace {

bool g_haveApp = false;
std::string g_folder;  // the process's working folder, with client.pem

std::string ServerPem()
{
    return g_folder + "/server.pem";
}

std::atomic<int64_t> g_now{1000000};
int64_t FakeClock()
{
    return g_now.load();
}

int CountLines(studiotest::SimProcess& sim, const std::string& prefix)
{
    int n = 0;
    for (const std::string& l : sim.Lines())
        n += StartsWith(l, prefix);
    return n;
}

void PressWithoutServing(wxWindow* w, const char* name)
{
    gtk_button_clicked(GTK_BUTTON(Ctrl<wxWindow>(w, name)->GetHandle()));
}

class MainDialogTest : public DeckhandTest {
protected:
    void SetUp() override
    {
        if (!g_haveApp)
            GTEST_SKIP() << "no display";
        DeckhandTest::SetUp();
    }

    // Starts the simulator with one account and the program with that
    // account in slot 0, then connects.
    void StartConnected(studiotest::SimProcess& sim, int mode = STUDIO_MODE_PLAIN)
    {
        ASSERT_TRUE(sim.Start({"--account", "mira:practice-pw:3"}));
        SetEntry(0, "Practice", "127.0.0.1", sim.port(), mode, "mira", "practice-pw");
        gClientSettings.beep_on_request = 1;
        SaveRecord();
        Start();
        Connect(0);
    }
};

TEST_F(MainDialogTest, StartsDisconnectedWithItsTitleAndDefaults)
{
    Start();
    EXPECT_EQ(dlg_->GetTitle(), "Stagehand Client 3.0/Win32");
    EXPECT_TRUE(dlg_->GetWindowStyleFlag() & wxMINIMIZE_BOX);
    EXPECT_FALSE(dlg_->GetWindowStyleFlag() & wxSTAY_ON_TOP);
    EXPECT_EQ(ShownStatus(dlg_), STATUS_DISCONNECTED);
    EXPECT_EQ(Label(dlg_, "IDC_LOGIN"), "Disconnected");
    EXPECT_TRUE(Ctrl<wxWindow>(dlg_, "IDC_LOGIN")->IsEnabled());
    EXPECT_EQ(Label(dlg_, "IDC_RESPONSE"), "Response from Server");
    EXPECT_EQ(Ctrl<wxWindow>(dlg_, "IDC_DJ_LOGIN")->GetBackgroundColour(), wxColour(0, 128, 0));
    // Red, dark enough for its white text to be read (pure red gives 4:1).
    wxColour logout = Ctrl<wxWindow>(dlg_, "IDC_DJ_LOG_OUT")->GetBackgroundColour();
    EXPECT_EQ(logout.Green(), 0);
    EXPECT_EQ(logout.Blue(), 0);
    EXPECT_GE(logout.Red(), 200);
    EXPECT_GE(ContrastRatio(0xFFFFFF, (unsigned)logout.Red() << 16), 4.5);
    // No settings file: an empty table with the request sound on.
    EXPECT_EQ(gClientSettings.beep_on_request, 1);
    EXPECT_EQ(gClientSettings.stay_on_top, 0);
    EXPECT_EQ(gClientSettings.connections[0].name[0], 0);
}

TEST_F(MainDialogTest, StayOnTopFromTheSettings)
{
    gClientSettings.stay_on_top = 1;
    SaveRecord();
    Start();
    EXPECT_TRUE(dlg_->GetWindowStyleFlag() & wxSTAY_ON_TOP);
}

TEST_F(MainDialogTest, ConnectShowsTheLinkAndTheButtonFollowsTheStates)
{
    std::string pem = ServerPem();
    struct Case {
        int mode;
        bool simOffersSsl;
        int picture;
    } cases[] = {
        {STUDIO_MODE_PLAIN, true, STATUS_CONNECTED},
        {STUDIO_MODE_AUTO, true, STATUS_SECURE},
        {STUDIO_MODE_SSL, true, STATUS_SECURE},
        {STUDIO_MODE_AUTO, false, STATUS_CONNECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::vector<std::string> args = {"--account", "mira:practice-pw:3"};
        if (c.simOffersSsl)
            args.insert(args.end(), {"--cert", pem});
        studiotest::SimProcess sim;
        ASSERT_TRUE(sim.Start(args));
        SetEntry(0, "Practice", "127.0.0.1", sim.port(), c.mode, "mira", "practice-pw");
        SaveRecord();
        Start();
        // Connect requested: the button waits, disabled. (Read before any
        // event is served, so a quick connect cannot enable it first.)
        PressWithoutServing(dlg_, "IDC_LOGIN");
        EXPECT_FALSE(Ctrl<wxWindow>(dlg_, "IDC_LOGIN")->IsEnabled());
        // The label, the picture and the button come as separate changes:
        // wait for the last of them.
        ASSERT_TRUE(WaitFor([&] {
            return Label(dlg_, "IDC_LOGIN") == "Connected" && Ctrl<wxWindow>(dlg_, "IDC_LOGIN")->IsEnabled() &&
                   ShownStatus(dlg_) == c.picture;
        })) << Label(dlg_, "IDC_RESPONSE") << " picture " << ShownStatus(dlg_);
        ASSERT_TRUE(sim.WaitForPrefix("login client=1 result=ok", 5000));
        std::string login;
        ASSERT_TRUE(sim.WaitForPrefix("rx client=1 cmd=0 ", 5000, &login));
        EXPECT_NE(login.find("name=" + studiotest::Hex("Lumacast DJ Client 3.0.4 (libstudio/1.03)")),
                  std::string::npos);
        // Disconnect: the button is disabled until the display shows it.
        PressWithoutServing(dlg_, "IDC_LOGIN");
        EXPECT_FALSE(Ctrl<wxWindow>(dlg_, "IDC_LOGIN")->IsEnabled());
        EXPECT_EQ(Label(dlg_, "IDC_LOGIN"), "Connected");
        ASSERT_TRUE(WaitFor([&] {
            return Label(dlg_, "IDC_LOGIN") == "Disconnected" && Ctrl<wxWindow>(dlg_, "IDC_LOGIN")->IsEnabled() &&
                   ShownStatus(dlg_) == STATUS_DISCONNECTED;
        })) << Label(dlg_, "IDC_LOGIN") << " picture " << ShownStatus(dlg_);
        EXPECT_TRUE(sim.WaitForPrefix("closed client=1", 5000));
        Stop();
    }
}

TEST_F(MainDialogTest, RefusedLoginShowsTheBotsReason)
{
    ASSERT_TRUE(sim_.Start({"--account", "mira:practice-pw:deny:Your slot starts at eight"}));
    SetEntry(0, "Practice", "127.0.0.1", sim_.port(), STUDIO_MODE_PLAIN, "mira", "practice-pw");
    SaveRecord();
    Start();
    Click(dlg_, "IDC_LOGIN");
    ASSERT_TRUE(WaitFor([&] {
        return Label(dlg_, "IDC_RESPONSE").find("Your slot starts at eight") != std::string::npos &&
               Ctrl<wxWindow>(dlg_, "IDC_LOGIN")->IsEnabled();
    })) << Label(dlg_, "IDC_RESPONSE");
    EXPECT_EQ(Label(dlg_, "IDC_LOGIN"), "Disconnected");
    EXPECT_EQ(ShownStatus(dlg_), STATUS_DISCONNECTED);
    EXPECT_FALSE(Studio_IsReady());
}

TEST_F(MainDialogTest, EntryNotSetUpAsksAboutTheConnectionManager)
{
    Prompts prompts;
    // An entry with an empty password never reaches the network.
    SetEntry(0, "Practice", "127.0.0.1", 10001, 0, "mira", "");
    SaveRecord();
    Start();
    prompts.Press(wxID_NO);
    Click(dlg_, "IDC_LOGIN");
    ASSERT_TRUE(WaitFor([&] { return !prompts.seen.empty(); }));
    EXPECT_EQ(prompts.seen[0].text,
              "You have not set up your connection!\n\nWould you like to open the Connection Manager now?");
    EXPECT_EQ(prompts.seen[0].title, "Error");
    EXPECT_TRUE(prompts.seen[0].style & wxICON_ERROR);
    EXPECT_TRUE(Ctrl<wxWindow>(dlg_, "IDC_LOGIN")->IsEnabled());
    EXPECT_EQ(Label(dlg_, "IDC_LOGIN"), "Disconnected");
    EXPECT_EQ(ShownStatus(dlg_), STATUS_DISCONNECTED);

    // Yes opens the connection manager as if its button was pressed.
    prompts.Press(wxID_YES);
    prompts.Press(wxID_CANCEL);
    Click(dlg_, "IDC_LOGIN");
    ASSERT_TRUE(WaitFor([&] { return prompts.seen.size() >= 3; }));
    EXPECT_EQ(prompts.seen[2].kind, "dialog");
    EXPECT_EQ(prompts.seen[2].text, "ConnectionManager");
}

TEST_F(MainDialogTest, StatusMessagesAndDjEchoes)
{
    StartConnected(sim_);
    ASSERT_TRUE(sim_.Command("status 5 9 20 Night Shift - Track \xC3\xA9t\xC3\xA9 & more"));
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_OTHER") == "Listeners: 5/20, Peak: 9"; }))
        << Label(dlg_, "IDC_OTHER");
    EXPECT_EQ(Label(dlg_, "IDC_TITLE"), "Night Shift - Track \xC3\xA9t\xC3\xA9 & more");

    ASSERT_TRUE(sim_.Command("dj-login"));
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_RESPONSE") == "You are now the active DJ"; }));
    ASSERT_TRUE(sim_.Command("dj-logout"));
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_RESPONSE") == "You are no longer the active DJ"; }));
    ASSERT_TRUE(sim_.Command("message255 Stream restarts in 5 minutes"));
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_RESPONSE") == "Stream restarts in 5 minutes"; }));

    // An empty 254 text leaves the line as it is; an unknown code shows
    // nothing; the next text still arrives, so neither upset the stream.
    ASSERT_TRUE(sim_.Command("send 254"));
    ASSERT_TRUE(sim_.Command("send 254 00"));
    ASSERT_TRUE(sim_.Command("send 77 616263"));
    ASSERT_TRUE(sim_.Command("message after"));
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_RESPONSE") == "after"; }));
    EXPECT_EQ(Label(dlg_, "IDC_LOGIN"), "Connected");
}

TEST_F(MainDialogTest, RequestsFillTheListAndPlayTheSound)
{
    StartConnected(sim_);
    ASSERT_TRUE(sim_.Command("request one | two"));
    ASSERT_TRUE(WaitFor([&] { return ListLines(dlg_, "IDC_REQUESTS").size() == 2; }));
    EXPECT_EQ(ListLines(dlg_, "IDC_REQUESTS"), (std::vector<std::string>{"one", "two"}));
    ASSERT_TRUE(WaitFor([&] { return sound_.Plays().size() == 1; }));
    EXPECT_EQ(sound_.Plays()[0].file, "");  // the built-in sound
    EXPECT_NE(sound_.Plays()[0].wave, nullptr);

    // The file in the working folder is preferred.
    guitest::WriteFile(kRequestSoundFile, "RIFF");
    sound_.Clear();
    ASSERT_TRUE(sim_.Command("request three | four"));
    ASSERT_TRUE(WaitFor([&] { return sound_.Plays().size() == 1; }));
    EXPECT_NE(sound_.Plays()[0].file.find(kRequestSoundFile), std::string::npos);
    unlink(kRequestSoundFile);

    // Option off: lines arrive silently.
    gClientSettings.beep_on_request = 0;
    sound_.Clear();
    ASSERT_TRUE(sim_.Command("request five | six"));
    ASSERT_TRUE(WaitFor([&] { return ListLines(dlg_, "IDC_REQUESTS").size() == 6; }));
    ASSERT_TRUE(sim_.Command("message marker"));
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_RESPONSE") == "marker"; }));
    EXPECT_TRUE(sound_.Plays().empty());
}

TEST_F(MainDialogTest, HostileTextsShowWhatTheyCanAndNeverUpsetTheWindow)
{
    StartConnected(sim_);
    // Only separators: no line, the sound once.
    ASSERT_TRUE(sim_.Command("send 18 fefefefe"));
    ASSERT_TRUE(WaitFor([&] { return sound_.Plays().size() == 1; }));
    EXPECT_TRUE(ListLines(dlg_, "IDC_REQUESTS").empty());

    // Not UTF-8: the broken bytes become replacement characters.
    ASSERT_TRUE(sim_.Command("send 254 41ff42c3"));
    ASSERT_TRUE(WaitFor([&] { return StartsWith(Label(dlg_, "IDC_RESPONSE"), "A"); }));
    EXPECT_EQ(Label(dlg_, "IDC_RESPONSE"), "A\xEF\xBF\xBD" "B\xEF\xBF\xBD");

    // A full packet of text with no NUL, and a title field with none.
    ASSERT_TRUE(sim_.Command("send-fill 254 4096 90"));
    bool zs = WaitFor([&] { return Label(dlg_, "IDC_RESPONSE") == std::string(4095, 'Z'); });
    ASSERT_TRUE(zs);
    ASSERT_TRUE(sim_.Command("send-fill 19 140 88"));
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_TITLE") == std::string(128, 'X'); }));
    // A short status packet: the missing numbers read as zero.
    ASSERT_TRUE(sim_.Command("send 19 4142"));
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_TITLE") == "AB"; }));
    EXPECT_EQ(Label(dlg_, "IDC_OTHER"), "Listeners: 0/0, Peak: 0");
    EXPECT_EQ(Label(dlg_, "IDC_LOGIN"), "Connected");
}

TEST_F(MainDialogTest, RequestFloodStaysBoundedAndTheWindowAnswers)
{
    StartConnected(sim_);
    // 1300 lines in each full packet, far faster than anyone reads them.
    std::string body;
    for (int i = 0; i < 1300; ++i)
        body += "6162fe";
    body.resize(body.size() - 2);
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(sim_.Command("send 18 " + body));
    ASSERT_TRUE(sim_.Command("message flood over"));
    bool over = WaitFor([&] { return Label(dlg_, "IDC_RESPONSE") == "flood over"; }, 60);
    ASSERT_TRUE(over);
    EXPECT_LE(ListLines(dlg_, "IDC_REQUESTS").size(), 2 * kMaxListedRequests);
    EXPECT_GE(ListLines(dlg_, "IDC_REQUESTS").size(), 1300u);
    EXPECT_EQ(Label(dlg_, "IDC_LOGIN"), "Connected");
    EXPECT_LE(MainUiQueue().Pending(), UiQueue::kMaxPendingChanges);
    // The window still takes a click.
    Click(dlg_, "IDC_CLEAR_REQ");
    EXPECT_TRUE(ListLines(dlg_, "IDC_REQUESTS").empty());
}

TEST_F(MainDialogTest, TheBotDroppingTheLinkShowsDisconnected)
{
    struct Case {
        const char* what;
        std::vector<std::string> script;
    } cases[] = {
        {"drop", {"drop"}},
        {"mid-packet", {"send-length 254 100 4142", "drop"}},
        {"half a header", {"raw 1200", "drop"}},
        {"oversized", {"send-fill 254 5000 41"}},
    };
    // Without reconnecting, as the DJ may choose (it is on by default).
    ExtraOptions noReconnect;
    noReconnect.reconnect_on_drop = false;
    ASSERT_TRUE(SaveExtraOptions(ExtraOptionsPath(), noReconnect, nullptr));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        studiotest::SimProcess sim;
        StartConnected(sim);
        for (const std::string& line : c.script)
            ASSERT_TRUE(sim.Command(line));
        ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Disconnected"; }, 5));
        EXPECT_EQ(ShownStatus(dlg_), STATUS_DISCONNECTED);
        EXPECT_TRUE(Ctrl<wxWindow>(dlg_, "IDC_LOGIN")->IsEnabled());
        Stop();
    }
}

TEST_F(MainDialogTest, PollsInTheFirstPassThenMoreThanThirtySecondsApart)
{
    g_now = 1000000;
    SetNetClock(FakeClock);
    StartConnected(sim_);
    ASSERT_TRUE(sim_.WaitForPrefix("rx client=1 cmd=2 ", 5000));
    // 30 s later: still one poll (each pass while connected takes up to a
    // second, so a few passes go by).
    g_now += 30;
    ASSERT_TRUE(sim_.Command("sleep 2500"));
    EXPECT_EQ(CountLines(sim_, "rx client=1 cmd=2 "), 1);
    g_now += 1;
    ASSERT_TRUE(WaitFor([&] { return CountLines(sim_, "rx client=1 cmd=2 ") == 2; }, 5));
    // A clock set back sends nothing until it passes the stored time again.
    g_now -= 100;
    ASSERT_TRUE(sim_.Command("sleep 2500"));
    EXPECT_EQ(CountLines(sim_, "rx client=1 cmd=2 "), 2);
}

TEST_F(MainDialogTest, PortZeroConnectsToTenThousandAndIsSavedOnExit)
{
    SetEntry(0, "Old", "127.0.0.1", 0, STUDIO_MODE_PLAIN, "mira", "practice-pw");
    SaveRecord();
    std::string out = CaptureStdout([&] {
        Start();
        Click(dlg_, "IDC_LOGIN");
        ASSERT_TRUE(WaitFor([&] { return Ctrl<wxWindow>(dlg_, "IDC_LOGIN")->IsEnabled(); }));
        Stop();
    });
    EXPECT_NE(out.find("Attempting connection to 127.0.0.1:10000, un: mira, mode: 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Saving config...\n"), std::string::npos);
    memset(&gClientSettings, 0, sizeof(gClientSettings));
    ASSERT_TRUE(LoadSettings());
    EXPECT_EQ(gClientSettings.connections[0].port, 10000);
    EXPECT_EQ(gClientSettings.current_index, 0);
}

TEST_F(MainDialogTest, ClosingDuringAConnectWaitsForItSayingSoAndShowsNothingMore)
{
    ASSERT_TRUE(sim_.Start({"--account", "mira:practice-pw:3"}));
    SetEntry(0, "Practice", "127.0.0.1", sim_.port(), STUDIO_MODE_PLAIN, "mira", "practice-pw");
    SaveRecord();
    Start();
    // The bot takes the connection but does not read the login yet.
    ASSERT_TRUE(sim_.Command("stop-reading"));
    Click(dlg_, "IDC_LOGIN");
    ASSERT_TRUE(sim_.Command("wait-connect 5000"));
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Connecting..."; }));
    wxWeakRef<wxDialog> weak(dlg_);
    dlg_->Close();
    Pump();
    // The window stays while the connect runs, disabled, and says why.
    ASSERT_TRUE(weak);
    EXPECT_EQ(Label(dlg_, "IDC_RESPONSE"), "Closing once the connect attempt ends...");
    EXPECT_FALSE(Ctrl<wxWindow>(dlg_, "IDC_LOGIN")->IsEnabled());
    EXPECT_EQ(gMainDlg, nullptr);
    EXPECT_EQ(RunningThreadCount(), 1u);
    ASSERT_TRUE(sim_.Command("resume-reading"));
    // It goes once the thread has ended; the connect's outcome is not shown.
    ASSERT_TRUE(WaitFor([&] { return !weak || RunningThreadCount() == 0; }));
    if (weak) {
        EXPECT_EQ(Label(dlg_, "IDC_RESPONSE"), "Closing once the connect attempt ends...");
    }
    EXPECT_TRUE(WaitFor([&] { return !weak; }));
    DeckhandExit();
    running_ = false;
    EXPECT_EQ(RunningThreadCount(), 0u);
    EXPECT_TRUE(sim_.WaitForPrefix("closed client=1", 5000));
    EXPECT_EQ(MainUiQueue().Pending(), 0u);
}

// A loopback datagram receiver for the debug channel.
class UdpReceiver {
public:
    UdpReceiver()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, (sockaddr*)&a, sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, (sockaddr*)&a, &len);
        port_ = ntohs(a.sin_port);
        timeval tv{0, 200 * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~UdpReceiver() { close(fd_); }
    int port() const { return port_; }
    std::vector<std::string> Drain()
    {
        std::vector<std::string> out;
        char buf[65536];
        for (int i = 0; i < 1000; ++i) {
            ssize_t n = recv(fd_, buf, sizeof(buf), 0);
            if (n < 0)
                break;
            out.emplace_back(buf, (size_t)n);
        }
        return out;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(MainDialogTest, DebugModeOnlyFromTheFirstArgumentInAnyCase)
{
    struct Case {
        std::vector<std::string> args;
        bool debug;
    } cases[] = {
        {{"--DeBuG"}, true},
        {{"--debug", "x"}, true},
        {{"x", "--debug"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
        UdpReceiver rx;
        CaptureStdout([&] {
            Start(c.args, rx.port());
            Stop();
        });
        std::vector<std::string> got = rx.Drain();
        if (c.debug) {
            ASSERT_GE(got.size(), 4u);
            EXPECT_EQ(got[0], "wxApp::Init()\n");
            EXPECT_EQ(got[1], "Loading config\n");
            // The working folder's client.pem, named with its fingerprint.
            char folder[4096];
            ASSERT_NE(realpath(g_folder.c_str(), folder), nullptr);
            EXPECT_EQ(got[2], "Client certificate: " + std::string(folder) + "/client.pem (SHA-256 " +
                                  studiotest::ToolFingerprint(g_folder + "/client.crt") + ")\n");
            EXPECT_EQ(got[3], "Main dialog loaded, opening...\n");
            EXPECT_EQ(got.back(), "Bye\n");
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
    debug_mode = false;
}

}  // namespace

int main(int argc, char** argv)
{
    return RunDeckhandTests(argc, argv, &g_haveApp, [](const std::string& folder) {
        g_folder = folder;
        return studiotest::MakeCertificate(folder, "client") && studiotest::MakeCertificate(folder, "server");
    });
}
