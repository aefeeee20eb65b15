// Scanner window log benchmark: what a long scan log costs in the two scanner
// windows, measured on their real windows under X. Prints, per window:
//   - Songsweep2's list alone: the cost of adding and selecting a line on the
//     GUI thread, per block of 1,000 lines (no thread hand-over in it);
//   - the cost of one log line, per block of 1,000 lines, from the job thread
//     through the window's log sink (Songsweep2: the synchronous messages;
//     Songsweep: the hand-over to the GUI thread plus the list append);
//   - how long a real mouse click (sent through the X server) waits for its
//     handler while lines arrive and right after the last of them;
//   - a scan of a tree of empty folders (one log line per folder) from the
//     Scan Music click until the last line is in the list, and the ratio of
//     the two windows.
//
// Usage: gui_log_bench [LINES] [FOLDERS]   (default 50000 and 50501; needs a
// display, e.g. a private Xvfb). Each measurement runs in a child process of
// its own with a fresh data folder; the folder tree is removed at the end.

#include <ftw.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <wx/wx.h>
#include <wx/xrc/xmlres.h>

#include "resource.h"
#include "scanner.h"
#include "songsweep.h"
#include "songsweep2.h"

// Last: Xlib's macros clash with names in the toolkit headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string LoadAverage() {
    char buf[128] = "?";
    if (FILE* fp = fopen("/proc/loadavg", "r")) {
        if (!fgets(buf, sizeof buf, fp)) strcpy(buf, "?");
        fclose(fp);
    }
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// A mouse click at a screen point, sent through the X server on a connection
// of its own, the way a user's click arrives.
class Clicker {
public:
    Clicker() : dpy_(XOpenDisplay(nullptr)) {}
    ~Clicker() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool Ok() const { return dpy_ != nullptr; }
    void Click(int x, int y) {
        XTestFakeMotionEvent(dpy_, -1, x, y, 0);
        XTestFakeButtonEvent(dpy_, 1, True, 0);
        XTestFakeButtonEvent(dpy_, 1, False, 0);
        XFlush(dpy_);
    }

private:
    Display* dpy_;
};

// The screen point in the middle of a widget.
void WidgetCentre(GtkWidget* w, int* x, int* y) {
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(w), &ox, &oy);
    *x = ox + a.x + a.width / 2;
    *y = oy + a.y + a.height / 2;
}

// What one flood measures; filled by the job thread and the click handler.
struct Flood {
    int lines = 0;
    std::vector<double> blockStart;  // time of line i*1000
    double end = 0;
    std::atomic<double> clickSent{0};
    std::atomic<double> clickAnswered{0};
    double midLatency = -1, afterLatency = -1;
    int clickX = 0, clickY = 0;
};

// Runs on a thread of its own: the job's side. Clicks once halfway through
// and once after the last line, each time waiting (at most 10 s) for the
// window to answer.
template <class Sink>
void FloodLines(Flood* f, Sink sink) {
    Clicker clicker;
    auto click = [&]() -> double {
        if (!clicker.Ok()) return -1;
        f->clickAnswered = 0;
        double sent = Now();
        f->clickSent = sent;
        clicker.Click(f->clickX, f->clickY);
        while (f->clickAnswered == 0 && Now() - sent < 10) usleep(200);
        return f->clickAnswered == 0 ? -1 : f->clickAnswered - sent;
    };
    std::thread midClick;
    for (int i = 0; i < f->lines; ++i) {
        if (i % 1000 == 0) f->blockStart.push_back(Now());
        if (i == f->lines / 2) midClick = std::thread([&] { f->midLatency = click(); });
        sink(i);
    }
    f->end = Now();
    if (midClick.joinable()) midClick.join();
    f->afterLatency = click();
}

void PrintFlood(FILE* out, const char* window, const Flood& f, const char* how) {
    fprintf(out, "%s: %d log lines (%s)\n", window, f.lines, how);
    std::vector<double> per;
    for (size_t b = 0; b < f.blockStart.size(); ++b) {
        double next = b + 1 < f.blockStart.size() ? f.blockStart[b + 1] : f.end;
        int n = std::min(1000, f.lines - static_cast<int>(b) * 1000);
        per.push_back((next - f.blockStart[b]) * 1e6 / n);
    }
    for (size_t b = 0; b < per.size(); ++b) {
        size_t line = b * 1000 + 1;
        if (b == 0 || b == 9 || (b + 1) % 10 == 0 || b + 1 == per.size())
            fprintf(out, "  lines %6zu-%6zu: %7.1f us/line\n", line, std::min(line + 999, static_cast<size_t>(f.lines)), per[b]);
    }
    // Medians, so that a moment of load on the machine does not pass for a
    // trend: lines 1,001-10,000 against the last 9,000.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    size_t k = std::min<size_t>(9, per.size() / 2);
    if (k > 0) {
        double early = median(std::vector<double>(per.begin() + 1, per.begin() + 1 + k));
        double late = median(std::vector<double>(per.end() - k, per.end()));
        fprintf(out, "  median per line: %.1f us from the 1,000th line, %.1f us at the end (ratio %.2f)\n", early,
                late, late / early);
    }
    fprintf(out, "  total %.2f s\n", f.end - f.blockStart.front());
    if (f.midLatency != -1 || f.afterLatency != -1)
        fprintf(out, "  click answered after %.1f ms while lines arrive, %.1f ms after the last line\n",
                f.midLatency * 1000, f.afterLatency * 1000);
}

// ---- Songsweep2 -----------------------------------------------------------

void OnDialogClick(GtkWidget*, gpointer data) {
    auto* f = static_cast<Flood*>(data);
    if (f->clickSent != 0 && f->clickAnswered == 0) f->clickAnswered = Now();
}

HWND OpenDialog(const std::string& data) {
    int argc = 0;
    if (!InitUserInterface(&argc, nullptr)) return nullptr;
    if (!InitScannerCore(DialogScanLog, nullptr, SCAN_VARIANT_SONGSWEEP2, data.c_str())) return nullptr;
    HWND hDlg = CreateScannerDialog();
    GtkWidget* top = static_cast<GtkWidget*>(UiNativeHandle(hDlg));
    for (int i = 0; i < 2000 && !gtk_widget_get_mapped(top); ++i) {
        PumpMessages(hDlg);
        usleep(1000);
    }
    for (int i = 0; i < 50; ++i) PumpMessages(hDlg);
    return hDlg;
}

void RunMessageLoop(HWND hDlg) {
    MSG msg;
    while (GetMessage(&msg))
        if (!IsDialogMessage(hDlg, &msg)) DispatchMessage(&msg);
}

int DialogFlood(const std::string& data, int lines, FILE* out) {
    HWND hDlg = OpenDialog(data);
    if (!hDlg) return 1;
    Flood f;
    f.lines = lines;
    GtkWidget* box = static_cast<GtkWidget*>(UiNativeHandle(GetDlgItem(hDlg, IDC_COMPRESS)));
    WidgetCentre(box, &f.clickX, &f.clickY);
    g_signal_connect(box, "clicked", G_CALLBACK(OnDialogClick), &f);
    std::thread job([&] {
        FloodLines(&f, [](int i) { DialogScanLog("ScanDir: /srv/music/Artist %04d/Album %05d/", i / 100, i); });
        PostQuitMessage(0);
    });
    RunMessageLoop(hDlg);
    job.join();
    PrintFlood(out, "Songsweep2", f, "from the job thread: synchronous messages, list append and selection");
    DestroyWindow(hDlg);
    CloseCache();
    return 0;
}

// The list alone, without the hand-over between threads: the GUI thread
// adds and selects each line itself, and lets the window lay out and paint
// after every 100 lines. The cost of a line should not depend on how many
// are already in the list.
int DialogListAlone(const std::string& data, int lines, FILE* out) {
    HWND hDlg = OpenDialog(data);
    if (!hDlg) return 1;
    Flood f;
    f.lines = lines;
    char line[128];
    for (int i = 0; i < lines; ++i) {
        if (i % 1000 == 0) f.blockStart.push_back(Now());
        snprintf(line, sizeof line, "ScanDir: /srv/music/Artist %04d/Album %05d/", i / 100, i);
        LRESULT index = SendDlgItemMessage(hDlg, IDC_LOG, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line));
        SendDlgItemMessage(hDlg, IDC_LOG, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
        if (i % 100 == 99) PumpMessages(hDlg);
    }
    f.end = Now();
    PrintFlood(out, "Songsweep2 list alone", f, "on the GUI thread, painted every 100 lines");
    DestroyWindow(hDlg);
    CloseCache();
    return 0;
}

int DialogTreeScan(const std::string& data, const std::string& tree, double* seconds, FILE* out) {
    HWND hDlg = OpenDialog(data);
    if (!hDlg) return 1;
    snprintf(g_ScanSettings.MusicFolder[0], SCAN_MAX_PATH, "%s/", tree.c_str());
    snprintf(g_ScanSettings.OutFile, SCAN_MAX_PATH, "%sout.lmd", data.c_str());
    struct State {
        double start, end = 0;
        HWND hDlg;
    } s{Now(), 0, hDlg};
    SendDlgItemMessage(hDlg, IDC_SCAN, BM_CLICK, 0, 0);
    g_timeout_add(5, [](gpointer p) -> gboolean {
        auto* st = static_cast<State*>(p);
        if (IsScanRunning()) return G_SOURCE_CONTINUE;
        st->end = Now();
        PostQuitMessage(0);
        return G_SOURCE_REMOVE;
    }, &s);
    RunMessageLoop(hDlg);
    *seconds = s.end - s.start;
    LRESULT n = SendDlgItemMessage(hDlg, IDC_LOG, LB_GETCOUNT, 0, 0);
    fprintf(out, "Songsweep2: scan of the folder tree, click to last line shown: %.2f s (%ld log lines)\n", *seconds,
           static_cast<long>(n));
    DestroyWindow(hDlg);
    CloseCache();
    return 0;
}

// ---- Songsweep ------------------------------------------------------------

MainDlg* OpenFrame(const std::string& data) {
    static int argc = 1;
    static char arg0[] = "gui_log_bench";
    static char* argv[] = {arg0, nullptr};
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) return nullptr;
    setenv("XDG_DATA_HOME", data.c_str(), 1);  // the frame starts the engine on the per-user folder
    MainDlg* frame = LoadMainFrame();
    if (!frame || !frame->InitFrame()) return nullptr;
    frame->Show();
    GtkWidget* top = frame->GetHandle();
    for (int i = 0; i < 2000 && !gtk_widget_get_mapped(top); ++i) {
        wxYield();
        usleep(1000);
    }
    for (int i = 0; i < 50; ++i) wxYield();
    return frame;
}

wxListBox* FrameLog(MainDlg* frame) { return wxStaticCast(frame->FindWindow(XRCID("ID_LOG")), wxListBox); }

int FrameFlood(const std::string& data, int lines, FILE* out) {
    MainDlg* frame = OpenFrame(data);
    if (!frame) return 1;
    Flood f;
    f.lines = lines;
    wxWindow* box = frame->FindWindow(XRCID("ID_COMPRESS"));
    WidgetCentre(box->GetHandle(), &f.clickX, &f.clickY);
    box->Bind(wxEVT_CHECKBOX, [&f](wxCommandEvent&) {
        if (f.clickSent != 0 && f.clickAnswered == 0) f.clickAnswered = Now();
    });
    double shown = 0;
    std::thread job([&] {
        FloodLines(&f, [](int i) { FrameScanLog("ScanDir: /srv/music/Artist %04d/Album %05d/", i / 100, i); });
        wxTheApp->CallAfter([] { wxTheApp->ExitMainLoop(); });
    });
    wxTheApp->OnRun();
    job.join();
    // Lines still on their way to the list.
    while (FrameLog(frame)->GetCount() < static_cast<unsigned>(lines)) wxYield();
    shown = Now();
    PrintFlood(out, "Songsweep", f, "from the job thread: hand-over to the GUI thread and list append");
    fprintf(out, "  last line in the list %.2f s after the job logged it\n", shown - f.end);
    frame->Destroy();
    CloseCache();
    return 0;
}

int FrameTreeScan(const std::string& data, const std::string& tree, int expected, double* seconds, FILE* out) {
    MainDlg* frame = OpenFrame(data);
    if (!frame) return 1;
    wxStaticCast(frame->FindWindow(XRCID("ID_FOLDER1")), wxTextCtrl)->SetValue(tree);
    wxStaticCast(frame->FindWindow(XRCID("ID_OUTFILE")), wxTextCtrl)->SetValue(data + "out.lmd");
    wxListBox* log = FrameLog(frame);
    double start = Now(), end = 0;
    gtk_button_clicked(GTK_BUTTON(frame->FindWindow(XRCID("ID_SCAN"))->GetHandle()));
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        // Done when the job has ended and its result line is in the list.
        if (IsScanRunning() || log->GetCount() < static_cast<unsigned>(expected)) return;
        end = Now();
        timer.Stop();
        wxTheApp->ExitMainLoop();
    });
    timer.Start(5);
    wxTheApp->OnRun();
    *seconds = end - start;
    fprintf(out, "Songsweep: scan of the folder tree, click to last line shown: %.2f s (%u log lines)\n", *seconds,
            log->GetCount());
    frame->Destroy();
    CloseCache();
    return 0;
}

// ---- the parent -----------------------------------------------------------

std::string MakeTempDir(const char* what) {
    std::string t = std::string("/tmp/gui_log_bench-") + what + "-XXXXXX";
    if (!mkdtemp(&t[0])) return "";
    return t + "/";
}

void RemoveTree(const std::string& path) {
    nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 64,
         FTW_DEPTH | FTW_PHYS);
}

// A child process for one measurement, in a fresh data folder; its figures
// go to the parent's standard output, its one result number back through a
// pipe. The frame echoes every log line to standard output, which is not
// what is measured, so a child's own standard output is discarded. Returns
// false when it failed.
bool InChild(const std::function<int(const std::string&, double*, FILE*)>& body, double* result) {
    std::string data = MakeTempDir("data");
    int fds[2];
    if (data.empty() || pipe(fds) != 0) return false;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        FILE* out = fdopen(dup(1), "w");
        if (!out || !freopen("/dev/null", "w", stdout)) _exit(1);
        double r = 0;
        int rc = body(data, &r, out);
        fflush(out);
        if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) rc = 1;
        _exit(rc);
    }
    close(fds[1]);
    double r = 0;
    bool got = read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    RemoveTree(data);
    if (result) *result = r;
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int lines = argc > 1 ? atoi(argv[1]) : 50000;
    int folders = argc > 2 ? atoi(argv[2]) : 50501;
    if (lines < 2000 || folders < 2) {
        fprintf(stderr, "usage: gui_log_bench [LINES >= 2000] [FOLDERS]\n");
        return 2;
    }
    const char* display = getenv("DISPLAY");
    if (!display || !*display) {
        fprintf(stderr, "gui_log_bench: needs a display (DISPLAY is not set)\n");
        return 1;
    }
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    printf("gui_log_bench: %d lines, a tree of %d folders; load average %s\n", lines, folders, LoadAverage().c_str());

    // root + A artists of B albums: the tree the scan walks, one line each.
    std::string tree = MakeTempDir("tree");
    int artists = 1;
    while (artists * artists * 5 < folders) ++artists;  // a few hundred albums an artist at most
    int made = 1;
    for (int a = 0; made < folders; ++a) {
        char path[512];
        snprintf(path, sizeof path, "%sArtist %04d", tree.c_str(), a);
        mkdir(path, 0755);
        ++made;
        for (int b = 0; b < (folders - 1) / artists && made < folders; ++b, ++made) {
            char album[600];
            snprintf(album, sizeof album, "%s/Album %05d", path, b);
            mkdir(album, 0755);
        }
    }
    std::string treeRoot = tree.substr(0, tree.size() - 1);
    // "Beginning file scan...", one line per folder, the count and the result.
    int expectedLines = folders + 3;

    bool ok = true;
    double dialogScan = 0, frameScan = 0;
    ok &= InChild([&](const std::string& d, double*, FILE* out) { return DialogListAlone(d, lines, out); }, nullptr);
    ok &= InChild([&](const std::string& d, double*, FILE* out) { return DialogFlood(d, lines, out); }, nullptr);
    ok &= InChild([&](const std::string& d, double*, FILE* out) { return FrameFlood(d, lines, out); }, nullptr);
    ok &= InChild([&](const std::string& d, double* r, FILE* out) { return DialogTreeScan(d, treeRoot, r, out); },
                  &dialogScan);
    ok &= InChild([&](const std::string& d, double* r, FILE* out) {
        return FrameTreeScan(d, treeRoot, expectedLines, r, out);
    }, &frameScan);
    if (frameScan > 0) printf("Songsweep2 / Songsweep on the same tree: %.2f\n", dialogScan / frameScan);
    RemoveTree(tree);
    if (!ok) fprintf(stderr, "gui_log_bench: a measurement failed\n");
    return ok ? 0 : 1;
}
