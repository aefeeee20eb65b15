// Deckhand's request record and history, measured with the real code:
//   record  - what recording one request costs the network thread (the
//             append; the sync to the disk runs on the recorder's own
//             thread), on the data folder's disk, and the time from a
//             request's arrival until it is on the disk and handed on;
//   history - the history window opening today's file of 100,000 recorded
//             requests, and each keystroke of a search filtering them;
//   list    - the main dialog's request list fed 100,000 requests one by
//             one: the cost of an append (first and last thousand), the
//             window's longest stall, and a double-click and Clear at its
//             fullest; and the toolkit's own list with 100,000 lines (why
//             the list keeps the newest 5,000 requests).
// Prints figures; it checks nothing. Needs a display.
//
//   deckhand_history_bench [record|history|list|all] [--requests N]
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>

#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include "gui_deckhand_util.h"
#include "history.h"
#include "request_list.h"
#include "request_record.h"
#include "resources.h"
#include "textfile.h"

using namespace dhtest;
using studiotest::Clock;

namespace {

int g_requests = 100000;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The process's processor time in ms: on a machine shared with other work
// the wall time says more about the others than about Deckhand.
double CpuMs()
{
    return 1000.0 * (double)std::clock() / CLOCKS_PER_SEC;
}

void Turn()
{
    wxTheApp->ProcessPendingEvents();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

void TurnFor(double ms)
{
    auto end = Clock::now() + std::chrono::microseconds((long)(ms * 1000));
    while (Clock::now() < end) {
        Turn();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The longest gap between two runs of a 1 ms timer of the GUI thread.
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
        self->max_ = std::max<gint64>(self->max_, now - self->last_ - 1000);
        self->last_ = now;
        return G_SOURCE_CONTINUE;
    }
    guint id_ = 0;
    gint64 last_ = 0;
    gint64 max_ = 0;
};

struct Stats {
    std::vector<double> v;
    void Add(double x) { v.push_back(x); }
    double At(double q)
    {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, (size_t)(q * (double)v.size()))];
    }
    void Print(const char* what)
    {
        printf("%-52s median %7.3f ms  p99 %7.3f ms  max %7.3f ms  (%zu)\n", what, At(0.5), At(0.99), At(1.0),
               v.size());
    }
};

std::string Song(int i)
{
    static const char* artists[] = {"Björk", "Nina Simone", "Daft Punk", "Miles Davis", "Ólafur Arnalds"};
    return std::string(artists[i % 5]) + " - Track number " + std::to_string(i);
}
std::string Requester(int i)
{
    return "Requested by listener" + std::to_string((i * 7919) % 5000);
}

void RecordRun()
{
    const std::string folder = RequestRecordFolder();
    RequestRecorder recorder;
    recorder.Start(folder, [](const std::string& text) { printf("record: %s\n", text.c_str()); });
    Stats arrive, toShown;
    std::atomic<int> done{0};
    const int n = 2000;
    for (int i = 0; i < n; ++i) {
        Clock::time_point t0 = Clock::now();
        recorder.Arrive({Song(i), Requester(i)}, "Studio", [&, t0](const std::vector<uint64_t>&) {
            toShown.Add(Ms(Clock::now() - t0));
            ++done;
        });
        arrive.Add(Ms(Clock::now() - t0));
        // About ten requests a second would be a busy show; this is faster.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (done < n)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    recorder.Stop();
    arrive.Print("record: network thread per request (hand-over)");
    toShown.Print("record: arrival to on disk and handed on (sync)");
}

// Writes today's file with n requests (every other one settled).
void WriteDay(int n)
{
    const std::string folder = RequestRecordFolder();
    SysMakePrivateFolder(folder.c_str());
    const int64_t now = (int64_t)time(nullptr);
    const std::string time = IsoLocalTime(now);
    std::string text = CsvLine({"request", "time", "connection", "song", "requester", "event"});
    for (int i = 0; i < n; ++i) {
        const std::string name = "bench-" + std::to_string(i);
        text += CsvLine({name, time, "Studio", Song(i), Requester(i), "arrived"});
        if (i % 2)
            text += CsvLine({name, time, "", "", "", i % 4 == 1 ? "removed" : "cleared"});
    }
    WriteTextFileAtomically(folder + RequestDayFileName(now), text, nullptr);
}

void HistoryRun()
{
    WriteDay(g_requests);
    for (int round = 0; round < 3; ++round) {
        Clock::time_point t0 = Clock::now();
        double c0 = CpuMs();
        wxDialog* h = OpenHistoryWindow(nullptr, RequestRecordFolder());
        if (!h) {
            printf("history: window did not open\n");
            return;
        }
        h->Update();
        Turn();
        double open = Ms(Clock::now() - t0), openCpu = CpuMs() - c0;
        auto* table = dynamic_cast<wxListCtrl*>(h->FindWindow(XRCID("IDC_HIST_TABLE")));
        printf("history: window open with %d requests (%d rows): %.1f ms (processor %.1f ms)\n", g_requests,
               table ? table->GetItemCount() : -1, open, openCpu);
        auto* search = dynamic_cast<wxTextCtrl*>(h->FindWindow(XRCID("IDC_HIST_SEARCH")));
        Stats keys, keysCpu;
        for (char c : std::string("nina simone 1")) {
            Clock::time_point k0 = Clock::now();
            double kc = CpuMs();
            search->AppendText(wxString(c));  // the text event filters, as a key does
            h->Update();
            Turn();
            keys.Add(Ms(Clock::now() - k0));
            keysCpu.Add(CpuMs() - kc);
        }
        printf("history: after \"nina simone 1\": %d rows\n", table ? table->GetItemCount() : -1);
        for (int k = 0; k < 13; ++k) {
            Clock::time_point k0 = Clock::now();
            double kc = CpuMs();
            long last = search->GetLastPosition();
            search->Remove(last - 1, last);  // Backspace
            h->Update();
            Turn();
            keys.Add(Ms(Clock::now() - k0));
            keysCpu.Add(CpuMs() - kc);
        }
        keys.Print("history: one keystroke in the search box");
        keysCpu.Print("history: one keystroke, processor time");
        h->Close();
        TurnFor(50);
    }
}

void ListRun()
{
    if (!DeckhandInit({}, "127.0.0.1", 9)) {
        printf("list: main dialog did not open\n");
        return;
    }
    TurnFor(300);
    Stats first, last;
    StallMonitor mon;
    double worst = 0;
    for (int i = 0; i < g_requests; ++i) {
        UiChange c;
        c.kind = UiChange::kRequestLines;
        c.lines = {Song(i), Requester(i)};
        Clock::time_point t0 = Clock::now();
        ApplyUiChange(c);
        double ms = Ms(Clock::now() - t0);
        if (i < 1000)
            first.Add(ms);
        if (i >= g_requests - 1000)
            last.Add(ms);
        if (i % 100 == 99) {
            // The window's loop runs between arrivals, as in a show.
            mon.Start();
            TurnFor(5);
            worst = std::max(worst, mon.Stop());
        }
    }
    first.Print("list: one request appended (first 1,000)");
    last.Print("list: one request appended (last 1,000)");
    printf("list: %zu requests listed, %zu only in the history; longest stall between arrivals %.1f ms\n",
           ListedRequests(), RequestsOnlyInHistory(), worst);
    wxListBox* list = dynamic_cast<wxListBox*>(gMainDlg->FindWindow(XRCID("IDC_REQUESTS")));
    mon.Start();
    Clock::time_point t0 = Clock::now();
    RemoveRequestPair(list, (int)list->GetCount() / 2);
    double remove = Ms(Clock::now() - t0);
    TurnFor(20);
    printf("list: double-click removal at %u lines: %.2f ms (stall %.1f ms)\n", list->GetCount(), remove,
           mon.Stop());
    mon.Start();
    t0 = Clock::now();
    double c0 = CpuMs();
    wxCommandEvent click(wxEVT_BUTTON, XRCID("IDC_CLEAR_REQ"));
    gMainDlg->GetEventHandler()->ProcessEvent(click);
    double clear = Ms(Clock::now() - t0), clearCpu = CpuMs() - c0;
    TurnFor(20);
    printf("list: Clear Req. List at the fullest: %.2f ms, processor %.2f ms (stall %.1f ms)\n", clear, clearCpu,
           mon.Stop());
    gMainDlg->Close();
    TurnFor(50);
    DeckhandExit();

    // The toolkit's own list with 100,000 lines, for comparison.
    wxDialog* d = new wxDialog(nullptr, wxID_ANY, "plain list");
    wxListBox* plain = new wxListBox(d, wxID_ANY, wxDefaultPosition, wxSize(450, 160));
    d->Show();
    TurnFor(100);
    Stats append;
    for (int i = 0; i < g_requests; ++i) {
        wxArrayString two;
        two.push_back(wxString::FromUTF8(Song(i).c_str()));
        two.push_back(wxString::FromUTF8(Requester(i).c_str()));
        Clock::time_point a0 = Clock::now();
        plain->Append(two);
        plain->EnsureVisible((int)plain->GetCount() - 1);
        append.Add(Ms(Clock::now() - a0));
        if (i % 1000 == 999)
            TurnFor(1);
    }
    append.Print("toolkit list: one request appended up to 200,000 lines");
    mon.Start();
    TurnFor(200);
    printf("toolkit list: longest stall at 200,000 lines while idle: %.1f ms\n", mon.Stop());
    t0 = Clock::now();
    plain->Clear();
    printf("toolkit list: Clear of 200,000 lines: %.1f ms\n", Ms(Clock::now() - t0));
    d->Destroy();
    TurnFor(50);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string what = "all";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--requests" && i + 1 < argc)
            g_requests = atoi(argv[++i]);
        else
            what = a;
    }
    if (!guitest::HasDisplay()) {
        fprintf(stderr, "deckhand_history_bench: needs a display\n");
        return 1;
    }
    // The data folder on the disk the benchmark runs from, not a tmpfs:
    // the append and the sync are measured where a DJ's files would be.
    guitest::TempDir home;
    guitest::UsePrivateHome(home);
    Studio_Init();
    wxApp::SetInstance(new wxApp);
    if (!guitest::OpenDisplay() || !wxEntryStart(argc, argv))
        return 1;
    SetSoundBackend(nullptr);
    LoadClientResources();
    if (what == "record" || what == "all")
        RecordRun();
    if (what == "history" || what == "all")
        HistoryRun();
    if (what == "list" || what == "all")
        ListRun();
    wxEntryCleanup();
    Studio_Shutdown();
    return 0;
}
