// Deckhand's request record and history through the real main dialog
// against the real bot simulator: requests recorded with their times and
// lines and what the DJ did with them, odd texts read back by Python's csv
// module as the list shows them, a full file system (a small tmpfs) said
// once while the show goes on, the file complete after a SIGKILL right
// after a request was shown, the request list following the newest request
// with its count in a window that can grow, and the history window's search
// (real key events), counts, Export... and Copy.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include "deckhand_record_util.h"
#include "gui_deckhand_util.h"
#include "history.h"
#include "request_list.h"
#include "request_record.h"
#include "textfile.h"

// Last: Xlib's macros (None, Status, ...) would break the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

extern char** environ;

using namespace dhtest;
using recordtest::PythonCsvRows;
using studiotest::StartsWith;

namespace {

bool g_haveApp = false;
const char* g_self = nullptr;

void PressKey(KeySym key, KeySym modifier = NoSymbol)
{
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    KeyCode modCode = modifier == NoSymbol ? 0 : XKeysymToKeycode(x, modifier);
    KeyCode code = XKeysymToKeycode(x, key);
    if (modCode)
        XTestFakeKeyEvent(x, modCode, True, 0);
    XTestFakeKeyEvent(x, code, True, 0);
    XTestFakeKeyEvent(x, code, False, 0);
    if (modCode)
        XTestFakeKeyEvent(x, modCode, False, 0);
    XFlush(x);
}

void TypeText(const std::string& text)
{
    for (char c : text)
        PressKey(c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str()));
}

void Activate(wxTopLevelWindow* w)
{
    gtk_window_present(GTK_WINDOW(w->GetHandle()));
    ASSERT_TRUE(WaitFor([&] { return w->IsActive(); })) << w->GetName();
}

// Today's record file of this process's Deckhand.
std::string TodayFile()
{
    return RequestRecordFolder() + RequestDayFileName((int64_t)time(nullptr));
}

// The arrived rows of a record as Python reads it: song -> row.
std::vector<std::vector<std::string>> Rows(const std::string& path)
{
    std::string error;
    std::vector<std::vector<std::string>> rows = PythonCsvRows(path, &error);
    EXPECT_EQ(error, "");
    return rows;
}

class HistoryTest : public DeckhandTest {
protected:
    void SetUp() override
    {
        if (!g_haveApp)
            GTEST_SKIP() << "no display";
        DeckhandTest::SetUp();
        // Each test reads its own record.
        for (const std::string& name : RecordedDayFiles(RequestRecordFolder()))
            unlink((RequestRecordFolder() + name).c_str());
    }
    void TearDown() override
    {
        SetHistoryExportChooser(nullptr);
        DeckhandTest::TearDown();
    }

    void StartConnected()
    {
        ASSERT_TRUE(sim_.Start({"--account", "mira:practice-pw:3"}));
        SetEntry(0, "Practice", "127.0.0.1", sim_.port(), STUDIO_MODE_PLAIN, "mira", "practice-pw");
        SaveRecord();
        Start();
        Connect(0);
    }

    void Request(const std::string& song, const std::string& by)
    {
        size_t before = ListLines(dlg_, "IDC_REQUESTS").size();
        ASSERT_TRUE(sim_.Command("request " + song + " | " + by));
        ASSERT_TRUE(WaitFor([&] { return ListLines(dlg_, "IDC_REQUESTS").size() == before + 2; }));
    }

    // A double click on line of the request list, as the list reports it.
    void DoubleClick(int line)
    {
        wxListBox* list = Ctrl<wxListBox>(dlg_, "IDC_REQUESTS");
        list->SetSelection(line);
        wxCommandEvent e(wxEVT_LISTBOX_DCLICK, list->GetId());
        e.SetEventObject(list);
        e.SetInt(line);
        list->GetEventHandler()->ProcessEvent(e);
        Pump();
    }
};

TEST_F(HistoryTest, RequestsAreRecordedWithTimesLinesAndWhatBecameOfThem)
{
    const time_t from = time(nullptr);
    StartConnected();
    Activate(dlg_);
    Request("Song one", "Requested by ana");
    Request("Song two", "Requested by bo");
    Request("Song three", "Requested by cy");
    Request("Song four", "Requested by dee");
    EXPECT_EQ(Label(dlg_, "IDC_REQ_COUNT"), "4 requests waiting");
    // Line 3 is two's requester: the double click removes two.
    DoubleClick(3);
    EXPECT_EQ(Label(dlg_, "IDC_REQ_COUNT"), "3 requests waiting");
    // The Delete key on three's song line.
    wxListBox* list = Ctrl<wxListBox>(dlg_, "IDC_REQUESTS");
    list->SetFocus();
    list->SetSelection(2);
    ASSERT_TRUE(WaitFor([&] { return wxWindow::FindFocus() == list; }));
    PressKey(XK_Delete);
    ASSERT_TRUE(WaitFor([&] { return ListLines(dlg_, "IDC_REQUESTS").size() == 4; }));
    EXPECT_EQ(ListLines(dlg_, "IDC_REQUESTS"),
              (std::vector<std::string>{"Song one", "Requested by ana", "Song four", "Requested by dee"}));
    Click(dlg_, "IDC_CLEAR_REQ");
    EXPECT_EQ(Label(dlg_, "IDC_REQ_COUNT"), "No requests waiting");
    Request("Song five", "Requested by ed");
    Stop();
    const time_t to = time(nullptr);

    std::vector<std::vector<std::string>> rows = Rows(TodayFile());
    std::map<std::string, std::string> nameOf;  // song -> request name
    std::map<std::string, std::vector<std::string>> events;  // request name -> events
    const std::regex iso("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d");
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string>& r = rows[i];
        ASSERT_EQ(r.size(), 6u);
        EXPECT_TRUE(std::regex_match(r[1], iso)) << r[1];
        if (r[5] == "arrived") {
            EXPECT_EQ(r[2], "Practice");
            nameOf[r[3]] = r[0];
            EXPECT_EQ(r[4], "Requested by " + std::string(r[3] == "Song one" ? "ana" : r[3] == "Song two" ? "bo"
                                                          : r[3] == "Song three"                   ? "cy"
                                                          : r[3] == "Song four"                    ? "dee"
                                                                                                   : "ed"));
        }
        events[r[0]].push_back(r[5]);
    }
    ASSERT_EQ(nameOf.size(), 5u);
    EXPECT_EQ(events[nameOf["Song one"]], (std::vector<std::string>{"arrived", "cleared"}));
    EXPECT_EQ(events[nameOf["Song two"]], (std::vector<std::string>{"arrived", "removed"}));
    EXPECT_EQ(events[nameOf["Song three"]], (std::vector<std::string>{"arrived", "removed"}));
    EXPECT_EQ(events[nameOf["Song four"]], (std::vector<std::string>{"arrived", "cleared"}));
    EXPECT_EQ(events[nameOf["Song five"]], (std::vector<std::string>{"arrived", "waiting"}));
    // The times are the local times of the events.
    std::vector<HistoryRequest> day;
    std::string error;
    ASSERT_TRUE(ReadRequestDay(TodayFile(), &day, &error));
    ASSERT_EQ(day.size(), 5u);
    for (const HistoryRequest& r : day) {
        EXPECT_GE(r.time, IsoLocalTime(from).substr(0, 19));
        EXPECT_LE(r.time.substr(0, 19), IsoLocalTime(to).substr(0, 19));
    }
    struct stat st;
    ASSERT_EQ(stat(TodayFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HistoryTest, OddTextsAreRecordedAsTheListShowsThemAndPythonReadsThemBack)
{
    StartConnected();
    // Packets as the bot may send them: commas and quotes, line breaks,
    // markup, a 4,000-byte line, and bytes that are not UTF-8.
    const std::vector<std::string> packets = {
        "Artist, \"The\" Band - Song" "\xfe" "Requested by \"x\", y",
        "two\r\nlines" "\xfe" "<b>bold</b> &amp; <i>",
        std::string(4000, 'L') + "\xfe" "long",
        "caf\xc3\xa9 \xff\xc3\x28 end" "\xfe" "by \xe2\x82",
        "a lone line",
    };
    size_t lines = 0;
    for (const std::string& p : packets) {
        ASSERT_TRUE(sim_.Command("send 18 " + studiotest::Hex(p)));
        lines += p.find('\xfe') == std::string::npos ? 1 : 2;
        ASSERT_TRUE(WaitFor([&] { return ListLines(dlg_, "IDC_REQUESTS").size() == lines; }));
    }
    std::vector<std::string> shown = ListLines(dlg_, "IDC_REQUESTS");
    std::vector<std::vector<std::string>> rows = Rows(TodayFile());
    std::vector<std::string> recorded;
    for (size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 6u);
        recorded.push_back(rows[i][3]);
        if (!rows[i][4].empty())
            recorded.push_back(rows[i][4]);
    }
    EXPECT_EQ(recorded, shown);
    EXPECT_EQ(shown[6], "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd( end") << "the list's own replacement";
    EXPECT_EQ(rows.back()[4], "") << "a lone line is a request of one line";
}

TEST_F(HistoryTest, AFullFileSystemIsSaidOnceOnTheResponseLineAndTheShowGoesOn)
{
    const std::string folder = RequestRecordFolder();
    recordtest::SmallTmpfs fs(folder, 32 * 1024);
    if (!fs.ok())
        GTEST_SKIP() << "no tmpfs: " << fs.why();
    ASSERT_TRUE(fs.Fill("filler"));
    StartConnected();
    Request("Song one", "Requested by ana");
    const std::string said = Label(dlg_, "IDC_RESPONSE");
    EXPECT_TRUE(StartsWith(said, "Requests are not being recorded: ")) << said;
    EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
    // Once: the next requests do not say it again.
    ASSERT_TRUE(sim_.Command("message marker"));
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_RESPONSE") == "marker"; }));
    Request("Song two", "Requested by bo");
    Request("Song three", "Requested by cy");
    ASSERT_TRUE(sim_.Command("message marker 2"));
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_RESPONSE") == "marker 2"; }));
    EXPECT_EQ(Label(dlg_, "IDC_REQ_COUNT"), "3 requests waiting");
    EXPECT_EQ(Label(dlg_, "IDC_LOGIN"), "Connected");
    // Room again: recording goes on, the file valid.
    ASSERT_EQ(unlink((folder + "filler").c_str()), 0);
    Request("Song four", "Requested by dee");
    Stop();
    std::vector<std::vector<std::string>> rows = Rows(TodayFile());
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[1][3], "Song four");
}

TEST_F(HistoryTest, TheListFollowsTheNewestRequestUnlessTheDJScrolledUp)
{
    StartConnected();
    wxListBox* list = Ctrl<wxListBox>(dlg_, "IDC_REQUESTS");
    auto lastVisible = [&] {
        Pump();
        return list->GetTopItem() + list->GetCountPerPage() >= (int)list->GetCount();
    };
    for (int i = 0; i < 20; ++i)
        Request("Song " + std::to_string(i), "by " + std::to_string(i));
    ASSERT_TRUE(WaitFor(lastVisible)) << list->GetTopItem() << "+" << list->GetCountPerPage();
    EXPECT_GT(list->GetTopItem(), 0);
    EXPECT_EQ(Label(dlg_, "IDC_REQ_COUNT"), "20 requests waiting");

    // The DJ scrolls up to read: new requests land below, unseen.
    list->SetFirstItem(0);
    ASSERT_TRUE(WaitFor([&] { return list->GetTopItem() == 0; }));
    for (int i = 20; i < 25; ++i)
        Request("Song " + std::to_string(i), "by " + std::to_string(i));
    Pump();
    EXPECT_EQ(list->GetTopItem(), 0);
    EXPECT_EQ(Label(dlg_, "IDC_REQ_COUNT"), "25 requests waiting");
    // Back at the bottom, it follows again.
    list->EnsureVisible((int)list->GetCount() - 1);
    ASSERT_TRUE(WaitFor(lastVisible));
    for (int i = 25; i < 30; ++i)
        Request("Song " + std::to_string(i), "by " + std::to_string(i));
    EXPECT_TRUE(WaitFor(lastVisible)) << list->GetTopItem() << "+" << list->GetCountPerPage();
}

// The window grows taller and wider; the request list takes the room and
// the other controls keep their sizes and their places beside it.
TEST_F(HistoryTest, TheMainWindowGrowsAndTheRequestListTakesTheRoom)
{
    Start();
    wxListBox* list = Ctrl<wxListBox>(dlg_, "IDC_REQUESTS");
    const char* others[] = {"IDC_SERVERS", "IDC_LOGIN",  "IDC_DJ_LOGIN", "IDC_CLEAR_REQ",
                            "IDC_NEXT",    "IDC_RESTART", "IDC_SEND_REQ", "IDC_ABOUT"};
    std::map<std::string, wxSize> sizes;
    for (const char* name : others)
        sizes[name] = Ctrl<wxWindow>(dlg_, name)->GetSize();
    const wxPoint djLogin = Ctrl<wxWindow>(dlg_, "IDC_DJ_LOGIN")->GetPosition();
    const wxPoint servers = Ctrl<wxWindow>(dlg_, "IDC_SERVERS")->GetPosition();
    const wxSize before = dlg_->GetSize(), listBefore = list->GetSize();
    EXPECT_TRUE(dlg_->GetWindowStyleFlag() & wxRESIZE_BORDER);
    EXPECT_NE(dlg_->GetMaxSize(), dlg_->GetMinSize()) << "the window can be made larger";

    dlg_->SetSize(before.x + 300, before.y + 400);
    ASSERT_TRUE(WaitFor([&] { return dlg_->GetSize() == wxSize(before.x + 300, before.y + 400); }));
    ASSERT_TRUE(WaitFor([&] { return list->GetSize().y >= listBefore.y + 350; }))
        << list->GetSize().x << "x" << list->GetSize().y;
    EXPECT_GE(list->GetSize().x, listBefore.x + 250);
    for (const char* name : others)
        EXPECT_EQ(Ctrl<wxWindow>(dlg_, name)->GetSize(), sizes[name]) << name;
    EXPECT_EQ(Ctrl<wxWindow>(dlg_, "IDC_DJ_LOGIN")->GetPosition(), djLogin);
    EXPECT_EQ(Ctrl<wxWindow>(dlg_, "IDC_SERVERS")->GetPosition(), servers);
    // The admin column stays beside the list, at its top.
    EXPECT_EQ(Ctrl<wxWindow>(dlg_, "IDC_NEXT")->GetPosition().y, djLogin.y);
    EXPECT_GE(Ctrl<wxWindow>(dlg_, "IDC_NEXT")->GetPosition().x, list->GetPosition().x + list->GetSize().x);
}

// The list keeps the newest requests; older ones leave it (not the
// record) and the count says so.
TEST_F(HistoryTest, OldestRequestsLeaveTheListBeyondItsSizeAndStayInTheRecord)
{
    StartConnected();
    // 250 requests of two short lines in each packet.
    std::string body;
    for (int i = 0; i < 250; ++i)
        body += std::string(i ? "fe" : "") + "73fe62";  // "s", "b"
    const size_t packets = kMaxListedRequests / 250 + 2;
    for (size_t p = 0; p < packets; ++p) {
        ASSERT_TRUE(sim_.Command("send 18 " + body));
        ASSERT_TRUE(WaitFor([&] { return ListedRequests() + RequestsOnlyInHistory() == (p + 1) * 250; }, 60))
            << p;
    }
    const size_t all = packets * 250;
    EXPECT_EQ(ListLines(dlg_, "IDC_REQUESTS").size(), 2 * kMaxListedRequests);
    EXPECT_EQ(Label(dlg_, "IDC_REQ_COUNT"), RequestCountText(kMaxListedRequests, all - kMaxListedRequests));
    EXPECT_EQ(Label(dlg_, "IDC_REQ_COUNT"), "5000 requests waiting; 500 older ones are in the history");
    Stop();
    std::vector<HistoryRequest> day;
    std::string error;
    ASSERT_TRUE(ReadRequestDay(TodayFile(), &day, &error));
    EXPECT_EQ(day.size(), all);
}

TEST_F(HistoryTest, TheHistoryWindowSearchesAsTheDJTypesCountsExportsAndCopies)
{
    StartConnected();
    Request("Bj\xc3\xb6rk - J\xc3\xb3ga", "Requested by Zo\xc3\xab");
    Request("Nina Simone - Feeling Good", "Requested by zoe");
    Request("Joga remix", "Requested by Ana");
    Activate(dlg_);
    // Its own mnemonic opens it from the keyboard.
    PressKey(XK_h, XK_Alt_L);
    ASSERT_TRUE(WaitFor([&] { return HistoryWindow() != nullptr && HistoryWindow()->IsShown(); }));
    wxDialog* h = HistoryWindow();
    auto* table = Ctrl<wxListCtrl>(h, "IDC_HIST_TABLE");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->GetItemCount(), 3);
    EXPECT_EQ(table->GetItemText(0, 1).utf8_string(), "Joga remix") << "newest first";
    EXPECT_EQ(table->GetItemText(2, 2).utf8_string(), "Requested by Zo\xc3\xab");
    EXPECT_EQ(table->GetItemText(0, 3).utf8_string(), "Practice");
    EXPECT_EQ(table->GetItemText(0, 4).utf8_string(), "waiting");
    EXPECT_EQ(Label(h, "IDC_HIST_COUNTS"),
              "3 requests from 2 listeners\nMost requests: Requested by zoe (2), Requested by Ana (1)");

    // Real keys into the search box: without accents or capitals.
    Activate(h);
    auto* search = Ctrl<wxTextCtrl>(h, "IDC_HIST_SEARCH");
    search->SetFocus();
    ASSERT_TRUE(WaitFor([&] { return wxWindow::FindFocus() == search; }));
    TypeText("joga");
    ASSERT_TRUE(WaitFor([&] { return search->GetValue() == "joga"; }));
    EXPECT_EQ(table->GetItemCount(), 2);
    EXPECT_EQ(Label(h, "IDC_HIST_COUNTS"),
              "2 requests from 2 listeners\nMost requests: Requested by Ana (1), Requested by Zo\xc3\xab (1)");

    // Export... writes what is shown.
    const std::string out = dir_ / "export.csv";
    std::string suggested;
    SetHistoryExportChooser([&](const std::string& s) {
        suggested = s;
        return out;
    });
    Click(h, "IDC_HIST_EXPORT");
    EXPECT_EQ(suggested, "requests-" + RequestDayFileName((int64_t)time(nullptr)).substr(0, 10) + ".csv");
    std::vector<std::vector<std::string>> rows = Rows(out);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "song", "requester", "connection", "what became of it"}));
    EXPECT_EQ(rows[1][1], "Joga remix");
    EXPECT_EQ(rows[2][1], "Bj\xc3\xb6rk - J\xc3\xb3ga");

    // Copy puts the selected rows on the clipboard.
    table->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    Click(h, "IDC_HIST_COPY");
    wxString copied;
    {
        wxClipboardLocker locker;
        ASSERT_TRUE(!!locker);
        wxTextDataObject data;
        ASSERT_TRUE(wxTheClipboard->GetData(data));
        copied = data.GetText();
    }
    std::string text = copied.utf8_string();
    EXPECT_NE(text.find("\tBj\xc3\xb6rk - J\xc3\xb3ga\tRequested by Zo\xc3\xab\tPractice\twaiting\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Joga remix"), std::string::npos) << "only the selected row";
    Click(h, "IDC_HIST_CLOSE");
    EXPECT_TRUE(WaitFor([&] { return HistoryWindow() == nullptr; }));
}

// ---- A kill right after a request was shown --------------------------------

// The child: a Deckhand of its own (the parent gives it a data folder in
// the environment), connected to the simulator on port, that prints SHOWN
// once its list shows a request and then waits to be killed.
int KilledChild(int port)
{
    Studio_Init();
    wxApp::SetInstance(new wxApp);
    int argc = 1;
    char* argv[] = {const_cast<char*>("child"), nullptr};
    if (!guitest::OpenDisplay() || !wxEntryStart(argc, argv))
        return 2;
    memset(&gClientSettings, 0, sizeof(gClientSettings));
    SetEntry(0, "Practice", "127.0.0.1", port, STUDIO_MODE_PLAIN, "mira", "practice-pw");
    if (!SaveSettings())
        return 3;
    if (!DeckhandInit({}, "127.0.0.1", 9))
        return 4;
    RequestConnect(0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool said = false;
    while (std::chrono::steady_clock::now() < end) {
        Pump();
        wxListBox* list = gMainDlg ? dynamic_cast<wxListBox*>(gMainDlg->FindWindow(XRCID("IDC_REQUESTS"))) : nullptr;
        if (!said && list && list->GetCount() >= 2) {
            printf("SHOWN\n");
            fflush(stdout);
            said = true;
        }
        usleep(1000);
    }
    return 5;
}

TEST_F(HistoryTest, TheRecordIsCompleteAfterAKillRightAfterARequestWasShown)
{
    ASSERT_TRUE(sim_.Start({"--account", "mira:practice-pw:3"}));
    const std::string data = dir_ / "child-data";
    ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!StartsWith(*e, "XDG_DATA_HOME="))
            env.push_back(*e);
    env.push_back("XDG_DATA_HOME=" + data);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string port = std::to_string(sim_.port());
    char* argv[] = {const_cast<char*>(g_self), const_cast<char*>("--killed-child"), &port[0], nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, g_self, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    ASSERT_TRUE(sim_.WaitFor([](const std::string& l) { return StartsWith(l, "login client=1 result=ok"); }, 60000));
    ASSERT_TRUE(sim_.Command("request Killed song, \"live\" | Requested by kim"));
    // Read until the child says the request is on screen, then kill it.
    std::string said;
    char buf[4096];
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (said.find("SHOWN\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
        ssize_t n = read(out[0], buf, sizeof(buf));
        if (n > 0)
            said.append(buf, (size_t)n);
        else
            usleep(500);
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    ASSERT_NE(said.find("SHOWN\n"), std::string::npos) << said;
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string file = data + "/Lumacast/deckhand/requests/" + RequestDayFileName((int64_t)time(nullptr));
    std::vector<std::vector<std::string>> rows = Rows(file);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][3], "Killed song, \"live\"");
    EXPECT_EQ(rows[1][4], "Requested by kim");
    EXPECT_EQ(rows[1][5], "arrived");
}

}  // namespace

int main(int argc, char** argv)
{
    // The tests run in a folder of their own: the child is this program.
    static char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    self[n > 0 ? n : 0] = '\0';
    g_self = self;
    if (argc >= 3 && strcmp(argv[1], "--killed-child") == 0)
        return KilledChild(atoi(argv[2]));
    return RunDeckhandTests(argc, argv, &g_haveApp);
}
