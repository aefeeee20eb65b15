// Helpers of Deckhand's window tests: the program's own start-up and
// shutdown around a test application object, the real bot simulator on a
// loopback port, a settings record written through the real settings file,
// modal boxes answered by a hook, and readers of what the dialogs show.
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <wx/listbox.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>
#include <wx/xrc/xmlres.h>
#include <wx/weakref.h>

#include "app.h"
#include "data_folder.h"
#include "debuglog.h"
#include "gui_test_util.h"
#include "libstudio.h"
#include "maindlg.h"
#include "netthread.h"
#include "pictures.h"
#include "platform/sound.h"
#include "request_sound.h"
#include "settings.h"
#include "studio_harness.h"
#include "threads.h"

namespace dhtest {

struct Prompt {
    std::string kind;  // "message", "text", "dialog"
    std::string text;
    std::string title;
    long style = 0;
};

// Answers every modal box of the program before it shows; the program's
// own dialogs (connection manager, options, about) are let through unless
// the test scripts otherwise.
class Prompts : public wxModalDialogHook {
public:
    using Answer = std::function<int(wxDialog*)>;
    Prompts() { Register(); }
    ~Prompts() override { Unregister(); }
    void Press(int id)
    {
        answers.push_back([id](wxDialog*) { return id; });
    }
    // A text box answered with text and OK.
    void Type(const std::string& text)
    {
        answers.push_back([text](wxDialog* d) {
            if (auto* t = dynamic_cast<wxTextEntryDialog*>(d))
                t->SetValue(wxString::FromUTF8(text.c_str()));
            return static_cast<int>(wxID_OK);
        });
    }
    // A box let through to the screen; whileShown runs once its modal loop
    // serves events, and must end it (with a key, a click or EndModal).
    void Show(const std::function<void(wxDialog*)>& whileShown)
    {
        answers.push_back([whileShown](wxDialog* d) {
            wxTheApp->CallAfter([whileShown, d] { whileShown(d); });
            return static_cast<int>(wxID_NONE);
        });
    }
    std::vector<Prompt> seen;
    std::deque<Answer> answers;
    // Called for the program's own dialogs once they are on screen.
    std::function<void(wxDialog*)> onDialog;

protected:
    int Enter(wxDialog* d) override
    {
        Prompt p;
        if (auto* m = dynamic_cast<wxMessageDialog*>(d)) {
            p.kind = "message";
            p.text = m->GetMessage().utf8_string();
        } else if (dynamic_cast<wxTextEntryDialog*>(d)) {
            p.kind = "text";
            // The box keeps its message only in its static texts.
            for (wxWindow* child : d->GetChildren())
                if (auto* st = dynamic_cast<wxStaticText*>(child))
                    p.text += (p.text.empty() ? "" : "\n") + st->GetLabelText().utf8_string();
        } else {
            p.kind = "dialog";
            p.text = d->GetName().utf8_string();
        }
        p.title = d->GetTitle().utf8_string();
        p.style = d->GetWindowStyleFlag();
        if (auto* m = dynamic_cast<wxMessageDialog*>(d))
            p.style = m->GetMessageDialogStyle();
        seen.push_back(p);
        if (p.kind == "dialog" && answers.empty()) {
            if (onDialog) {
                auto fn = onDialog;
                wxTheApp->CallAfter([fn, d] { fn(d); });
            }
            return wxID_NONE;
        }
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected box: " << p.title << " / " << p.text;
            return wxID_CANCEL;
        }
        Answer a = answers.front();
        answers.pop_front();
        return a(d);
    }
    void Exit(wxDialog*) override {}
};

inline void Pump()
{
    for (int i = 0; i < 5; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxYield();
    }
}

inline bool WaitFor(const std::function<bool()>& cond, double seconds = 15)
{
    return guitest::WaitFor(cond, Pump, seconds);
}

template <class T>
T* Ctrl(wxWindow* w, const char* name)
{
    wxWindow* c = w ? w->FindWindow(XRCID(name)) : nullptr;
    EXPECT_NE(c, nullptr) << name;
    return dynamic_cast<T*>(c);
}

// A click as GTK delivers it, so the dialog's event table does the rest.
inline void Click(wxWindow* w, const char* name)
{
    gtk_button_clicked(GTK_BUTTON(Ctrl<wxWindow>(w, name)->GetHandle()));
    Pump();
}

// The text a control shows (a button's mnemonic marker left out).
inline std::string Label(wxWindow* w, const char* name)
{
    wxWindow* c = Ctrl<wxWindow>(w, name);
    if (auto* t = dynamic_cast<wxControl*>(c))
        return t->GetLabelText().utf8_string();
    return c ? c->GetLabel().utf8_string() : "";
}

inline std::vector<std::string> ListLines(wxWindow* w, const char* name)
{
    std::vector<std::string> out;
    wxListBox* list = Ctrl<wxListBox>(w, name);
    for (unsigned i = 0; list && i < list->GetCount(); ++i)
        out.push_back(list->GetString(i).utf8_string());
    return out;
}

// Which status picture the dialog shows: the index whose pixels match, or
// -1.
inline int ShownStatus(wxWindow* w)
{
    wxStaticBitmap* pic = Ctrl<wxStaticBitmap>(w, "IDC_STATUS_PIC");
    if (!pic)
        return -1;
    wxImage shown = pic->GetBitmap().ConvertToImage();
    for (int i = 0; i < 4; ++i) {
        wxImage want = StatusImage(i);
        if (shown.GetWidth() != 32 || shown.GetHeight() != 32)
            return -1;
        bool same = true;
        for (int y = 0; y < 32 && same; ++y)
            for (int x = 0; x < 32 && same; ++x) {
                bool opaque = want.GetAlpha(x, y) > 0;
                bool shownOpaque = !shown.HasAlpha() || shown.GetAlpha(x, y) > 0;
                if (opaque != shownOpaque)
                    same = false;
                else if (opaque && (shown.GetRed(x, y) != want.GetRed(x, y) ||
                                    shown.GetGreen(x, y) != want.GetGreen(x, y) ||
                                    shown.GetBlue(x, y) != want.GetBlue(x, y)))
                    same = false;
            }
        if (same)
            return i;
    }
    return -1;
}

// Packets the bot received from client 1 after the login, without polls:
// "CODE:LEN:HEX".
inline std::vector<std::string> Received(studiotest::SimProcess& sim)
{
    std::vector<std::string> out;
    for (const std::string& l : sim.Lines()) {
        if (!studiotest::StartsWith(l, "rx client=1 ") || l.find(" cmd=0 ") != std::string::npos ||
            l.find(" cmd=2 ") != std::string::npos || l.find(" cmd=3 ") != std::string::npos)
            continue;
        auto field = [&](const char* key) {
            size_t p = l.find(key);
            if (p == std::string::npos)
                return std::string();
            p += strlen(key);
            return l.substr(p, l.find(' ', p) - p);
        };
        out.push_back(field(" cmd=") + ":" + field(" len=") + ":" + field(" data="));
    }
    return out;
}

inline void SetText(char* field, size_t size, const std::string& text)
{
    memset(field, 0, size);
    strncpy(field, text.c_str(), size - 1);
}

inline void SetEntry(int slot, const std::string& name, const std::string& host, int port, int mode,
                     const std::string& user, const std::string& password)
{
    ConnectionEntry& e = gClientSettings.connections[slot];
    SetText(e.name, sizeof(e.name), name);
    SetText(e.host, sizeof(e.host), host);
    e.port = (uint16_t)port;
    e.mode = (uint16_t)mode;
    SetText(e.user, sizeof(e.user), user);
    SetText(e.password, sizeof(e.password), password);
}

// A fixture that runs Deckhand's start-up and shutdown in a folder of its
// own, with the settings file there and the request sound recorded.
class DeckhandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings_ = dir_ / "parley_deckhand.dat";
        SetSettingsPaths(settings_.c_str(), (dir_ / "deckhand.dat").c_str());
        SetSoundBackend(&sound_);
        SetNetClock(nullptr);
        memset(&gClientSettings, 0, sizeof(gClientSettings));
    }
    void TearDown() override
    {
        if (running_)
            Stop();
        SetSoundBackend(nullptr);
        SetNetClock(nullptr);
        SetSettingsPaths(nullptr, nullptr);
        unlink(kRequestSoundFile);
    }

    // Writes the record now in gClientSettings as the settings file, so the
    // start-up reads it back the way the program does.
    void SaveRecord()
    {
        ASSERT_TRUE(SaveSettings());
        memset(&gClientSettings, 0, sizeof(gClientSettings));
    }

    void Start(const std::vector<std::string>& args = {}, int debugPort = 9)
    {
        ASSERT_TRUE(DeckhandInit(args, "127.0.0.1", debugPort));
        running_ = true;
        dlg_ = gMainDlg;
        ASSERT_NE(dlg_, nullptr);
        Pump();
    }

    // Closes the dialog the way the close box does and runs the shutdown.
    void Stop()
    {
        if (gMainDlg)
            gMainDlg->Close();
        Pump();
        DeckhandExit();
        running_ = false;
        dlg_ = nullptr;
        Pump();
    }

    void Connect(int slot = 0)
    {
        RequestConnect(slot);
        ASSERT_TRUE(WaitFor([&] { return Label(dlg_, "IDC_LOGIN") == "Connected" && Studio_IsReady(); }))
            << Label(dlg_, "IDC_RESPONSE");
    }

    // Opens one of the program's own dialogs with a main-dialog button and
    // runs body in it while it is on screen; the dialog is closed afterwards
    // if body left it open.
    void InDialog(Prompts& prompts, const char* button, const std::function<void(wxDialog*)>& body)
    {
        bool ran = false;
        prompts.onDialog = [&](wxDialog* d) {
            Pump();
            body(d);
            ran = true;
            if (d->IsModal())
                d->EndModal(wxID_CANCEL);
        };
        Click(dlg_, button);
        prompts.onDialog = nullptr;
        EXPECT_TRUE(ran) << button;
    }

    guitest::TempDir dir_;
    std::string settings_;
    RecordingSoundBackend sound_;
    studiotest::SimProcess sim_;
    MainDlg* dlg_ = nullptr;
    bool running_ = false;
};

// The main() of a window-test program: a private home, a fresh working
// folder (the session reads client.pem once, from there) that prepare fills
// first when given, the session library, and the toolkit when there is a
// display, with its assertions failing the test instead of waiting in a
// box. *haveApp tells the tests whether the toolkit is up.
inline int RunDeckhandTests(int argc, char** argv, bool* haveApp,
                            const std::function<bool(const std::string& folder)>& prepare = nullptr)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    guitest::TempDir home;
    guitest::UsePrivateHome(home);
    // Deckhand's folder as its first start-up leaves it, so that tests can
    // put options and pins there before they start it.
    PrepareDeckhandFolder();
    guitest::TempDir folder;
    if ((prepare && !prepare(folder.path())) || chdir(folder.path().c_str()) != 0)
        return 1;
    Studio_Init();
    if (guitest::HasDisplay()) {
        wxSetAssertHandler([](const wxString& file, int line, const wxString&, const wxString& cond,
                              const wxString& msg) {
            ADD_FAILURE() << "wx assertion " << file << ":" << line << " " << cond << " " << msg;
        });
        wxApp::SetInstance(new wxApp);
        *haveApp = guitest::OpenDisplay() && wxEntryStart(argc, argv);
    }
    int rc = RUN_ALL_TESTS();
    if (*haveApp)
        wxEntryCleanup();
    Studio_Shutdown();
    return rc;
}

}  // namespace dhtest
