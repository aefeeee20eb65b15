// Deckhand during a live show, measured through the real main dialog against
// the real bot simulator on loopback:
//   clicks  - a plain command clicked while connected, from the click to the
//             packet in the simulator's log (plain and SSL, idle and while
//             the bot sends 200 requests a second), and from the bot's send
//             of a request to its line in the request list;
//   stalls  - the window thread's longest stall around the actions that end
//             or touch a connection (connect button, Delete Selected of
//             another entry and of the connected one, editing the connected
//             entry, closing the window), while connected and while a
//             connect is held by the bot.
// Prints figures; it checks nothing. Needs a display.
//
//   deckhand_live_bench [clicks|stalls|all] [--clicks N] [--actions N]
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cstdio>
#include <random>
#include <thread>

#include <wx/radiobox.h>
#include <wx/textctrl.h>

#include "gui_deckhand_util.h"

using namespace dhtest;
using studiotest::Clock;
using studiotest::StartsWith;

namespace {

std::string g_folder;
int g_clicks = 200;
int g_actions = 50;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// One turn of the GUI thread's event loop, without blocking.
void Turn()
{
    wxTheApp->ProcessPendingEvents();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

bool Until(const std::function<bool()>& cond, double seconds = 40)
{
    auto end = Clock::now() + std::chrono::milliseconds((int)(seconds * 1000));
    while (!cond()) {
        if (Clock::now() > end)
            return false;
        Turn();
    }
    return true;
}

// Records the longest gap between two runs of a 1 ms timer of the GUI
// thread's main loop: how long the loop did not answer.
class StallMonitor {
public:
    void Start()
    {
        max_ = 0;
        last_ = g_get_monotonic_time();
        id_ = g_timeout_add(1, Tick, this);
    }
    double Stop()
    {
        Tick(this);
        g_source_remove(id_);
        return max_ / 1000.0;
    }

private:
    static gboolean Tick(gpointer p)
    {
        auto* self = static_cast<StallMonitor*>(p);
        gint64 now = g_get_monotonic_time();
        self->max_ = std::max<gint64>(self->max_, now - self->last_);
        self->last_ = now;
        return G_SOURCE_CONTINUE;
    }
    guint id_ = 0;
    gint64 last_ = 0;
    gint64 max_ = 0;
};

struct Figures {
    std::vector<double> v;
    void Add(double x) { v.push_back(x); }
    double Pct(double p)
    {
        if (v.empty())
            return -1;
        std::sort(v.begin(), v.end());
        size_t i = (size_t)std::min<double>(v.size() - 1, p / 100.0 * (double)v.size());
        return v[i];
    }
    void Print(const char* what)
    {
        printf("%-44s n=%4zu  p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms\n", what, v.size(), Pct(50), Pct(99),
               Pct(100));
        fflush(stdout);
    }
};

class Session {
public:
    explicit Session(int mode) : mode_(mode) {}
    bool Start(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"--account", "mira:practice-pw:3", "--duration", "3600"};
        if (mode_ != STUDIO_MODE_PLAIN)
            args.insert(args.end(), {"--cert", g_folder + "/server.pem"});
        args.insert(args.end(), extra.begin(), extra.end());
        if (!sim.Start(args))
            return false;
        settings_ = dir_.path() + "/parley_deckhand.dat";
        SetSettingsPaths(settings_.c_str(), (dir_.path() + "/deckhand.dat").c_str());
        memset(&gClientSettings, 0, sizeof(gClientSettings));
        Entries();
        if (!SaveSettings())
            return false;
        return Open();
    }
    void Entries()
    {
        SetEntry(0, "Practice", "127.0.0.1", sim.port(), mode_, "mira", "practice-pw");
        SetEntry(1, "Other", "127.0.0.1", sim.port(), mode_, "mira", "practice-pw");
        gClientSettings.beep_on_request = 0;
    }
    bool Open()
    {
        if (!DeckhandInit({}, "127.0.0.1", 9))
            return false;
        Turn();
        return gMainDlg != nullptr;
    }
    void Close()
    {
        if (gMainDlg)
            gMainDlg->Close();
        Until([] { return RunningThreadCount() == 0; }, 60);
        DeckhandExit();
        for (int i = 0; i < 20; ++i)
            Turn();
    }
    bool Connect()
    {
        RequestConnect(0);
        return Until([] { return gMainDlg && Label(gMainDlg, "IDC_LOGIN") == "Connected" && Studio_IsReady(); });
    }
    bool Disconnect()
    {
        if (!Studio_IsReady())
            return true;
        Click(gMainDlg, "IDC_LOGIN");
        return Until([] { return Label(gMainDlg, "IDC_LOGIN") == "Disconnected" && !Studio_IsReady(); });
    }
    ~Session()
    {
        if (gMainDlg || RunningThreadCount() != 0)
            Close();
        SetSettingsPaths(nullptr, nullptr);
    }
    studiotest::SimProcess sim;

private:
    int mode_;
    guitest::TempDir dir_;
    std::string settings_;
};

// ---- Clicks ---------------------------------------------------------------------

// Index of the first log line from `from` on for which match holds, or -1.
long FindLine(studiotest::SimProcess& sim, size_t from, const std::function<bool(const std::string&)>& match)
{
    std::vector<std::string> lines = sim.LinesFrom(from);
    for (size_t i = 0; i < lines.size(); ++i)
        if (match(lines[i]))
            return (long)(from + i);
    return -1;
}

std::string Unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((char)strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

void ClickRun(int mode, bool loaded)
{
    Session s(mode);
    if (!s.Start() || !s.Connect()) {
        printf("clicks: could not connect\n");
        return;
    }
    wxListBox* list = Ctrl<wxListBox>(gMainDlg, "IDC_REQUESTS");
    std::atomic<bool> feeding{loaded};
    std::thread feeder;
    if (loaded) {
        feeder = std::thread([&] {
            auto next = Clock::now();
            for (int n = 0; feeding; ++n) {
                s.sim.Post("request req-" + std::to_string(n) + " | by-" + std::to_string(n));
                next += std::chrono::milliseconds(5);
                std::this_thread::sleep_until(next);
            }
        });
    }
    // Request lines: when the bot's send was logged, when the line showed.
    std::map<int, Clock::time_point> sent, shown;
    size_t scanned = 0;
    unsigned listed = 0;
    auto watch = [&] {
        std::vector<std::string> lines = s.sim.LinesFrom(scanned);
        for (size_t k = 0; k < lines.size(); ++k, ++scanned) {
            const std::string& l = lines[k];
            size_t d = l.find(" data=");
            if (StartsWith(l, "tx ") && l.find(" cmd=18 ") != std::string::npos && d != std::string::npos) {
                std::string text = Unhex(l.substr(d + 6));
                size_t r = text.find("req-");
                if (r != std::string::npos)
                    sent[atoi(text.c_str() + r + 4)] = s.sim.LineTime(scanned);
            }
        }
        unsigned count = list->GetCount();
        if (count < listed)
            listed = 0;
        for (; listed < count; ++listed) {
            std::string line = list->GetString(listed).utf8_string();
            if (StartsWith(line, "req-"))
                shown.emplace(atoi(line.c_str() + 4), Clock::now());
        }
        if (count > 4000) {
            list->Clear();
            listed = 0;
        }
    };
    if (loaded)
        Until([&] { watch(); return !shown.empty(); }, 10);
    std::mt19937 random(7);
    Figures clicks;
    std::string want = std::string(" cmd=") + std::to_string(PKT_COUNT_ME_IN) + " ";
    GtkButton* button = GTK_BUTTON(Ctrl<wxWindow>(gMainDlg, "IDC_COUNT")->GetHandle());
    for (int i = 0; i < g_clicks; ++i) {
        size_t from = s.sim.LineCount();
        Clock::time_point t0 = Clock::now();
        gtk_button_clicked(button);
        long at = -1;
        auto match = [&](const std::string& l) { return StartsWith(l, "rx ") && l.find(want) != std::string::npos; };
        if (!Until([&] {
                watch();
                at = FindLine(s.sim, from, match);
                return at >= 0;
            }, 10)) {
            printf("clicks: packet %d never arrived\n", i);
            break;
        }
        clicks.Add(Ms(s.sim.LineTime((size_t)at) - t0));
        // Clicks at no fixed phase of the network thread's pass.
        auto pause = Clock::now() + std::chrono::milliseconds(random() % 40);
        Until([&] {
            watch();
            return Clock::now() >= pause;
        });
    }
    feeding = false;
    if (feeder.joinable())
        feeder.join();
    char what[96];
    snprintf(what, sizeof(what), "click -> packet, %s, %s", mode == STUDIO_MODE_PLAIN ? "plain" : "SSL",
             loaded ? "200 requests/s" : "idle");
    clicks.Print(what);
    if (loaded) {
        Until([&] { watch(); return false; }, 0.5);
        Figures req;
        for (auto& p : shown) {
            auto it = sent.find(p.first);
            if (it != sent.end() && it->second != Clock::time_point())
                req.Add(Ms(p.second - it->second));
        }
        snprintf(what, sizeof(what), "request sent -> line in list, %s", mode == STUDIO_MODE_PLAIN ? "plain" : "SSL");
        req.Print(what);
    }
}

// ---- Stalls ---------------------------------------------------------------------

enum Action { kConnectButton, kDeleteOther, kDeleteConnected, kEditConnected, kCloseWindow };
const char* const kActionNames[] = {"connect button", "Delete Selected (other entry)",
                                    "Delete Selected (connected entry)", "edit the connected entry",
                                    "close the window"};

// Runs body inside the connection manager while it is on screen.
void InManager(Prompts& prompts, const std::function<void(wxDialog*)>& body)
{
    bool ran = false;
    prompts.onDialog = [&](wxDialog* d) {
        body(d);
        ran = true;
        if (d->IsModal())
            d->EndModal(wxID_CANCEL);
    };
    gtk_button_clicked(GTK_BUTTON(Ctrl<wxWindow>(gMainDlg, "IDC_SERVERS")->GetHandle()));
    Until([&] { return ran; }, 60);
    prompts.onDialog = nullptr;
}

void Select(wxDialog* d, int item)
{
    wxListBox* list = Ctrl<wxListBox>(d, "IDC_CONLIST");
    list->SetSelection(item);
    wxCommandEvent e(wxEVT_LISTBOX, list->GetId());
    e.SetEventObject(list);
    e.SetInt(item);
    list->GetEventHandler()->ProcessEvent(e);
}

// One action under the monitor; returns the longest stall in ms.
double RunAction(Session& s, Prompts& prompts, Action a, bool held)
{
    StallMonitor mon;
    double stall = -1;
    switch (a) {
    case kConnectButton:
        mon.Start();
        gtk_button_clicked(GTK_BUTTON(Ctrl<wxWindow>(gMainDlg, "IDC_LOGIN")->GetHandle()));
        if (!held)
            Until([] { return Label(gMainDlg, "IDC_LOGIN") == "Disconnected"; });
        else
            Until([] { return false; }, 0.1);
        stall = mon.Stop();
        break;
    case kDeleteOther:
    case kDeleteConnected:
        InManager(prompts, [&](wxDialog* d) {
            Select(d, a == kDeleteOther ? 1 : 0);
            if (Studio_IsReady())
                prompts.Press(wxID_OK);
            wxListBox* list = Ctrl<wxListBox>(d, "IDC_CONLIST");
            unsigned before = list->GetCount();
            mon.Start();
            gtk_button_clicked(GTK_BUTTON(Ctrl<wxWindow>(d, "IDC_DELETE")->GetHandle()));
            Until([&] { return list->GetCount() < before; });
            stall = mon.Stop();
        });
        break;
    case kEditConnected:
        InManager(prompts, [&](wxDialog* d) {
            Select(d, 0);
            mon.Start();
            Ctrl<wxTextCtrl>(d, "IDC_BOTNAME")->SetValue("Practice 2");
            Ctrl<wxTextCtrl>(d, "IDC_PORT")->SetValue(std::to_string(s.sim.port()));
            Until([] { return false; }, 0.05);
            stall = mon.Stop();
            Ctrl<wxTextCtrl>(d, "IDC_BOTNAME")->SetValue("Practice");
        });
        break;
    case kCloseWindow:
        mon.Start();
        gMainDlg->Close();
        if (held) {
            Until([] { return false; }, 0.2);
            s.sim.Post("resume-reading");
        }
        Until([] { return RunningThreadCount() == 0; }, 60);
        Until([] { return false; }, 0.05);
        stall = mon.Stop();
        break;
    }
    return stall;
}

void StallRun(bool held, const std::vector<Action>& actions)
{
    for (Action a : actions) {
        Session s(STUDIO_MODE_PLAIN);
        if (!s.Start()) {
            printf("stalls: simulator or dialog did not start\n");
            return;
        }
        Prompts prompts;
        Figures f;
        Clock::time_point exitTotal{};
        double exitMax = 0;
        for (int i = 0; i < g_actions; ++i) {
            if (!gMainDlg && !s.Open())
                break;
            if (held) {
                s.sim.Command("stop-reading");
                size_t from = s.sim.LineCount();
                RequestConnect(0);
                if (!s.sim.WaitFor([](const std::string& l) { return StartsWith(l, "connected "); }, 10000, nullptr,
                                   from) ||
                    !Until([] { return Label(gMainDlg, "IDC_LOGIN") == "Connecting..."; })) {
                    printf("stalls: connect was not held\n");
                    return;
                }
                Until([] { return false; }, 0.02);
            } else if (!s.Connect()) {
                printf("stalls: could not connect\n");
                return;
            }
            f.Add(RunAction(s, prompts, a, held));
            if (a == kCloseWindow) {
                Clock::time_point t = Clock::now();
                DeckhandExit();
                double ms = Ms(Clock::now() - t);
                exitMax = std::max(exitMax, ms);
                (void)exitTotal;
                for (int k = 0; k < 20; ++k)
                    Turn();
                s.Entries();
                continue;
            }
            if (held) {
                s.sim.Command("resume-reading");
                Until([] { return !Studio_IsReady() ? false : true; }, 2);
                Until([] { return !connect_requested && Label(gMainDlg, "IDC_LOGIN") != "Connecting..."; });
            }
            if (!s.Disconnect())
                printf("stalls: disconnect did not finish\n");
            Until([] { return Label(gMainDlg, "IDC_LOGIN") == "Disconnected" && !connect_requested; });
            s.Entries();
        }
        char what[96];
        snprintf(what, sizeof(what), "%s, %s", kActionNames[a], held ? "connect held" : "connected");
        f.Print(what);
        if (a == kCloseWindow)
            printf("%-44s longest DeckhandExit after the close: %.1f ms\n", "", exitMax);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string what = "all";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--clicks" && i + 1 < argc)
            g_clicks = atoi(argv[++i]);
        else if (a == "--actions" && i + 1 < argc)
            g_actions = atoi(argv[++i]);
        else
            what = a;
    }
    if (!guitest::HasDisplay()) {
        fprintf(stderr, "deckhand_live_bench: needs a display\n");
        return 1;
    }
    guitest::TempDir home;
    guitest::UsePrivateHome(home);
    guitest::TempDir folder;
    g_folder = folder.path();
    if (!studiotest::MakeCertificate(g_folder, "server") || !studiotest::MakeCertificate(g_folder, "client") ||
        chdir(g_folder.c_str()) != 0)
        return 1;
    Studio_Init();
    wxApp::SetInstance(new wxApp);
    if (!guitest::OpenDisplay() || !wxEntryStart(argc, argv))
        return 1;
    SetSoundBackend(nullptr);
    if (what == "clicks" || what == "all") {
        ClickRun(STUDIO_MODE_PLAIN, false);
        ClickRun(STUDIO_MODE_SSL, false);
        ClickRun(STUDIO_MODE_PLAIN, true);
        ClickRun(STUDIO_MODE_SSL, true);
    }
    std::vector<Action> all = {kConnectButton, kDeleteOther, kDeleteConnected, kEditConnected, kCloseWindow};
    if (what == "stalls" || what == "all" || what == "stalls-connected")
        StallRun(false, all);
    if (what == "stalls" || what == "all" || what == "stalls-held")
        StallRun(true, all);
    wxEntryCleanup();
    Studio_Shutdown();
    return 0;
}
