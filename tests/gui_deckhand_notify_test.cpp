// Requests that arrive while Deckhand's window is in the background: the
// desktop notification (on a session bus of the test's own, shown by the
// tests' notification service, which records every Notify call), the
// window's urgency hint, the option, and Deckhand working on without the
// service; and the keyboard (Tab order, mnemonics, Enter and Escape in the
// text boxes, Delete in the request list) with real key events. The test
// process has an X server of its own, so that only the test decides which
// window is active and gets the keys.
#include <wx/checkbox.h>

#include "extra_options.h"
#include "gui_deckhand_util.h"
#include "request_notice.h"
#include "session_util.h"

#include <map>
#include <set>

#include <wx/button.h>
#include <wx/eventfilter.h>
#include <wx/textctrl.h>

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

// ---- Keyboard: Tab order, mnemonics, the text boxes, Delete ------------------------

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

// A real key press through the X server (XTest), with a modifier key held
// when one is given.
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

// Types lower-case letters, digits and spaces key by key.
void TypeText(const std::string& text)
{
    for (char c : text)
        PressKey(c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str()));
}

// The window that has the keyboard focus, by its layout name.
std::string FocusName()
{
    wxWindow* w = wxWindow::FindFocus();
    return w ? w->GetName().utf8_string() : "(none)";
}

// The mnemonic letter of each button in w (lower case), by button name.
std::map<std::string, char> Mnemonics(wxWindow* w)
{
    std::map<std::string, char> out;
    for (wxWindow* c : w->GetChildren()) {
        if (!dynamic_cast<wxButton*>(c))
            continue;
        wxString label = c->GetLabel();
        char letter = 0;
        for (size_t i = 0; i + 1 < label.length(); ++i) {
            if (label[i] == '&' && label[i + 1] == '&') {
                ++i;
            } else if (label[i] == '&') {
                letter = (char)wxTolower(label[i + 1]);
                break;
            }
        }
        out[c->GetName().utf8_string()] = letter;
    }
    return out;
}

class KeyboardTest : public DeckhandTest {
protected:
    void SetUp() override
    {
        if (!g_haveApp)
            GTEST_SKIP() << "no display";
        DeckhandTest::SetUp();
    }

    void StartConnected()
    {
        ASSERT_TRUE(sim_.Start({"--account", "mira:practice-pw:3"}));
        SetEntry(0, "Practice", "127.0.0.1", sim_.port(), STUDIO_MODE_PLAIN, "mira", "practice-pw");
        SaveRecord();
        Start();
        Connect(0);
    }

    // Gives a window of this process the keyboard, as a click on it would.
    void Activate(wxTopLevelWindow* w)
    {
        gtk_window_present(GTK_WINDOW(w->GetHandle()));
        ASSERT_TRUE(WaitFor([&] { return w->IsActive(); })) << w->GetName();
    }

    void Request(const std::string& song, const std::string& by)
    {
        size_t before = ListLines(dlg_, "IDC_REQUESTS").size();
        ASSERT_TRUE(sim_.Command("request " + song + " | " + by));
        ASSERT_TRUE(WaitFor([&] { return ListLines(dlg_, "IDC_REQUESTS").size() == before + 2; }));
    }

    // The controls the focus visits with Tab (or Shift+Tab) from the named
    // one until it is back there; "(stuck)" ends a walk that stops moving,
    // "(no way back)" one that never returns.
    std::vector<std::string> TabWalk(wxWindow* top, const char* from, KeySym modifier = NoSymbol)
    {
        std::vector<std::string> seen;
        wxWindow* first = Ctrl<wxWindow>(top, from);
        if (!first)
            return seen;
        first->SetFocus();
        if (!WaitFor([&] { return wxWindow::FindFocus() == first; })) {
            seen.push_back("(focus not set)");
            return seen;
        }
        seen.push_back(from);
        for (int i = 0; i < 40; ++i) {
            wxWindow* before = wxWindow::FindFocus();
            PressKey(XK_Tab, modifier);
            if (!WaitFor([&] { return wxWindow::FindFocus() != before && wxWindow::FindFocus(); }, 10)) {
                seen.push_back("(stuck)");
                return seen;
            }
            if (wxWindow::FindFocus() == first)
                return seen;
            seen.push_back(FocusName());
        }
        seen.push_back("(no way back)");
        return seen;
    }

    // Presses each Alt+letter in w and checks the click reached its own
    // button; also that every button has a letter of its own.
    void CheckMnemonics(wxWindow* w, const std::map<std::string, char>& want)
    {
        std::map<std::string, char> have = Mnemonics(w);
        EXPECT_EQ(have, want);
        std::set<char> letters;
        for (const auto& b : have) {
            EXPECT_NE(b.second, 0) << b.first << " has no mnemonic";
            EXPECT_TRUE(letters.insert(b.second).second) << b.first << ": '" << b.second << "' twice";
        }
        ClickRecorder clicks;
        for (const auto& b : want) {
            SCOPED_TRACE(b.first);
            size_t before = clicks.ids.size();
            PressKey(XStringToKeysym(std::string(1, b.second).c_str()), XK_Alt_L);
            ASSERT_TRUE(WaitFor([&] { return clicks.ids.size() > before; }));
            EXPECT_EQ(clicks.ids.size(), before + 1);
            EXPECT_EQ(clicks.ids.back(), XRCID(b.first.c_str()));
        }
    }

    // Opens a text box with the named button of w and, once it is on
    // screen, types text and ends it with key. False when the key did not
    // end the box (it is then cancelled, so the test goes on).
    bool AnswerTextBox(Prompts& prompts, wxWindow* w, const char* button, const std::string& text, KeySym key)
    {
        bool ended = false, shown = false;
        prompts.Show([&](wxDialog* box) {
            shown = true;
            gtk_window_present(GTK_WINDOW(box->GetHandle()));
            bool ready = WaitFor([&] {
                return box->IsActive() && dynamic_cast<wxTextCtrl*>(wxWindow::FindFocus()) &&
                       wxGetTopLevelParent(wxWindow::FindFocus()) == box;
            });
            EXPECT_TRUE(ready) << "the text box did not take the keyboard";
            if (ready) {
                TypeText(text);
                auto* field = dynamic_cast<wxTextCtrl*>(wxWindow::FindFocus());
                EXPECT_TRUE(WaitFor([&] { return field->GetValue() == wxString::FromUTF8(text.c_str()); }))
                    << field->GetValue();
                PressKey(key);
                ended = WaitFor([&] { return !box->IsModal(); }, 10);
            }
            if (box->IsModal())
                box->EndModal(wxID_CANCEL);
        });
        Click(w, button);
        EXPECT_TRUE(shown) << button << ": no text box";
        return shown && ended;
    }
};

TEST_F(KeyboardTest, MainDialogMnemonicsPressTheirButtons)
{
    Start();
    Activate(dlg_);
    struct Key {
        const char* button;
        const char* shown;
    } keys[] = {
        {"IDC_SERVERS", "Connections"},     {"IDC_LOGIN", "Disconnected"},   {"IDC_DJ_LOGIN", "DJ Login"},
        {"IDC_DJ_LOG_OUT", "DJ Logout"},    {"IDC_DO_REQ", "Show Req Ded."}, {"IDC_SHOW_DED_TO", "Show Ded. To."},
        {"IDC_CLEAR_REQ", "Clear Req. List"}, {"IDC_NEXT", "ADJ Next"},      {"IDC_BCAST", "Broadcast Msg"},
        {"IDC_DOSPAM", "Do Spam"},          {"IDC_DIE", "Die"},              {"IDC_RESTART", "Restart"},
        {"IDC_SEND_REQ", "Request Song"},   {"IDC_COUNT", "Count Me In"},    {"IDC_FORCE_OFF", "ADJ Force Off"},
        {"IDC_FORCE_ON", "ADJ Play"},       {"IDC_RELOAD", "ADJ Reload"},    {"IDC_OPTIONS", "Options..."},
        {"IDC_ABOUT", "About..."},          {"IDC_HISTORY", "History..."},
    };
    for (const Key& k : keys)
        EXPECT_EQ(Label(dlg_, k.button), k.shown);
    CheckMnemonics(dlg_, {{"IDC_SERVERS", 'c'},    {"IDC_LOGIN", 'o'},    {"IDC_DJ_LOGIN", 'l'},
                          {"IDC_DJ_LOG_OUT", 'u'}, {"IDC_DO_REQ", 's'},   {"IDC_SHOW_DED_TO", 't'},
                          {"IDC_CLEAR_REQ", 'e'},  {"IDC_NEXT", 'n'},     {"IDC_BCAST", 'b'},
                          {"IDC_DOSPAM", 'm'},     {"IDC_DIE", 'd'},      {"IDC_RESTART", 'r'},
                          {"IDC_SEND_REQ", 'q'},   {"IDC_COUNT", 'i'},    {"IDC_FORCE_OFF", 'f'},
                          {"IDC_FORCE_ON", 'y'},   {"IDC_RELOAD", 'j'},   {"IDC_OPTIONS", 'p'},
                          {"IDC_ABOUT", 'a'},      {"IDC_HISTORY", 'h'}});
}

TEST_F(KeyboardTest, ConnectionManagerMnemonicsPressTheirButtons)
{
    SetEntry(0, "Practice", "127.0.0.1", 10001, STUDIO_MODE_PLAIN, "mira", "practice-pw");
    SaveRecord();
    Start();
    Prompts prompts;
    InDialog(prompts, "IDC_SERVERS", [&](wxDialog* d) {
        Activate(d);
        CheckMnemonics(d, {{"IDC_NEW", 'n'},
                           {"IDC_DELETE", 'd'},
                           {"IDC_FORGET_PIN", 'f'},
                           {"IDC_CONNECT", 'c'},
                           {"IDC_EXIT", 'x'}});
        EXPECT_EQ(Label(d, "IDC_FORGET_PIN"), "Forget Certificate");
        EXPECT_EQ(Label(d, "IDC_EXIT"), "Exit");
    });
}

// Tab visits every control in the order the window shows them: down each
// column, the columns and rows from left to right and top to bottom, and
// Shift+Tab the other way round.
TEST_F(KeyboardTest, TabVisitsTheButtonsInLayoutOrder)
{
    SetEntry(0, "Practice", "127.0.0.1", 10001, STUDIO_MODE_PLAIN, "mira", "practice-pw");
    SaveRecord();
    Start();
    Activate(dlg_);
    const std::vector<std::string> mainOrder = {
        "IDC_SERVERS",  "IDC_LOGIN",   "IDC_DJ_LOGIN",  "IDC_DJ_LOG_OUT", "IDC_DO_REQ", "IDC_SHOW_DED_TO",
        "IDC_CLEAR_REQ", "IDC_REQUESTS", "IDC_HISTORY", "IDC_NEXT",    "IDC_BCAST",      "IDC_DOSPAM", "IDC_DIE",
        "IDC_RESTART",  "IDC_SEND_REQ", "IDC_COUNT",    "IDC_FORCE_OFF",  "IDC_FORCE_ON", "IDC_RELOAD",
        "IDC_OPTIONS",  "IDC_ABOUT",
    };
    EXPECT_EQ(TabWalk(dlg_, "IDC_SERVERS"), mainOrder);
    std::vector<std::string> back = {"IDC_SERVERS"};
    back.insert(back.end(), mainOrder.rbegin(), mainOrder.rend() - 1);
    EXPECT_EQ(TabWalk(dlg_, "IDC_SERVERS", XK_Shift_L), back);

    Prompts prompts;
    InDialog(prompts, "IDC_SERVERS", [&](wxDialog* d) {
        Activate(d);
        const std::vector<std::string> managerOrder = {
            "IDC_CONLIST", "IDC_BOTNAME", "IDC_BOTIP",  "IDC_USERNAME",   "IDC_PASS",    "IDC_PORT",
            "IDC_CONNTYPE", "IDC_NEW",    "IDC_DELETE", "IDC_FORGET_PIN", "IDC_CONNECT", "IDC_EXIT",
        };
        EXPECT_EQ(TabWalk(d, "IDC_CONLIST"), managerOrder);
        std::vector<std::string> managerBack = {"IDC_CONLIST"};
        managerBack.insert(managerBack.end(), managerOrder.rbegin(), managerOrder.rend() - 1);
        EXPECT_EQ(TabWalk(d, "IDC_CONLIST", XK_Shift_L), managerBack);
    });
}

// In every box that asks for a text, Enter sends what was typed and Escape
// sends nothing.
TEST_F(KeyboardTest, TextBoxesSendWithEnterAndCancelWithEscape)
{
    StartConnected();
    Activate(dlg_);
    Prompts prompts;
    struct Case {
        const char* button;
        int code;
    } cases[] = {{"IDC_BCAST", 34}, {"IDC_DO_REQ", 19}, {"IDC_SHOW_DED_TO", 21}, {"IDC_SEND_REQ", 20}};
    std::vector<std::string> want;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        EXPECT_TRUE(AnswerTextBox(prompts, dlg_, c.button, "not this", XK_Escape));
        EXPECT_TRUE(AnswerTextBox(prompts, dlg_, c.button, "hey 1", XK_Return));
        want.push_back(std::to_string(c.code) + ":6:" + "6865792031" "00");
        ASSERT_TRUE(sim_.WaitForPrefix("rx client=1 cmd=" + std::to_string(c.code) + " ", 5000));
    }
    Click(dlg_, "IDC_NEXT");  // a marker after everything above
    ASSERT_TRUE(sim_.WaitForPrefix("rx client=1 cmd=51 ", 5000));
    want.push_back("51:0:");
    EXPECT_EQ(Received(sim_), want);

    // The connection manager's name box: Escape adds nothing, Enter adds.
    InDialog(prompts, "IDC_SERVERS", [&](wxDialog* d) {
        Activate(d);
        EXPECT_TRUE(AnswerTextBox(prompts, d, "IDC_NEW", "not this", XK_Escape));
        EXPECT_EQ(ListLines(d, "IDC_CONLIST"), std::vector<std::string>{"Practice"});
        EXPECT_TRUE(AnswerTextBox(prompts, d, "IDC_NEW", "studio b", XK_Return));
        EXPECT_EQ(ListLines(d, "IDC_CONLIST"), (std::vector<std::string>{"Practice", "studio b"}));
    });
    EXPECT_EQ(std::string(gClientSettings.connections[1].name), "studio b");
}

TEST_F(KeyboardTest, DeleteKeyRemovesTheSelectedRequest)
{
    StartConnected();
    Activate(dlg_);
    Request("one", "by a");
    Request("two", "by b");
    Request("three", "by c");
    wxListBox* list = Ctrl<wxListBox>(dlg_, "IDC_REQUESTS");
    list->SetFocus();
    list->SetSelection(3);  // the requester line of "two"
    ASSERT_TRUE(WaitFor([&] { return wxWindow::FindFocus() == list; }));
    PressKey(XK_Delete);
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
