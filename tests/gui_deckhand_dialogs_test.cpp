// Deckhand's command buttons, request list, connection manager, options and
// About box, driven in the real dialogs under X against the real bot
// simulator; what went over the wire is read from its packet log, what was
// kept from the settings file written at exit.
#include <set>

#include <wx/checkbox.h>
#include <wx/regex.h>
#include <wx/radiobox.h>
#include <wx/textctrl.h>

#include "dialogs.h"
#include "gui_deckhand_util.h"
#include "platform/access.h"
#include "platform/wxaccess.h"

using namespace dhtest;
using studiotest::StartsWith;

namespace {

// Set through the pointer main hands to RunDeckhandTests; every DialogsTest skips while it is
// false.
bool g_haveApp = false;

// Builds a command event with the target's id and the given selection (-1 for none), runs it
// through the target's own handler at once, then pumps so whatever the handler started can finish.
void SendEvent(wxWindow* target, wxEventType type, int selection = -1)
{
    wxCommandEvent e(type, target->GetId());
    e.SetEventObject(target);
    e.SetInt(selection);
    target->GetEventHandler()->ProcessEvent(e);
    Pump();
}

class DialogsTest : public DeckhandTest {
protected:
    void SetUp() override
    {
        // The check comes before DeckhandTest::SetUp so nothing of the base runs without an
        // application.
        if (!g_haveApp)
            GTEST_SKIP() << "no display";
        DeckhandTest::SetUp();
    }

    // The simulator must be running first, since entry 0 takes its port; the record is saved
    // before Start so the client loads that entry.
    void StartWithBot()
    {
        ASSERT_TRUE(sim_.Start({"--account", "mira:practice-pw:3"}));
        SetEntry(0, "Practice", "127.0.0.1", sim_.port(), STUDIO_MODE_PLAIN, "mira", "practice-pw");
        SaveRecord();
        Start();
    }

    // Records each dialog and message box shown, with kind, title, text and style, and holds the
    // answers set up with Type and Press before the click that raises them.
    Prompts prompts_;
};

TEST_F(DialogsTest, PlainCommandsSendTheirCodesAtOnce)
{
    StartWithBot();
    Connect();
    struct Case {
        const char* button;
        int code;
    } cases[] = {
        {"IDC_DJ_LOGIN", 17}, {"IDC_DJ_LOG_OUT", 16}, {"IDC_COUNT", 48}, {"IDC_FORCE_OFF", 49},
        {"IDC_FORCE_ON", 50}, {"IDC_NEXT", 51},       {"IDC_RELOAD", 52}, {"IDC_DOSPAM", 32},
        {"IDC_RESTART", 35},  {"IDC_DIE", 33},
    };
    std::vector<std::string> want;
    for (const Case& c : cases) {
        Click(dlg_, c.button);
        // Plain commands carry no payload: code, length 0, empty hex.
        want.push_back(std::to_string(c.code) + ":0:");
        // Each click waits for its rx line before the next, so the log order matches the click
        // order.
        ASSERT_TRUE(sim_.WaitForPrefix("rx client=1 cmd=" + std::to_string(c.code) + " ", 5000)) << c.button;
    }
    // The whole received log is compared, so any extra or missing packet fails.
    EXPECT_EQ(Received(sim_), want);
    EXPECT_TRUE(prompts_.seen.empty());  // nothing asked, not even for Die
}

TEST_F(DialogsTest, PlainCommandWhileDisconnectedSaysSo)
{
    Start();
    // With no session the click only writes the not-connected line into the response field.
    Click(dlg_, "IDC_COUNT");
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_RESPONSE") == "We are not connected to Stagehand!\n"; }))
        << Label(dlg_, "IDC_RESPONSE");
}

// Each typed text goes out as its UTF-8 bytes plus a closing zero byte: "abc" is 61 62 63 00, four
// bytes, and café is six, 63 61 66 C3 A9 00.
TEST_F(DialogsTest, TextCommandsPromptAndSendUtf8WithTheirNul)
{
    StartWithBot();
    Connect();
    struct Case {
        const char* button;
        const char* prompt;
        int code;
        std::string typed, hex;
    } cases[] = {
        {"IDC_BCAST", "What text would you like to broadcast?", 34, "abc", "61626300"},
        {"IDC_DO_REQ",
         "What text do you want to display for this request?\n(Preview: Current song requested by Your Text)", 19,
         "Mira", "4d69726100"},
        {"IDC_SHOW_DED_TO",
         "What text do you want to display for this dedication?\n(Preview: Current song is dedicated to: Your Text)",
         21, "caf\xC3\xA9", "636166c3a900"},
        {"IDC_SEND_REQ", "What song do you want to request?", 20, "\xE2\x99\xAA", "e299aa00"},
    };
    std::vector<std::string> want;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        // seen is cleared and the answer set before each click, so seen[0] is this button's
        // prompt.
        prompts_.seen.clear();
        prompts_.Type(c.typed);
        Click(dlg_, c.button);
        ASSERT_EQ(prompts_.seen.size(), 1u);
        EXPECT_EQ(prompts_.seen[0].kind, "text");
        EXPECT_EQ(prompts_.seen[0].title, "User Input");
        EXPECT_EQ(prompts_.seen[0].text, c.prompt);
        // The length is the hex string's size halved, two digits per byte.
        want.push_back(std::to_string(c.code) + ":" + std::to_string(c.hex.size() / 2) + ":" + c.hex);
        ASSERT_TRUE(sim_.WaitForPrefix("rx client=1 cmd=" + std::to_string(c.code) + " ", 5000));
    }
    // Cancel and an empty text send nothing.
    prompts_.Press(wxID_CANCEL);
    // Each of these two clicks raises a prompt whose answer, Cancel or empty text, ends the
    // command without a packet.
    Click(dlg_, "IDC_BCAST");
    prompts_.Type("");
    Click(dlg_, "IDC_SEND_REQ");
    // Too long for one packet: the library's message, nothing sent.
    prompts_.Type(std::string(4096, 'x'));
    Click(dlg_, "IDC_BCAST");
    // Waited for, as the line may appear only after the click returns.
    ASSERT_TRUE(WaitFor([&] {
        return Label(dlg_, "IDC_RESPONSE") == "Error sending data to Stagehand: packet too large\n";
    })) << Label(dlg_, "IDC_RESPONSE");
    Click(dlg_, "IDC_NEXT");  // a marker after everything above
    // Once cmd=51 is logged, any packet from the cancelled, empty or oversized commands would
    // already be in the log, so the comparison below catches it.
    ASSERT_TRUE(sim_.WaitForPrefix("rx client=1 cmd=51 ", 5000));
    want.push_back("51:0:");
    EXPECT_EQ(Received(sim_), want);
}

TEST_F(DialogsTest, TextCommandsWhileDisconnectedAskNothing)
{
    Start();
    // None of the four text buttons opens its prompt without a session.
    for (const char* b : {"IDC_BCAST", "IDC_DO_REQ", "IDC_SHOW_DED_TO", "IDC_SEND_REQ"})
        Click(dlg_, b);
    Pump();
    EXPECT_TRUE(prompts_.seen.empty());
    // The response field keeps its initial text: nothing was written to it.
    EXPECT_EQ(Label(dlg_, "IDC_RESPONSE"), "Response from Server");
}

// The cases show requests held as pairs of lines: a click on either line of a pair removes both, a
// last unpaired line goes alone, and no selection removes nothing.
TEST_F(DialogsTest, DoubleClickRemovesTheWholeRequest)
{
    Start();
    struct Case {
        std::vector<std::string> lines;
        int clicked;
        std::vector<std::string> left;
    } cases[] = {
        {{"a", "b", "c", "d"}, 1, {"c", "d"}},
        {{"a", "b", "c", "d"}, 2, {"a", "b"}},
        {{"a", "b", "c", "d"}, 0, {"c", "d"}},
        {{"a", "b", "c"}, 2, {"a", "b"}},
        {{"a", "b", "c"}, -1, {"a", "b", "c"}},
        {{}, -1, {}},
    };
    wxListBox* list = Ctrl<wxListBox>(dlg_, "IDC_REQUESTS");
    for (const Case& c : cases) {
        // Cleared and refilled so each case starts from its own lines.
        list->Clear();
        for (const std::string& l : c.lines)
            list->Append(l);
        // With -1 nothing is selected and the event carries -1.
        if (c.clicked >= 0)
            list->SetSelection(c.clicked);
        SendEvent(list, wxEVT_LISTBOX_DCLICK, c.clicked);
        EXPECT_EQ(ListLines(dlg_, "IDC_REQUESTS"), c.left) << c.clicked;
    }
    list->Append("x");
    Click(dlg_, "IDC_CLEAR_REQ");
    EXPECT_TRUE(ListLines(dlg_, "IDC_REQUESTS").empty());
    // Clearing an empty list leaves it empty.
    Click(dlg_, "IDC_CLEAR_REQ");
    EXPECT_TRUE(ListLines(dlg_, "IDC_REQUESTS").empty());
}

// ---- Connection manager -------------------------------------------------------------

TEST_F(DialogsTest, ConnectionManagerWithNothingSaved)
{
    Start();
    // InDialog clicks the button and runs the body with the dialog it opens; the count below shows
    // the dialog itself is recorded as seen[0].
    InDialog(prompts_, "IDC_SERVERS", [&](wxDialog* d) {
        EXPECT_EQ(d->GetTitle(), "Connection Manager");
        EXPECT_EQ(Ctrl<wxListBox>(d, "IDC_CONLIST")->GetCount(), 0u);
        // With no entry selected each field is disabled and blank.
        for (const char* f : {"IDC_BOTNAME", "IDC_BOTIP", "IDC_USERNAME", "IDC_PASS", "IDC_PORT"}) {
            EXPECT_FALSE(Ctrl<wxWindow>(d, f)->IsEnabled()) << f;
            EXPECT_EQ(Ctrl<wxTextCtrl>(d, f)->GetValue(), "") << f;
        }
        EXPECT_EQ(Ctrl<wxRadioBox>(d, "IDC_CONNTYPE")->GetSelection(), 0);
        EXPECT_EQ(Ctrl<wxRadioBox>(d, "IDC_CONNTYPE")->GetStringSelection(), "Auto");
        // One OK for each error box, raised by Delete and then Connect.
        prompts_.Press(wxID_OK);
        prompts_.Press(wxID_OK);
        Click(d, "IDC_DELETE");
        Click(d, "IDC_CONNECT");
        ASSERT_EQ(prompts_.seen.size(), 3u);  // the dialog itself, then the two errors
        for (int i = 1; i < 3; ++i) {
            EXPECT_EQ(prompts_.seen[i].text, "Error: You do not have any connection selected!");
            EXPECT_EQ(prompts_.seen[i].title, "Error");
        }
        // The errors leave the manager open; only Exit ends its modal loop.
        EXPECT_TRUE(d->IsModal());
        Click(d, "IDC_EXIT");
        EXPECT_FALSE(d->IsModal());
    });
}

TEST_F(DialogsTest, NewEditAndDeleteReachTheSettingsFile)
{
    Start();
    InDialog(prompts_, "IDC_SERVERS", [&](wxDialog* d) {
        // The name is answered before New raises its prompt.
        prompts_.Type("Home");
        Click(d, "IDC_NEW");
        EXPECT_EQ(ListLines(d, "IDC_CONLIST"), std::vector<std::string>{"Home"});
        EXPECT_EQ(Ctrl<wxListBox>(d, "IDC_CONLIST")->GetSelection(), 0);
        EXPECT_EQ(Ctrl<wxTextCtrl>(d, "IDC_BOTNAME")->GetValue(), "Home");
        EXPECT_EQ(Ctrl<wxTextCtrl>(d, "IDC_BOTIP")->GetValue(), "localhost");
        EXPECT_EQ(Ctrl<wxTextCtrl>(d, "IDC_USERNAME")->GetValue(), "YourBotNick");
        EXPECT_EQ(Ctrl<wxTextCtrl>(d, "IDC_PORT")->GetValue(), "10001");
        // The global settings change as soon as New completes, before the dialog closes.
        EXPECT_EQ(std::string(gClientSettings.connections[0].name), "Home");

        prompts_.Type("Studio");
        Click(d, "IDC_NEW");
        // Renaming shows in the list as it is typed.
        Ctrl<wxTextCtrl>(d, "IDC_BOTNAME")->SetValue("Studio B");
        EXPECT_EQ(ListLines(d, "IDC_CONLIST"), (std::vector<std::string>{"Home", "Studio B"}));
        Ctrl<wxTextCtrl>(d, "IDC_BOTIP")->SetValue("bot.example.org");
        Ctrl<wxTextCtrl>(d, "IDC_USERNAME")->SetValue("mira");
        Ctrl<wxTextCtrl>(d, "IDC_PASS")->SetValue("s3cret");
        Ctrl<wxTextCtrl>(d, "IDC_PORT")->SetValue("8080");
        wxRadioBox* mode = Ctrl<wxRadioBox>(d, "IDC_CONNTYPE");
        // SetSelection raises no event, so the mode change is delivered with SendEvent; the text
        // fields, set with SetValue, send their own change events.
        mode->SetSelection(1);
        SendEvent(mode, wxEVT_RADIOBOX, 1);
        // A cut at the field's width keeps whole characters: 63 two-byte
        // characters fit the field's 63-character limit but not its 63
        // bytes.
        std::string e64;
        // 63 two-byte characters make 126 bytes.
        for (int i = 0; i < 63; ++i)
            e64 += "\xC3\xA9";
        Ctrl<wxTextCtrl>(d, "IDC_USERNAME")->SetValue(wxString::FromUTF8(e64.c_str()));

        // Delete the first: the second moves up.
        Ctrl<wxListBox>(d, "IDC_CONLIST")->SetSelection(0);
        // The listbox selection, like the radio box, is announced by hand.
        SendEvent(Ctrl<wxListBox>(d, "IDC_CONLIST"), wxEVT_LISTBOX, 0);
        Click(d, "IDC_DELETE");
        EXPECT_EQ(ListLines(d, "IDC_CONLIST"), std::vector<std::string>{"Studio B"});
        // The fields now show the entry that moved into slot 0.
        EXPECT_EQ(Ctrl<wxTextCtrl>(d, "IDC_BOTIP")->GetValue(), "bot.example.org");
        // The slot the moved entry left is cleared.
        EXPECT_EQ(gClientSettings.connections[1].name[0], 0);
    });
    // Stop writes the settings file; wiping the global and reloading proves the values below came
    // from disk.
    Stop();
    memset(&gClientSettings, 0, sizeof(gClientSettings));
    ASSERT_TRUE(LoadSettings());
    const ConnectionEntry& e = gClientSettings.connections[0];
    EXPECT_EQ(std::string(e.name), "Studio B");
    EXPECT_EQ(std::string(e.host), "bot.example.org");
    EXPECT_EQ(strlen(e.user), 62u);  // 31 whole characters of 63 bytes
    EXPECT_EQ(std::string(e.password), "s3cret");
    EXPECT_EQ(e.port, 8080);
    EXPECT_EQ(e.mode, 1);
    // The current index points at the remaining entry.
    EXPECT_EQ(gClientSettings.current_index, 0);
}

// The fields show what a new user types into them whole, not cut after a
// few letters.
TEST_F(DialogsTest, ConnectionFieldsShowTheirWholeText)
{
    Start();
    InDialog(prompts_, "IDC_SERVERS", [&](wxDialog* d) {
        prompts_.Type("Practice B");
        Click(d, "IDC_NEW");
        // The password is given a value so its field has text to measure.
        Ctrl<wxTextCtrl>(d, "IDC_PASS")->SetValue("practice-pw");
        for (const char* name : {"IDC_BOTNAME", "IDC_BOTIP", "IDC_USERNAME", "IDC_PASS", "IDC_PORT"}) {
            wxTextCtrl* t = Ctrl<wxTextCtrl>(d, name);
            // Room for the text and the field's own padding.
            int need = t->GetTextExtent(t->GetValue()).x + t->GetTextExtent("MM").x;
            // Each field must be at least as wide as its text plus two M widths.
            EXPECT_GE(t->GetSize().x, need) << name << " \"" << t->GetValue() << "\"";
        }
    });
}

TEST_F(DialogsTest, ThirtyTwoSlotsFullAndDeletingTheFirst)
{
    // Fills all kMaxConnections slots; the list count below shows that is 32, with ports running
    // 1000 to 1031.
    for (int i = 0; i < kMaxConnections; ++i)
        SetEntry(i, "conn" + std::to_string(i), "h" + std::to_string(i), 1000 + i, 2, "u", "p");
    gClientSettings.current_index = 5;
    SaveRecord();
    Start();
    InDialog(prompts_, "IDC_SERVERS", [&](wxDialog* d) {
        EXPECT_EQ(Ctrl<wxListBox>(d, "IDC_CONLIST")->GetCount(), 32u);
        EXPECT_EQ(Ctrl<wxListBox>(d, "IDC_CONLIST")->GetSelection(), 5);
        EXPECT_EQ(Ctrl<wxTextCtrl>(d, "IDC_BOTIP")->GetValue(), "h5");
        // Type answers the name prompt and Press the error that follows: the name is asked for
        // before the limit refuses it.
        prompts_.Type("one more");
        prompts_.Press(wxID_OK);
        Click(d, "IDC_NEW");
        ASSERT_EQ(prompts_.seen.size(), 3u);
        EXPECT_EQ(prompts_.seen[1].title, "New Connection");
        EXPECT_EQ(prompts_.seen[1].text, "What name do you want to give your new connection?");
        EXPECT_EQ(prompts_.seen[2].text, "Error: You already have the maximum number of connections!");
        EXPECT_EQ(Ctrl<wxListBox>(d, "IDC_CONLIST")->GetCount(), 32u);

        // Deleting the first entry shifts every other one up by one slot.
        Ctrl<wxListBox>(d, "IDC_CONLIST")->SetSelection(0);
        SendEvent(Ctrl<wxListBox>(d, "IDC_CONLIST"), wxEVT_LISTBOX, 0);
        Click(d, "IDC_DELETE");
        EXPECT_EQ(Ctrl<wxListBox>(d, "IDC_CONLIST")->GetCount(), 31u);
        EXPECT_EQ(Ctrl<wxListBox>(d, "IDC_CONLIST")->GetString(0), "conn1");
    });
    // After the dialog closes the global shows the shift: conn31 sits in slot 30 with port 1031,
    // and the last slot is all zero.
    EXPECT_EQ(std::string(gClientSettings.connections[0].name), "conn1");
    EXPECT_EQ(std::string(gClientSettings.connections[30].name), "conn31");
    EXPECT_EQ(gClientSettings.connections[30].port, 1031);
    ConnectionEntry zero{};
    EXPECT_EQ(memcmp(&gClientSettings.connections[31], &zero, sizeof(zero)), 0);
    // The current index moves from 5 to 0 after the delete.
    EXPECT_EQ(gClientSettings.current_index, 0);
}

TEST_F(DialogsTest, PortAndModeRules)
{
    // Stored values the dialog replaces on opening.
    SetEntry(0, "Old", "h", 0, 5, "u", "p");
    SaveRecord();
    Start();
    InDialog(prompts_, "IDC_SERVERS", [&](wxDialog* d) {
        // A stored port 0 and mode 5 show as 10001 and Auto, and stay so.
        EXPECT_EQ(Ctrl<wxTextCtrl>(d, "IDC_PORT")->GetValue(), "10001");
        EXPECT_EQ(Ctrl<wxRadioBox>(d, "IDC_CONNTYPE")->GetSelection(), 0);
        // Opening the entry rewrites the stored values, not only the shown ones.
        EXPECT_EQ(gClientSettings.connections[0].port, 10001);
        EXPECT_EQ(gClientSettings.connections[0].mode, 0);
        struct Case {
            const char* typed;
            int stored;
        } cases[] = {
            {"8080", 8080}, {"70000", 10001}, {"0", 10001}, {"", 10001}, {"65535", 65535},
            {"-1", 65535},  {"12ab", 12},     {" +7", 7},   {"abc", 10001}, {"99999", 10001},
        };
        // The table gives the parsing: leading spaces and a plus sign are skipped, digits are read
        // up to the first other character, and zero, empty, non-numeric or above-65535 input
        // stores 10001.
        for (const Case& c : cases) {
            // SetValue emits the text event, so each value is stored as it is set.
            Ctrl<wxTextCtrl>(d, "IDC_PORT")->SetValue(c.typed);
            EXPECT_EQ(gClientSettings.connections[0].port, c.stored) << c.typed;
        }
    });
}

TEST_F(DialogsTest, ConnectFromTheManager)
{
    StartWithBot();
    // Double click connects to the clicked entry.
    InDialog(prompts_, "IDC_SERVERS", [&](wxDialog* d) {
        wxListBox* list = Ctrl<wxListBox>(d, "IDC_CONLIST");
        list->SetSelection(0);
        // A double click connects to that entry and closes the manager.
        SendEvent(list, wxEVT_LISTBOX_DCLICK, 0);
        EXPECT_FALSE(d->IsModal());
    });
    // Both the main dialog's label and the simulator's log confirm the login.
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Connected"; }));
    ASSERT_TRUE(sim_.WaitForPrefix("login client=1 result=ok", 5000));

    // Logged in: No keeps the dialog and the session.
    InDialog(prompts_, "IDC_SERVERS", [&](wxDialog* d) {
        prompts_.Press(wxID_NO);
        // With a session open, Connect first asks before breaking it.
        Click(d, "IDC_CONNECT");
        EXPECT_EQ(prompts_.seen.back().text, "Break the current connection?");
        EXPECT_EQ(prompts_.seen.back().title, "Confirm");
        EXPECT_TRUE(prompts_.seen.back().style & wxICON_QUESTION);
        EXPECT_TRUE(d->IsModal());
    });
    Pump();
    EXPECT_TRUE(Studio_IsReady());
    // No close of client 1 within half a second shows the session was kept.
    EXPECT_FALSE(sim_.WaitForPrefix("closed client=1", 500));

    // Yes: the dialog closes and the main dialog connects again.
    InDialog(prompts_, "IDC_SERVERS", [&](wxDialog* d) {
        prompts_.Press(wxID_YES);
        Click(d, "IDC_CONNECT");
        EXPECT_FALSE(d->IsModal());
    });
    // The old client is closed first, then a second client logs in.
    ASSERT_TRUE(sim_.WaitForPrefix("closed client=1", 5000));
    ASSERT_TRUE(sim_.WaitForPrefix("login client=2 result=ok", 5000));
    ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Connected"; }));
}

// ---- Options and About -----------------------------------------------------------------

TEST_F(DialogsTest, OptionsSaveAndCloseVersusTheCloseBox)
{
    // One saved connection, so the record is not all zero and is written
    // at exit even with both options off.
    SetEntry(0, "Practice", "127.0.0.1", 10001, 0, "mira", "pw");
    // Beep on, stay-on-top off as the starting state.
    gClientSettings.beep_on_request = 1;
    SaveRecord();
    Start();
    InDialog(prompts_, "IDC_OPTIONS", [&](wxDialog* d) {
        EXPECT_EQ(d->GetTitle(), "Stagehand Client Options...");
        EXPECT_TRUE(Ctrl<wxCheckBox>(d, "IDC_BEEP")->GetValue());
        EXPECT_FALSE(Ctrl<wxCheckBox>(d, "IDC_ONTOP")->GetValue());
        EXPECT_EQ(Ctrl<wxWindow>(d, "IDC_SAVE")->GetLabel(), "Save && Close...");
        Ctrl<wxCheckBox>(d, "IDC_BEEP")->SetValue(false);
        Ctrl<wxCheckBox>(d, "IDC_ONTOP")->SetValue(true);
        d->Close();  // the close box
    });
    // Closing by the box discards both changes.
    EXPECT_EQ(gClientSettings.beep_on_request, 1);
    EXPECT_EQ(gClientSettings.stay_on_top, 0);

    InDialog(prompts_, "IDC_OPTIONS", [&](wxDialog* d) {
        Ctrl<wxCheckBox>(d, "IDC_BEEP")->SetValue(false);
        Ctrl<wxCheckBox>(d, "IDC_ONTOP")->SetValue(true);
        // Save & Close applies both, and stay-on-top also reaches the main dialog's window style.
        Click(d, "IDC_SAVE");
    });
    EXPECT_EQ(gClientSettings.beep_on_request, 0);
    EXPECT_EQ(gClientSettings.stay_on_top, 1);
    EXPECT_TRUE(dlg_->GetWindowStyleFlag() & wxSTAY_ON_TOP);

    InDialog(prompts_, "IDC_OPTIONS", [&](wxDialog* d) {
        EXPECT_TRUE(Ctrl<wxCheckBox>(d, "IDC_ONTOP")->GetValue());
        Ctrl<wxCheckBox>(d, "IDC_ONTOP")->SetValue(false);
        Click(d, "IDC_SAVE");
    });
    // Turning it off again removes the style.
    EXPECT_FALSE(dlg_->GetWindowStyleFlag() & wxSTAY_ON_TOP);
    Stop();
    memset(&gClientSettings, 0, sizeof(gClientSettings));
    // Reloaded from the file written at Stop, so the saved beep setting is what persisted.
    ASSERT_TRUE(LoadSettings());
    EXPECT_EQ(gClientSettings.beep_on_request, 0);
}

// A stretch of text with one colour and one boldness.
struct TextRun {
    std::string text;
    wxColour colour;
    bool bold;
};

// The text of the About box cut into runs of equal style, read back from
// the control character by character.
std::vector<TextRun> Runs(wxTextCtrl* t)
{
    std::vector<TextRun> runs;
    wxString all = t->GetValue();
    // Each character's style is read on its own; a new run starts whenever colour or boldness
    // changes, so red Happy followed by green Holidays gives two runs.
    for (long i = 0; i < (long)all.length(); ++i) {
        wxTextAttr a;
        t->GetStyle(i, a);
        // A character with no colour of its own gets wxNullColour, so plain characters group
        // together.
        wxColour c = a.HasTextColour() ? a.GetTextColour() : wxNullColour;
        bool bold = a.HasFontWeight() && a.GetFontWeight() == wxFONTWEIGHT_BOLD;
        if (runs.empty() || runs.back().colour != c || runs.back().bold != bold)
            runs.push_back(TextRun{"", c, bold});
        // Mid(i, 1) with utf8_string keeps a multibyte character whole.
        runs.back().text += all.Mid(i, 1).utf8_string();
    }
    return runs;
}

TEST_F(DialogsTest, AboutBoxGreetingsCreditsAndWebButtons)
{
    std::vector<std::string> opened;
    // Web buttons report their URLs here instead of opening a browser.
    SetBrowserOpener([&](const std::string& url) { opened.push_back(url); });
    Start();
    // The greeting appears on December 24 and 25 and October 31 only; the neighbouring days show
    // credits alone.
    struct Case {
        int month, day;
        std::vector<std::pair<std::string, wxColour>> greeting;
    } cases[] = {
        {12, 24, {{"Happy ", wxColour(255, 0, 0)}, {"Holidays\n\n", wxColour(0, 128, 0)}}},
        {12, 25, {{"Happy ", wxColour(255, 0, 0)}, {"Holidays\n\n", wxColour(0, 128, 0)}}},
        {10, 31, {{"Boo! Happy Halloween\n\n", wxColour(255, 128, 0)}}},
        {12, 23, {}},
        {12, 26, {}},
        {10, 30, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.month) + "/" + std::to_string(c.day));
        // Noon keeps a one-hour daylight-saving shift on the same date, and tm_isdst -1 lets
        // mktime decide whether it applies.
        struct tm when {};
        when.tm_year = 2026 - 1900;
        when.tm_mon = c.month - 1;
        when.tm_mday = c.day;
        when.tm_hour = 12;
        when.tm_isdst = -1;
        SetAboutClock(mktime(&when));
        InDialog(prompts_, "IDC_ABOUT", [&](wxDialog* d) {
            EXPECT_EQ(d->GetTitle(), "About Stagehand Client...");
            EXPECT_EQ(Label(d, "IDC_NAME"), "Stagehand DJ Client 3.0.4");
            // The standard macros' forms: "Mmm dd yyyy" and "hh:mm:ss".
            EXPECT_TRUE(wxRegEx("^Compiled on [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} at [0-9]{2}:[0-9]{2}:[0-9]{2}$")
                            .Matches(wxString::FromUTF8(Label(d, "IDC_COMPILED").c_str())))
                << Label(d, "IDC_COMPILED");
            EXPECT_NE(Label(d, "IDC_COPYRIGHT").find("Lumacast"), std::string::npos);
            wxTextCtrl* t = Ctrl<wxTextCtrl>(d, "IDC_LONGABOUT");
            std::vector<TextRun> runs = Runs(t);
            // At least one run must follow the greeting, which also makes every index below valid.
            ASSERT_GT(runs.size(), c.greeting.size());
            for (size_t i = 0; i < c.greeting.size(); ++i) {
                EXPECT_EQ(runs[i].text, c.greeting[i].first);
                // The greeting's colour, made readable on the text's own
                // background (pure red and orange are not, on white).
                wxColour bg = t->GetBackgroundColour();
                EXPECT_EQ(runs[i].colour, ReadableColour(c.greeting[i].second, bg));
                // Packs a colour as 0xRRGGBB for ContrastRatio.
                auto rgb = [](const wxColour& x) {
                    return ((unsigned)x.Red() << 16) | ((unsigned)x.Green() << 8) | x.Blue();
                };
                EXPECT_GE(ContrastRatio(rgb(runs[i].colour), rgb(bg)), 4.5);
                EXPECT_FALSE(runs[i].bold);
            }
            // Then the credits, all bold, with no colour carried over.
            std::string credits;
            for (size_t i = c.greeting.size(); i < runs.size(); ++i) {
                EXPECT_TRUE(runs[i].bold) << runs[i].text;
                // No credit run uses a greeting's raw colour.
                for (const auto& g : c.greeting)
                    EXPECT_NE(runs[i].colour, g.second) << runs[i].text;
                credits += runs[i].text;
            }
            const std::string tail = "\nPlease see your Licenses folder for various software licenses...\n";
            EXPECT_TRUE(StartsWith(credits, "Developers\n")) << credits;
            EXPECT_NE(credits.find("\n\nContributors\n"), std::string::npos);
            EXPECT_NE(credits.find("\n\nBeta Testing\n"), std::string::npos);
            EXPECT_NE(credits.find("\n\nCredits\nUses software by:\n"), std::string::npos);
            EXPECT_NE(credits.find("Uses the following libraries:\nwxWidgets ("), std::string::npos);
            EXPECT_NE(credits.find(")\nOpenSSL ("), std::string::npos);
            EXPECT_NE(credits.find(")\nRequest beep sound by: "), std::string::npos);
            // Guards substr against text shorter than the tail.
            ASSERT_GE(credits.size(), tail.size());
            EXPECT_EQ(credits.substr(credits.size() - tail.size()), tail);
            // The caret is left at the start of the text.
            EXPECT_EQ(t->GetInsertionPoint(), 0);
            Click(d, "IDC_CLOSE");
        });
    }
    SetAboutClock(0);
    InDialog(prompts_, "IDC_ABOUT", [&](wxDialog* d) {
        wxStaticBitmap* logo = Ctrl<wxStaticBitmap>(d, "IDC_SLOGO");
        wxStaticBitmap* emblem = Ctrl<wxStaticBitmap>(d, "IDC_DLOGO");
        // The shown bitmaps have the sizes of LogoImage and EmblemImage checked below.
        EXPECT_EQ(logo->GetBitmap().GetSize(), wxSize(144, 80));
        EXPECT_EQ(emblem->GetBitmap().GetSize(), wxSize(100, 100));
        Click(d, "IDC_WWW");
        Click(d, "IDC_WIKI");
        d->Close();
    });
    // Each web button opened exactly one address.
    ASSERT_EQ(opened.size(), 2u);
    for (const std::string& url : opened)
        EXPECT_NE(url.find(".example.org"), std::string::npos) << url;
    // The opener captured opened by reference, so it is removed before that vector goes out of
    // scope.
    SetBrowserOpener(nullptr);
}

// Each of the four status pictures is 32 by 32 with alpha, and its opaque pixels use exactly the
// colours of its palette row.
TEST(DeckhandPictures, SizesPalettesAndTransparency)
{
    const std::vector<std::vector<uint32_t>> palettes = {
        {0xFFFFFF, 0x800000, 0xFF0000},
        {0xFFFFFF, 0xFFFF00, 0x808000},
        {0xFFFFFF, 0x008000, 0x00FF00},
        {0xFFFFFF, 0x808080, 0x008000, 0xFFFF00, 0xC0C0C0, 0x808000, 0x00FF00},
    };
    for (int i = 0; i < 4; ++i) {
        wxImage img = StatusImage(i);
        ASSERT_EQ(img.GetSize(), wxSize(32, 32));
        ASSERT_TRUE(img.HasAlpha());
        std::set<uint32_t> used;
        int clear = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                // Fully transparent pixels are counted, not checked against the palette.
                if (img.GetAlpha(x, y) == 0) {
                    ++clear;
                    continue;
                }
                used.insert((uint32_t)img.GetRed(x, y) << 16 | (uint32_t)img.GetGreen(x, y) << 8 | img.GetBlue(x, y));
            }
        EXPECT_GT(clear, 0) << i;
        std::set<uint32_t> allowed(palettes[i].begin(), palettes[i].end());
        for (uint32_t c : used)
            EXPECT_TRUE(allowed.count(c)) << i << " " << std::hex << c;
        // Together with the check above, equal counts mean the used and allowed sets are the same.
        EXPECT_EQ(used.size(), allowed.size()) << i;  // every colour of its row appears
    }
    wxImage emblem = EmblemImage();
    EXPECT_EQ(emblem.GetSize(), wxSize(100, 100));
    ASSERT_TRUE(emblem.HasMask());
    // The mask colour is pinned; the corner pixel carries it and (30, 50) does not.
    EXPECT_EQ(emblem.GetMaskRed(), 212);
    EXPECT_EQ(emblem.GetMaskGreen(), 208);
    EXPECT_EQ(emblem.GetMaskBlue(), 200);
    EXPECT_TRUE(emblem.IsTransparent(0, 0));
    EXPECT_FALSE(emblem.IsTransparent(30, 50));
    wxImage logo = LogoImage();
    EXPECT_EQ(logo.GetSize(), wxSize(144, 80));
    std::set<uint32_t> colours;
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 144; ++x)
            colours.insert((uint32_t)logo.GetRed(x, y) << 16 | (uint32_t)logo.GetGreen(x, y) << 8 | logo.GetBlue(x, y));
    // The logo uses exactly two colours over all its pixels.
    EXPECT_EQ(colours.size(), 2u);
}

}  // namespace

int main(int argc, char** argv)
{
    // g_haveApp is handed over so the run can set it.
    return RunDeckhandTests(argc, argv, &g_haveApp);
}
