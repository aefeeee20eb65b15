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
//   soak    - a twelve-hour show compressed in time (not part of "all"):
//             200,000 requests, 50,000 title and listener changes and 500
//             drops with reconnects from the simulator's traffic command,
//             and the DJ's commands throughout (plain and text commands,
//             requests removed with a double click); after each show hour
//             the process's memory (RSS and heap in use), open descriptors,
//             threads, the request list's length and the click-to-wire
//             times of that hour. At the end the list is cleared to
//             measure what it held, so the growth beyond the list shows.
//             Deckhand's trace goes to a file, the figures to standard
//             output.
// Prints figures; it checks nothing. Needs a display.
//
//   deckhand_live_bench [clicks|stalls|all|soak] [--clicks N] [--actions N]
//       soak: [--hours N] [--hour-seconds S] [--requests N] [--statuses N]
//             [--drops N] [--click-ms MS] [--ssl] [--trace FILE]
#include <gtk/gtk.h>
#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cstdio>
#include <random>
#include <thread>

#include <wx/radiobox.h>
#include <wx/textctrl.h>

#include "gui_deckhand_util.h"
#include "link_guard.h"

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
    void Print(const char* what, FILE* to = stdout)
    {
        fprintf(to, "%-44s n=%4zu  p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms\n", what, v.size(), Pct(50), Pct(99),
               Pct(100));
        fflush(to);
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

// ---- Soak -----------------------------------------------------------------------

struct SoakOptions {
    int hours = 12;
    double hourSeconds = 60;  // real seconds per show hour
    long requests = 200000;
    long statuses = 50000;
    long drops = 500;
    double clickMs = 250;     // one DJ command this often (real time)
    bool ssl = false;
    std::string trace;        // Deckhand's trace; default: in the bench's folder
};
SoakOptions g_soak;

struct ProcessFigures {
    long rssKb = 0;
    long heapKb = 0;  // allocated and not freed, as the C heap counts it
    int fds = 0;
    int threads = 0;
};

ProcessFigures MeasureProcess()
{
    ProcessFigures f;
    if (FILE* status = fopen("/proc/self/status", "r")) {
        char line[256];
        while (fgets(line, sizeof line, status)) {
            if (strncmp(line, "VmRSS:", 6) == 0)
                f.rssKb = atol(line + 6);
            else if (strncmp(line, "Threads:", 8) == 0)
                f.threads = atoi(line + 8);
        }
        fclose(status);
    }
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                f.fds++;
        closedir(d);
        f.fds--;  // the one opendir holds
    }
    struct mallinfo2 m = mallinfo2();
    f.heapKb = (long)((m.uordblks + m.hblkhd) / 1024);
    return f;
}

// The share of total that falls in stretch i of n.
long Share(long total, int i, int n)
{
    return (long)((long long)total * (i + 1) / n - (long long)total * i / n);
}

// The DJ at work: one command at a time, in a fixed round, and the time from
// each click of a command that goes on the wire to its packet in the
// simulator's log.
class Dj {
public:
    Dj(studiotest::SimProcess& sim, Prompts& prompts) : sim_(sim), prompts_(prompts) {}

    void Act()
    {
        static const struct {
            const char* button;
            uint32_t code;
            const char* text;  // text commands: what the DJ types
        } kRound[] = {
            {"IDC_COUNT", PKT_COUNT_ME_IN, nullptr},
            {"IDC_NEXT", PKT_ADJ_NEXT, nullptr},
            {"IDC_DJ_LOGIN", PKT_DJ_LOGIN, nullptr},
            {"IDC_DO_REQ", PKT_SHOW_REQ_TEXT, "Ann from the harbour"},
            {"IDC_FORCE_ON", PKT_ADJ_FORCE_ON, nullptr},
            {nullptr, 0, nullptr},  // a request played: double click on it
            {"IDC_BCAST", PKT_BROADCAST, "Back after the news, stay tuned"},
            {"IDC_RELOAD", PKT_ADJ_RELOAD, nullptr},
            {"IDC_SHOW_DED_TO", PKT_SHOW_DED_TEXT, "everyone on the night shift"},
            {"IDC_DOSPAM", PKT_DO_SPAM, nullptr},
            {"IDC_SEND_REQ", PKT_REQUEST_SONG, "Song 000042 - Artist 042"},
            {"IDC_FORCE_OFF", PKT_ADJ_FORCE_OFF, nullptr},
            {"IDC_DJ_LOG_OUT", PKT_DJ_LOGOUT, nullptr},
        };
        const auto& a = kRound[next_++ % (sizeof kRound / sizeof kRound[0])];
        if (!a.button) {
            wxListBox* list = Ctrl<wxListBox>(gMainDlg, "IDC_REQUESTS");
            if (list->GetCount() >= 2) {
                list->SetSelection(0);
                wxCommandEvent e(wxEVT_LISTBOX_DCLICK, list->GetId());
                e.SetEventObject(list);
                e.SetInt(0);
                list->GetEventHandler()->ProcessEvent(e);
                removedPairs++;
            }
            return;
        }
        // Only a click on a link that is up is timed: one made while the link
        // is down or reconnecting never reaches the wire.
        bool up = Studio_IsReady() && Label(gMainDlg, "IDC_LOGIN") == "Connected";
        if (a.text) {
            if (!up)
                return;  // a text command does nothing then
            prompts_.Type(a.text);
        }
        Pending p;
        p.code = a.code;
        p.from = sim_.LineCount();
        p.t0 = Clock::now();
        gtk_button_clicked(GTK_BUTTON(Ctrl<wxWindow>(gMainDlg, a.button)->GetHandle()));
        if (up)
            pending_.push_back(p);
    }

    // Looks for the packets of the clicks still on their way.
    void Watch()
    {
        while (!pending_.empty()) {
            Pending& p = pending_.front();
            std::string want = " cmd=" + std::to_string(p.code) + " ";
            // The packet, or the drop that came between the click and its
            // send (the packet then went into a closed connection; a later
            // click of the same button must not be taken for it).
            long at = FindLine(sim_, p.from, [&](const std::string& l) {
                return (StartsWith(l, "rx ") && l.find(want) != std::string::npos) || StartsWith(l, "closed ");
            });
            if (at >= 0 && StartsWith(sim_.LinesFrom((size_t)at).front(), "rx ")) {
                hour.Add(Ms(sim_.LineTime((size_t)at) - p.t0));
                pending_.pop_front();
                continue;
            }
            if (at >= 0 || Clock::now() - p.t0 > std::chrono::seconds(5)) {
                if (at >= 0)
                    lostToDrop++;
                else
                    lostNever++;
                lost++;
                pending_.pop_front();
                continue;
            }
            break;
        }
    }

    // Clicks still on their way count as lost once the log is forgotten.
    void Forget()
    {
        lost += (long)pending_.size();
        lostAtHourEnd += (long)pending_.size();
        pending_.clear();
    }

    Figures hour;
    long removedPairs = 0;
    long lost = 0;
    long lostToDrop = 0, lostNever = 0, lostAtHourEnd = 0;

private:
    struct Pending {
        uint32_t code;
        size_t from;
        Clock::time_point t0;
    };
    studiotest::SimProcess& sim_;
    Prompts& prompts_;
    std::deque<Pending> pending_;
    unsigned next_ = 0;
};

// The reconnect delays on the show's clock: a login that holds for a show
// minute starts the next drop's series afresh, as it would in a real show.
std::atomic<double> g_showSpeed{1};
int64_t ShowClockMs()
{
    static const Clock::time_point start = Clock::now();
    return (int64_t)(Ms(Clock::now() - start) * g_showSpeed.load());
}

void SoakRun()
{
    const SoakOptions& o = g_soak;
    std::string tracePath = o.trace.empty() ? g_folder + "/soak-trace.log" : o.trace;
    // Deckhand's trace lines go to standard output: keep them out of the
    // figures.
    fflush(stdout);
    int figuresFd = dup(1);
    FILE* out = fdopen(figuresFd, "w");
    if (!out || !freopen(tracePath.c_str(), "w", stdout)) {
        fprintf(stderr, "soak: cannot open %s\n", tracePath.c_str());
        return;
    }
    setvbuf(out, nullptr, _IOLBF, 0);
    g_showSpeed = 3600.0 / o.hourSeconds;
    SetLinkClock(ShowClockMs);
    fprintf(out, "soak: %d show hours of %.0f s; %ld requests, %ld title/listener changes, %ld drops; a DJ command "
                 "every %.0f ms; %s; trace in %s\n",
            o.hours, o.hourSeconds, o.requests, o.statuses, o.drops, o.clickMs, o.ssl ? "SSL" : "plain",
            tracePath.c_str());

    Session s(o.ssl ? STUDIO_MODE_SSL : STUDIO_MODE_PLAIN);
    double limit = (o.hours + 2) * o.hourSeconds * 4 + 600;
    if (!s.Start({"--duration", std::to_string((long)limit)}) || !s.Connect()) {
        fprintf(out, "soak: could not connect\n");
        SetLinkClock(nullptr);
        return;
    }
    Prompts prompts;
    Dj dj(s.sim, prompts);
    wxListBox* list = Ctrl<wxListBox>(gMainDlg, "IDC_REQUESTS");
    size_t scanned = 0;
    long logins = 0;
    // From the bot's drop (its "closed" line) to the next answered login.
    Figures reconnects;
    Clock::time_point droppedAt{};
    auto countLogins = [&] {
        for (const std::string& l : s.sim.LinesFrom(scanned)) {
            if (StartsWith(l, "closed ") && l.find(" reason=drop") != std::string::npos)
                droppedAt = s.sim.LineTime(scanned);
            if (StartsWith(l, "login ") && l.find(" result=ok") != std::string::npos) {
                logins++;
                if (droppedAt != Clock::time_point())
                    reconnects.Add(Ms(s.sim.LineTime(scanned) - droppedAt));
                droppedAt = Clock::time_point();
            }
            scanned++;
        }
    };

    long sentRequests = 0, sentStatuses = 0, doneDrops = 0;
    // One stretch of the show: the simulator's traffic, the DJ clicking
    // throughout, the window serving it all. False when it did not end.
    Clock::time_point nextClick = Clock::now();
    auto stretch = [&](long requests, long statuses, long drops, double seconds) {
        size_t from = s.sim.LineCount();
        s.sim.Post("traffic " + std::to_string(requests) + " " + std::to_string(statuses) + " " +
                   std::to_string(drops) + " " + std::to_string((long)(seconds * 1000)));
        auto end = Clock::now() + std::chrono::milliseconds((long)(seconds * 1000 * 10 + 60000));
        while (FindLine(s.sim, from, [](const std::string& l) { return StartsWith(l, "traffic "); }) < 0) {
            if (Clock::now() > end)
                return false;
            Turn();
            countLogins();
            if (Clock::now() >= nextClick) {
                dj.Act();
                nextClick += std::chrono::microseconds((long)(o.clickMs * 1000));
                if (nextClick < Clock::now())
                    nextClick = Clock::now();
            }
            dj.Watch();
        }
        // The last clicks reach the wire.
        Until([&] {
            dj.Watch();
            return false;
        }, 0.3);
        countLogins();
        for (const std::string& l : s.sim.LinesFrom(from)) {
            long r = 0, st = 0, d = 0;
            if (sscanf(l.c_str(), "traffic requests=%ld statuses=%ld drops=%ld", &r, &st, &d) == 3) {
                sentRequests += r;
                sentStatuses += st;
                doneDrops += d;
            }
        }
        // The bench's own copy of the simulator's log must not grow with
        // the show: it is not Deckhand's.
        dj.Forget();
        s.sim.ForgetLines();
        scanned = s.sim.LineCount();
        return true;
    };

    // Warm-up: ten show minutes at the show's pace, not counted.
    if (!stretch(o.requests / o.hours / 6, o.statuses / o.hours / 6, 0, o.hourSeconds / 6)) {
        fprintf(out, "soak: the warm-up did not end\n");
        SetLinkClock(nullptr);
        return;
    }
    dj.hour = Figures();
    ProcessFigures base = MeasureProcess();
    fprintf(out, "%-9s %9s %9s %5s %7s %8s %8s %6s %9s %9s %9s\n", "hour", "RSS KB", "heap KB", "fds", "threads",
            "list", "logins", "clicks", "p50 ms", "p99 ms", "max ms");
    fprintf(out, "%-9s %9ld %9ld %5d %7d %8u %8ld\n", "warm-up", base.rssKb, base.heapKb, base.fds, base.threads,
            list->GetCount(), logins);
    std::vector<ProcessFigures> hours;
    std::vector<unsigned> lines;
    std::vector<Figures> clicks;
    auto started = Clock::now();
    for (int h = 0; h < o.hours; ++h) {
        if (!stretch(Share(o.requests, h, o.hours), Share(o.statuses, h, o.hours), Share(o.drops, h, o.hours),
                     o.hourSeconds)) {
            fprintf(out, "soak: hour %d did not end\n", h + 1);
            break;
        }
        prompts.seen.clear();
        ProcessFigures f = MeasureProcess();
        hours.push_back(f);
        lines.push_back(list->GetCount());
        clicks.push_back(dj.hour);
        Figures c = dj.hour;
        fprintf(out, "%-9d %9ld %9ld %5d %7d %8u %8ld %6zu %9.2f %9.2f %9.2f\n", h + 1, f.rssKb, f.heapKb, f.fds,
                f.threads, list->GetCount(), logins, c.v.size(), c.Pct(50), c.Pct(99), c.Pct(100));
        dj.hour = Figures();
    }
    double realSeconds = Ms(Clock::now() - started) / 1000;
    reconnects.Print("drop -> login on the reconnected link", out);
    // The lines the full list turned away (traced).
    fflush(stdout);
    long turnedAway = 0;
    if (FILE* trace = fopen(tracePath.c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, trace)) {
            long n = 0;
            if (sscanf(line, "Request list full: %ld lines dropped", &n) == 1)
                turnedAway += n;
        }
        fclose(trace);
    }
    fprintf(out, "show: %.0f s; the bot sent %ld requests (%ld lines), %ld status changes and dropped the link %ld "
                 "times (warm-up included); %ld logins (1 + reconnects); the list holds %u lines, the DJ removed %ld "
                 "pairs, the full list turned away %ld lines; %ld clicks not timed (%ld cut by a drop, %ld never on the "
                 "wire within 5 s, %ld still on their way at an hour's end); %zu changes dropped by the window "
                 "queue\n",
            realSeconds, sentRequests, sentRequests * 2, sentStatuses, doneDrops, logins, list->GetCount(),
            dj.removedPairs, turnedAway, dj.lost, dj.lostToDrop, dj.lostNever, dj.lostAtHourEnd,
            MainUiQueue().Dropped());

    if (hours.size() >= 2) {
        // What the list itself holds: the heap it gives back when cleared.
        ProcessFigures full = MeasureProcess();
        unsigned fullLines = list->GetCount();
        Click(gMainDlg, "IDC_CLEAR_REQ");
        for (int i = 0; i < 50; ++i)
            Turn();
        ProcessFigures cleared = MeasureProcess();
        malloc_trim(0);
        ProcessFigures trimmed = MeasureProcess();
        double perLine = fullLines ? (double)(full.heapKb - cleared.heapKb) * 1024 / fullLines : 0;
        fprintf(out, "list: %u lines held %ld KB of heap (%.0f bytes a line); RSS %ld KB full, %ld KB cleared, "
                     "%ld KB after returning free memory\n",
                fullLines, full.heapKb - cleared.heapKb, perLine, full.rssKb, cleared.rssKb, trimmed.rssKb);
        const ProcessFigures& a = hours.front();
        const ProcessFigures& b = hours.back();
        double listKb = perLine * ((double)lines.back() - (double)lines.front()) / 1024;
        fprintf(out, "hour 1 -> hour %zu: RSS %+ld KB, heap %+ld KB, of which the list's %u -> %u lines %+.0f KB; "
                     "beyond the list: RSS %+.0f KB, heap %+.0f KB; fds %d -> %d; threads %d -> %d\n",
                hours.size(), b.rssKb - a.rssKb, b.heapKb - a.heapKb, lines.front(), lines.back(), listKb,
                (double)(b.rssKb - a.rssKb) - listKb, (double)(b.heapKb - a.heapKb) - listKb, a.fds, b.fds,
                a.threads, b.threads);
        fprintf(out, "click -> wire: hour 1 p50 %.2f ms p99 %.2f ms (n=%zu); hour %zu p50 %.2f ms p99 %.2f ms "
                     "(n=%zu)\n",
                clicks.front().Pct(50), clicks.front().Pct(99), clicks.front().v.size(), clicks.size(),
                clicks.back().Pct(50), clicks.back().Pct(99), clicks.back().v.size());
    }
    s.Close();
    SetLinkClock(nullptr);
    fflush(stdout);
    fclose(out);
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
        else if (a == "--hours" && i + 1 < argc)
            g_soak.hours = std::max(1, atoi(argv[++i]));
        else if (a == "--hour-seconds" && i + 1 < argc)
            g_soak.hourSeconds = std::max(1.0, atof(argv[++i]));
        else if (a == "--requests" && i + 1 < argc)
            g_soak.requests = atol(argv[++i]);
        else if (a == "--statuses" && i + 1 < argc)
            g_soak.statuses = atol(argv[++i]);
        else if (a == "--drops" && i + 1 < argc)
            g_soak.drops = atol(argv[++i]);
        else if (a == "--click-ms" && i + 1 < argc)
            g_soak.clickMs = std::max(1.0, atof(argv[++i]));
        else if (a == "--trace" && i + 1 < argc)
            g_soak.trace = argv[++i];
        else if (a == "--ssl")
            g_soak.ssl = true;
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
    if (what == "soak")
        SoakRun();
    std::vector<Action> all = {kConnectButton, kDeleteOther, kDeleteConnected, kEditConnected, kCloseWindow};
    if (what == "stalls" || what == "all" || what == "stalls-connected")
        StallRun(false, all);
    if (what == "stalls" || what == "all" || what == "stalls-held")
        StallRun(true, all);
    wxEntryCleanup();
    Studio_Shutdown();
    return 0;
}
