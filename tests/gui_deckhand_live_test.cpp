// Deckhand in a live show, through the real main dialog against the real bot
// simulator: a clicked command is on the wire at once instead of at the
// network thread's next pass, data the SSL layer already holds is not left
// waiting, and no click or dialog action leaves the window's event loop
// unanswered while the network thread is busy (connected, or inside a
// connect the bot holds).
#include <algorithm>

#include <wx/textctrl.h>

#include "gui_deckhand_util.h"

using namespace dhtest;
using studiotest::Clock;
using studiotest::StartsWith;

namespace {

bool g_haveApp = false;
std::string g_folder;  // the process's working folder, with client.pem

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// A 5 ms timer of the GUI thread's main loop that records how late it ran
// at worst: how long the window did not answer.
class Lateness {
public:
    void Start()
    {
        worst_ = 0;
        last_ = g_get_monotonic_time();
        id_ = g_timeout_add(5, Tick, this);
    }
    double StopMs()
    {
        Tick(this);
        g_source_remove(id_);
        return (double)worst_ / 1000.0;
    }

private:
    static gboolean Tick(gpointer p)
    {
        auto* self = static_cast<Lateness*>(p);
        gint64 now = g_get_monotonic_time();
        self->worst_ = std::max<gint64>(self->worst_, now - self->last_ - 5000);
        self->last_ = now;
        return G_SOURCE_CONTINUE;
    }
    guint id_ = 0;
    gint64 last_ = 0;
    gint64 worst_ = 0;
};

void Select(wxDialog* d, int item)
{
    wxListBox* list = Ctrl<wxListBox>(d, "IDC_CONLIST");
    list->SetSelection(item);
    wxCommandEvent e(wxEVT_LISTBOX, list->GetId());
    e.SetEventObject(list);
    e.SetInt(item);
    list->GetEventHandler()->ProcessEvent(e);
}

long FindLine(studiotest::SimProcess& sim, size_t from, const std::string& prefix, const std::string& part)
{
    std::vector<std::string> lines = sim.Lines();
    for (size_t i = from; i < lines.size(); ++i)
        if (StartsWith(lines[i], prefix) && lines[i].find(part) != std::string::npos)
            return (long)i;
    return -1;
}

class LiveTest : public DeckhandTest {
protected:
    void SetUp() override
    {
        if (!g_haveApp)
            GTEST_SKIP() << "no display";
        DeckhandTest::SetUp();
    }

    void StartWithEntries(int mode = STUDIO_MODE_PLAIN)
    {
        std::vector<std::string> args = {"--account", "mira:practice-pw:3"};
        if (mode != STUDIO_MODE_PLAIN)
            args.insert(args.end(), {"--cert", g_folder + "/server.pem"});
        ASSERT_TRUE(bot_->Start(args));
        Entries();
        SaveRecord();
        Start();
    }
    void Entries()
    {
        SetEntry(0, "Practice", "127.0.0.1", bot_->port(), mode_, "mira", "practice-pw");
        SetEntry(1, "Other", "127.0.0.1", bot_->port(), mode_, "mira", "practice-pw");
    }

    // The bot accepts the connection but reads nothing: the connect waits
    // for the login reply.
    void HoldConnect()
    {
        ASSERT_TRUE(bot_->Command("stop-reading"));
        size_t from = bot_->LineCount();
        RequestConnect(0);
        ASSERT_TRUE(bot_->WaitFor([](const std::string& l) { return StartsWith(l, "connected "); }, 10000, nullptr,
                                 from));
        ASSERT_TRUE(WaitFor([&] { return NetConnectInProgress(); }));
    }

    // Runs body in the connection manager; returns when it has closed.
    void InManager(Prompts& prompts, const std::function<void(wxDialog*)>& body)
    {
        InDialog(prompts, "IDC_SERVERS", body);
    }

    int mode_ = STUDIO_MODE_PLAIN;
    // A fresh simulator for each round of a test.
    std::unique_ptr<studiotest::SimProcess> bot_{new studiotest::SimProcess};
};

// The time from clicking IDC_COUNT to the packet in the simulator's log.
double ClickToWireMs(studiotest::SimProcess& sim, wxWindow* dlg)
{
    size_t from = sim.LineCount();
    Clock::time_point t0 = Clock::now();
    gtk_button_clicked(GTK_BUTTON(Ctrl<wxWindow>(dlg, "IDC_COUNT")->GetHandle()));
    std::string want = " cmd=" + std::to_string(PKT_COUNT_ME_IN) + " ";
    long at = -1;
    EXPECT_TRUE(WaitFor([&] { return (at = FindLine(sim, from, "rx ", want)) >= 0; }));
    return at < 0 ? 1e9 : Ms(sim.LineTime((size_t)at) - t0);
}

TEST_F(LiveTest, ACommandClickedWhileIdleIsSentAtOnceNotAtTheNextPass)
{
    for (int mode : {STUDIO_MODE_PLAIN, STUDIO_MODE_SSL}) {
        SCOPED_TRACE(mode == STUDIO_MODE_PLAIN ? "plain" : "SSL");
        mode_ = mode;
        StartWithEntries(mode);
        Connect();
        for (int round = 0; round < 3; ++round) {
            // A packet from the bot ends the thread's wait; the next one has
            // just begun when the line shows, so a command that waited for
            // the next pass would take about a second.
            std::string text = "pass " + std::to_string(round);
            ASSERT_TRUE(bot_->Command("message " + text));
            ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_RESPONSE") == text; }));
            double ms = ClickToWireMs(*bot_, dlg_);
            EXPECT_LT(ms, 500.0) << "round " << round;
        }
        // Still one packet per click, in click order, with the same bytes.
        size_t from = bot_->LineCount();
        Click(dlg_, "IDC_DJ_LOGIN");
        Click(dlg_, "IDC_NEXT");
        Click(dlg_, "IDC_DJ_LOG_OUT");
        ASSERT_TRUE(WaitFor([&] { return FindLine(*bot_, from, "rx ", " cmd=16 ") >= 0; }));
        long a = FindLine(*bot_, from, "rx ", " cmd=17 len=0 ");
        long b = FindLine(*bot_, from, "rx ", " cmd=" + std::to_string(PKT_ADJ_NEXT) + " len=0 ");
        long c = FindLine(*bot_, from, "rx ", " cmd=16 len=0 ");
        EXPECT_TRUE(a >= 0 && a < b && b < c) << a << " " << b << " " << c;
        Stop();
        bot_.reset(new studiotest::SimProcess);
    }
}

TEST_F(LiveTest, PacketsTheSslLayerAlreadyHoldsAreShownWithoutWaiting)
{
    mode_ = STUDIO_MODE_SSL;
    StartWithEntries(STUDIO_MODE_SSL);
    Connect();
    ASSERT_EQ(ShownStatus(dlg_), STATUS_SECURE);
    for (int round = 0; round < 3; ++round) {
        if (wxListBox* list = Ctrl<wxListBox>(dlg_, "IDC_REQUESTS"))
            list->Clear();
        // Two request packets in one write, so one SSL record: once the
        // first is read, the second lies decrypted inside the SSL layer
        // while the socket itself is quiet.
        Clock::time_point t0 = Clock::now();
        ASSERT_TRUE(bot_->Command("raw 12000000030000006f6e65120000000300000074776f"));
        ASSERT_TRUE(WaitFor([&] { return ListLines(dlg_, "IDC_REQUESTS").size() == 2; }));
        EXPECT_LT(Ms(Clock::now() - t0), 500.0) << "round " << round;
        EXPECT_EQ(ListLines(dlg_, "IDC_REQUESTS"), (std::vector<std::string>{"one", "two"}));
    }
}

enum Action { kConnectButton, kDeleteOther, kDeleteConnected, kEditConnected, kCloseWindow };
const char* const kActionNames[] = {"connect button", "Delete Selected of another entry",
                                    "Delete Selected of the connected entry", "editing the connected entry",
                                    "closing the window"};

class WindowAnswersTest : public LiveTest, public ::testing::WithParamInterface<bool> {
protected:
    // Performs the action with the lateness timer running; returns the
    // timer's worst lateness.
    double Perform(Action a, Prompts& prompts)
    {
        Lateness late;
        double worst = -1;
        switch (a) {
        case kConnectButton: {
            bool connected = Studio_IsReady();
            late.Start();
            gtk_button_clicked(GTK_BUTTON(Ctrl<wxWindow>(dlg_, "IDC_LOGIN")->GetHandle()));
            if (connected) {
                EXPECT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Disconnected"; }));
            }
            Pump();
            worst = late.StopMs();
            break;
        }
        case kDeleteOther:
        case kDeleteConnected:
            InManager(prompts, [&](wxDialog* d) {
                Select(d, a == kDeleteOther ? 1 : 0);
                bool connected = Studio_IsReady();
                if (connected)
                    prompts.Press(wxID_OK);
                size_t seen = prompts.seen.size();
                late.Start();
                gtk_button_clicked(GTK_BUTTON(Ctrl<wxWindow>(d, "IDC_DELETE")->GetHandle()));
                EXPECT_TRUE(WaitFor([&] { return ListLines(d, "IDC_CONLIST").size() == 1; }));
                worst = late.StopMs();
                // The question came first; the list changed only once the
                // session was closed.
                if (connected) {
                    ASSERT_EQ(prompts.seen.size(), seen + 1);
                    EXPECT_EQ(prompts.seen[seen].text, "This will disconnect your current session");
                }
                EXPECT_FALSE(Studio_IsReady());
                EXPECT_EQ(ListLines(d, "IDC_CONLIST"),
                          (std::vector<std::string>{a == kDeleteOther ? "Practice" : "Other"}));
            });
            break;
        case kEditConnected:
            InManager(prompts, [&](wxDialog* d) {
                Select(d, 0);
                late.Start();
                Ctrl<wxTextCtrl>(d, "IDC_BOTNAME")->SetValue("Practice 2");
                Ctrl<wxTextCtrl>(d, "IDC_USERNAME")->SetValue("mira2");
                Pump();
                worst = late.StopMs();
                EXPECT_STREQ(gClientSettings.connections[0].name, "Practice 2");
            });
            break;
        case kCloseWindow: {
            bool held = NetConnectInProgress();
            wxWeakRef<wxDialog> weak(dlg_);
            late.Start();
            dlg_->Close();
            Pump();
            if (held) {
                // The connect still runs: the window stays, says why and
                // answers until the bot lets the connect end.
                EXPECT_TRUE(weak);
                EXPECT_EQ(Label(dlg_, "IDC_RESPONSE"), "Closing once the connect attempt ends...");
                EXPECT_FALSE(Ctrl<wxWindow>(dlg_, "IDC_LOGIN")->IsEnabled());
                auto until = Clock::now() + std::chrono::milliseconds(300);
                WaitFor([&] { return Clock::now() > until; });
                EXPECT_TRUE(weak);
                EXPECT_TRUE(bot_->Command("resume-reading"));
                // Nothing of the finished connect is shown.
                EXPECT_TRUE(WaitFor([&] { return !weak || !NetworkThreadRunning(); }));
                if (weak) {
                    EXPECT_EQ(Label(dlg_, "IDC_RESPONSE"), "Closing once the connect attempt ends...");
                }
            }
            EXPECT_TRUE(WaitFor([&] { return !weak; }));
            worst = late.StopMs();
            EXPECT_FALSE(NetworkThreadRunning());
            DeckhandExit();
            running_ = false;
            dlg_ = nullptr;
            break;
        }
        }
        return worst;
    }
};

// How late the window may answer. A stall of the old kind (waiting for the
// network thread's lock) lasts about a second or more every time; a busy
// machine adds short delays now and then, so an action counts as answering
// once one of three tries stays within the bound. The sanitizer build runs
// the toolkit's own work several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kAnswerBoundMs = 600;
#else
constexpr double kAnswerBoundMs = 100;
#endif

TEST_P(WindowAnswersTest, NoActionLeavesTheEventLoopUnanswered)
{
    const bool held = GetParam();
    for (Action a : {kConnectButton, kDeleteOther, kDeleteConnected, kEditConnected, kCloseWindow}) {
        SCOPED_TRACE(kActionNames[a]);
        std::vector<double> tries;
        while (tries.size() < 3 && (tries.empty() || tries.back() >= kAnswerBoundMs)) {
            StartWithEntries();
            Prompts prompts;
            if (held)
                HoldConnect();
            else
                Connect();
            if (HasFatalFailure())
                return;
            tries.push_back(Perform(a, prompts));
            if (running_) {
                if (held) {
                    EXPECT_TRUE(bot_->Command("resume-reading"));
                }
                WaitFor([&] { return !NetConnectInProgress() && !connect_requested; });
                Stop();
            }
            bot_.reset(new studiotest::SimProcess);
        }
        EXPECT_LT(*std::min_element(tries.begin(), tries.end()), kAnswerBoundMs)
            << kActionNames[a] << (held ? " while a connect is held" : " while connected") << ", worst lateness of "
            << tries.size() << " tries";
    }
}

INSTANTIATE_TEST_SUITE_P(Connection, WindowAnswersTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("ConnectHeld") : std::string("Connected");
                         });

}  // namespace

int main(int argc, char** argv)
{
    return RunDeckhandTests(argc, argv, &g_haveApp, [](const std::string& folder) {
        g_folder = folder;
        return studiotest::MakeCertificate(folder, "server") && studiotest::MakeCertificate(folder, "client");
    });
}
