// Requests that arrive while Deckhand's window is in the background: the
// desktop notification (on a session bus of the test's own, shown by the
// tests' notification service, which records every Notify call), the
// window's urgency hint, the option, and Deckhand working on without the
// service. The test process has an X server of its own, so that only the
// test decides which window is active.
#include <wx/checkbox.h>

#include "extra_options.h"
#include "gui_deckhand_util.h"
#include "request_notice.h"
#include "session_util.h"

#include <wx/eventfilter.h>

// Last: Xlib's macros (None, Status, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

using namespace dhtest;
using sessiontest::Notification;

namespace {

bool g_haveApp = false;

class NotifyTest : public DeckhandTest {
protected:
    void SetUp() override
    {
        if (!g_haveApp)
            GTEST_SKIP() << "no display";
        ASSERT_TRUE(bus_.Start());
        DeckhandTest::SetUp();
        // Every test starts from the default options.
        ASSERT_TRUE(SaveExtraOptions(ExtraOptionsPath(), ExtraOptions(), nullptr));
    }
    void TearDown() override
    {
        DeckhandTest::TearDown();
        if (other_)
            gtk_widget_destroy(other_);
        other_ = nullptr;
        server_.Stop();
        bus_.Stop();
    }

    void StartConnected(const std::vector<std::string>& args = {}, int debugPort = 9)
    {
        ASSERT_TRUE(sim_.Start({"--account", "mira:practice-pw:3"}));
        SetEntry(0, "Practice", "127.0.0.1", sim_.port(), STUDIO_MODE_PLAIN, "mira", "practice-pw");
        gClientSettings.beep_on_request = 1;
        SaveRecord();
        Start(args, debugPort);
        Connect(0);
    }

    GtkWindow* DialogWindow() { return GTK_WINDOW(dlg_->GetHandle()); }

    // Another window takes the keyboard focus, as when the DJ works in
    // another program.
    void Background()
    {
        if (!other_) {
            other_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_title(GTK_WINDOW(other_), "Playout");
            gtk_window_set_default_size(GTK_WINDOW(other_), 200, 100);
            gtk_widget_show(other_);
            ASSERT_TRUE(WaitFor([&] { return gtk_widget_get_mapped(other_); }));
        }
        gtk_window_present(GTK_WINDOW(other_));
        ASSERT_TRUE(WaitFor([&] { return !dlg_->IsActive() && gtk_window_is_active(GTK_WINDOW(other_)); }));
    }
    void Foreground()
    {
        gtk_window_present(DialogWindow());
        ASSERT_TRUE(WaitFor([&] { return dlg_->IsActive(); }));
    }

    // The urgency hint as the window manager reads it.
    bool Urgent()
    {
        GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(DialogWindow()));
        Display* x = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(w));
        XWMHints* hints = XGetWMHints(x, GDK_WINDOW_XID(w));
        bool urgent = hints && (hints->flags & XUrgencyHint);
        if (hints)
            XFree(hints);
        return urgent;
    }

    void Request(const std::string& song, const std::string& by)
    {
        size_t before = ListLines(dlg_, "IDC_REQUESTS").size();
        ASSERT_TRUE(sim_.Command("request " + song + " | " + by));
        ASSERT_TRUE(WaitFor([&] { return ListLines(dlg_, "IDC_REQUESTS").size() == before + 2; }));
    }

    std::vector<Notification> WaitCalls(size_t n, double seconds = 20)
    {
        WaitFor([&] { return server_.Calls().size() >= n; }, seconds);
        return server_.Calls();
    }

    // Serves the window for a while, so a wrongly sent notification would
    // have arrived.
    void Serve(double seconds)
    {
        WaitFor([] { return false; }, seconds);
    }

    sessiontest::PrivateBus bus_;
    sessiontest::NotificationServer server_;
    GtkWidget* other_ = nullptr;
};

TEST_F(NotifyTest, ARequestInTheBackgroundIsNotifiedAndMarksTheWindowUntilItIsActive)
{
    ASSERT_TRUE(server_.Start());
    StartConnected();
    Background();
    EXPECT_FALSE(Urgent());
    Request("Tune & Co <live>", "Requested by Ann");
    std::vector<Notification> calls = WaitCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "Song request");
    EXPECT_EQ(calls[0].body, "Tune & Co <live>\nRequested by Ann");
    EXPECT_EQ(calls[0].app, "deckhand");
    EXPECT_EQ(calls[0].icon, "deckhand");
    EXPECT_EQ(calls[0].actions, "default,Show");
    EXPECT_EQ(calls[0].replaces, 0u);
    EXPECT_TRUE(WaitFor([&] { return Urgent(); }));

    Foreground();
    EXPECT_TRUE(WaitFor([&] { return !Urgent(); }));
}

TEST_F(NotifyTest, AServiceThatReadsMarkupGetsTheTextsEscaped)
{
    ASSERT_TRUE(server_.Start({"--markup"}));
    StartConnected();
    Background();
    Request("Tune & Co <live>", "Requested by Ann");
    std::vector<Notification> calls = WaitCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, "Tune &amp; Co &lt;live&gt;\nRequested by Ann");
}

TEST_F(NotifyTest, ABurstIsMergedIntoOneNotificationEveryFiveSeconds)
{
    ASSERT_TRUE(server_.Start());
    StartConnected();
    Background();
    auto sent = std::chrono::steady_clock::now();
    Request("Song 1", "by one");
    ASSERT_EQ(WaitCalls(1).size(), 1u);
    for (int i = 2; i <= 5; ++i)
        Request("Song " + std::to_string(i), "by " + std::to_string(i));
    // The first was shown no earlier than the first request was sent, so
    // the next one cannot come before 5 s after that.
    while (std::chrono::steady_clock::now() < sent + std::chrono::milliseconds(4500)) {
        ASSERT_EQ(server_.Calls().size(), 1u);
        Serve(0.05);
    }
    std::vector<Notification> calls = WaitCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].summary, "Song request");
    EXPECT_EQ(calls[1].body, "5 new requests\nSong 5\nby 5");
    EXPECT_EQ(calls[1].replaces, calls[0].id);
    Serve(1);
    EXPECT_EQ(server_.Calls().size(), 2u);
}

TEST_F(NotifyTest, NothingWhileTheWindowIsActive)
{
    ASSERT_TRUE(server_.Start());
    StartConnected();
    Foreground();
    Request("Seen song", "by the DJ");
    Serve(1);
    EXPECT_TRUE(server_.Calls().empty());
    EXPECT_FALSE(Urgent());

    // The request seen while active is not counted later.
    Background();
    Request("Unseen song", "by someone");
    std::vector<Notification> calls = WaitCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, "Unseen song\nby someone");
}

TEST_F(NotifyTest, TheOptionTurnedOffInTheOptionsDialogShowsNothingAndIsKept)
{
    ASSERT_TRUE(server_.Start());
    StartConnected();
    Prompts prompts;
    InDialog(prompts, "IDC_OPTIONS", [&](wxDialog* d) {
        auto* box = Ctrl<wxCheckBox>(d, "IDC_NOTIFY");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->GetLabel(), "Show a notification for requests");
        EXPECT_TRUE(box->GetValue());
        box->SetValue(false);
        Click(d, "IDC_SAVE");
    });
    EXPECT_FALSE(NotifyOnRequests());
    Background();
    Request("Quiet song", "by nobody");
    Serve(1.5);
    EXPECT_TRUE(server_.Calls().empty());
    Stop();
    EXPECT_NE(guitest::ReadFile(ExtraOptionsPath()).find("\nnotify_on_requests=0\n"), std::string::npos);
    EXPECT_NE(guitest::ReadFile(ExtraOptionsPath()).find("\nreconnect_on_drop=1\n"), std::string::npos);

    // The next start reads it back.
    Start();
    EXPECT_FALSE(NotifyOnRequests());
    Stop();
    SetNotifyOnRequests(true);
}

TEST_F(NotifyTest, ClickingTheNotificationBringsDeckhandBack)
{
    ASSERT_TRUE(server_.Start());
    StartConnected();
    Background();
    Request("Click me", "by Ann");
    ASSERT_EQ(WaitCalls(1).size(), 1u);
    server_.Click();
    EXPECT_TRUE(WaitFor([&] { return dlg_->IsActive(); }));
    EXPECT_TRUE(WaitFor([&] { return !Urgent(); }));
}

TEST_F(NotifyTest, WithoutTheServiceDeckhandWorksOnAndTracesOneLine)
{
    std::string trace = CaptureStdout([&] {
        StartConnected();
        Background();
        // No service yet: the requests arrive, the sound plays, nothing
        // is shown; 5 s later the merged one fails quietly too.
        Request("Song 1", "by one");
        Request("Song 2", "by two");
        ASSERT_TRUE(WaitFor([&] { return sound_.Plays().size() >= 1; }));
        Serve(6);

        // The service comes: the next one is shown.
        ASSERT_TRUE(server_.Start());
        Request("Song 3", "by three");
        std::vector<Notification> calls = WaitCalls(1, 20);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].body, "3 new requests\nSong 3\nby three");

        // It vanishes in the middle of the show: Deckhand goes on.
        server_.Stop();
        Serve(5.5);
        Request("Song 4", "by four");
        Serve(1);
        ASSERT_TRUE(sim_.Command("message still here"));
        EXPECT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_RESPONSE") == "still here"; }));
        Foreground();
        Stop();
    });
    size_t lines = 0;
    for (size_t at = trace.find("Notification not shown"); at != std::string::npos;
         at = trace.find("Notification not shown", at + 1))
        ++lines;
    // One for the first stretch without the service, one after it vanished.
    EXPECT_EQ(lines, 2u) << trace;
}

// Records every button click and swallows it, so a key press can be
// checked without what the button would do.
class ClickRecorder : public wxEventFilter {
public:
    ClickRecorder() { wxEvtHandler::AddFilter(this); }
    ~ClickRecorder() override { wxEvtHandler::RemoveFilter(this); }
    int FilterEvent(wxEvent& e) override
    {
        if (e.GetEventType() != wxEVT_BUTTON)
            return Event_Skip;
        ids.push_back(e.GetId());
        return Event_Processed;
    }
    std::vector<int> ids;
};

// A real key press through the X server (XTest), Alt held when asked.
void PressKey(KeySym key, bool alt)
{
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    KeyCode altCode = XKeysymToKeycode(x, XK_Alt_L);
    KeyCode code = XKeysymToKeycode(x, key);
    if (alt)
        XTestFakeKeyEvent(x, altCode, True, 0);
    XTestFakeKeyEvent(x, code, True, 0);
    XTestFakeKeyEvent(x, code, False, 0);
    if (alt)
        XTestFakeKeyEvent(x, altCode, False, 0);
    XFlush(x);
}

TEST_F(NotifyTest, MainDialogMnemonicsPressTheirButtons)
{
    Start();
    Foreground();
    struct Key {
        const char* button;
        KeySym key;
        const char* shown;
    } keys[] = {
        {"IDC_SERVERS", XK_c, "Connections"},     {"IDC_LOGIN", XK_o, "Disconnected"},
        {"IDC_DJ_LOGIN", XK_l, "DJ Login"},       {"IDC_DJ_LOG_OUT", XK_u, "DJ Logout"},
        {"IDC_DO_REQ", XK_s, "Show Req Ded."},    {"IDC_SHOW_DED_TO", XK_t, "Show Ded. To."},
        {"IDC_CLEAR_REQ", XK_e, "Clear Req. List"}, {"IDC_NEXT", XK_n, "ADJ Next"},
        {"IDC_BCAST", XK_b, "Broadcast Msg"},     {"IDC_DOSPAM", XK_m, "Do Spam"},
        {"IDC_DIE", XK_d, "Die"},                 {"IDC_RESTART", XK_r, "Restart"},
        {"IDC_SEND_REQ", XK_q, "Request Song"},   {"IDC_COUNT", XK_i, "Count Me In"},
        {"IDC_FORCE_OFF", XK_f, "ADJ Force Off"}, {"IDC_FORCE_ON", XK_y, "ADJ Play"},
        {"IDC_RELOAD", XK_j, "ADJ Reload"},       {"IDC_OPTIONS", XK_p, "Options..."},
        {"IDC_ABOUT", XK_a, "About..."},
    };
    ClickRecorder clicks;
    for (const Key& k : keys) {
        SCOPED_TRACE(k.button);
        EXPECT_EQ(Label(dlg_, k.button), k.shown);
        size_t before = clicks.ids.size();
        PressKey(k.key, true);
        ASSERT_TRUE(WaitFor([&] { return clicks.ids.size() > before; }));
        EXPECT_EQ(clicks.ids.back(), XRCID(k.button));
    }
}

TEST_F(NotifyTest, DeleteKeyRemovesTheSelectedRequest)
{
    StartConnected();
    Foreground();
    Request("one", "by a");
    Request("two", "by b");
    Request("three", "by c");
    wxListBox* list = Ctrl<wxListBox>(dlg_, "IDC_REQUESTS");
    list->SetFocus();
    list->SetSelection(3);  // the requester line of "two"
    ASSERT_TRUE(WaitFor([&] { return wxWindow::FindFocus() == list; }));
    PressKey(XK_Delete, false);
    ASSERT_TRUE(WaitFor([&] { return ListLines(dlg_, "IDC_REQUESTS").size() == 4; }));
    EXPECT_EQ(ListLines(dlg_, "IDC_REQUESTS"), (std::vector<std::string>{"one", "by a", "three", "by c"}));
}

}  // namespace

int main(int argc, char** argv)
{
    // A display of this process alone; without Xvfb, the shared one.
    sessiontest::PrivateDisplay display;
    if (!display.Start())
        fprintf(stderr, "no private X server; using DISPLAY=%s\n", getenv("DISPLAY") ? getenv("DISPLAY") : "");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    return RunDeckhandTests(argc, argv, &g_haveApp);
}
