/*
 * Builds the modal options and about dialogs from the embedded layout. Each open function creates
 * its dialog, loads the layout, shows it modally and destroys it. A failed load shows one error
 * box and deletes the object, which was never made a window. The options dialog fills its controls
 * from the settings on init and writes them back only on Save, so closing it keeps the old values.
 * The about box fills its long text through AppendRun, with a seasonal greeting based on
 * SetAboutClock's time when one is set. Its web buttons use SetBrowserOpener's function when one
 * is installed.
 */
#include <cstring>

#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/spinctrl.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include "GenLib.h"
#include "dialogs.h"
#include "link_guard_ui.h"
#include "platform/wxaccess.h"
#include "pictures.h"
#include "request_notice.h"
#include "request_record.h"
#include "resources.h"
#include "screen_reader.h"
#include "settings.h"

namespace {

const char kSiteUrl[] = "https://lumacast.example.org/";
const char kWikiUrl[] = "https://wiki.lumacast.example.org/";

// 0 means the real clock is used. SetAboutClock sets another time for choosing the greeting.
time_t g_aboutNow = 0;
// When empty, OpenWebPage falls back to the default browser.
std::function<void(const std::string&)> g_opener;

// Unlike the copy in maindlg.cpp, this does not check parent for null. Every caller passes the
// dialog itself.
template <class T>
T* Control(wxWindow* parent, const char* name)
{
    return dynamic_cast<T*>(parent->FindWindow(XRCID(name)));
}

void OpenWebPage(const char* url)
{
    if (g_opener)
        g_opener(url);
    else
        wxLaunchDefaultBrowser(url);  // a page that cannot open shows nothing
}

// Loads a dialog from the embedded layout; false after the message when it
// cannot be loaded.
bool LoadFromLayout(wxDialog* dlg, wxWindow* parent, const char* name)
{
    // The resources must load before the named dialog can, and either failure gives the same
    // message.
    if (LoadClientResources() && wxXmlResource::Get()->LoadDialog(dlg, parent, name))
        return true;
    wxMessageBox("Error loading dialog from XRC", "Error", wxOK | wxCENTRE);
    return false;
}

class mOptionsBox : public wxDialog {
public:
    void OnInit(wxInitDialogEvent& event)
    {
        SetTitle("Stagehand Client Options...");
        if (wxCheckBox* top = Control<wxCheckBox>(this, "IDC_ONTOP"))
            top->SetValue(gClientSettings.stay_on_top != 0);
        if (wxCheckBox* beep = Control<wxCheckBox>(this, "IDC_BEEP"))
            beep->SetValue(gClientSettings.beep_on_request != 0);
        FillReconnectOption(this);
        if (wxCheckBox* notify = Control<wxCheckBox>(this, "IDC_NOTIFY"))
            notify->SetValue(NotifyOnRequests());
        if (wxSpinCtrl* days = Control<wxSpinCtrl>(this, "IDC_RETENTION"))
            days->SetValue(RequestRetentionDays());
        PrepareOptionsForReaders(this);
        event.Skip();
    }
    // Closing the window counts as cancel, so nothing from the controls is stored.
    void OnCloseBox(wxCloseEvent&) { EndModal(wxID_CANCEL); }
    void OnSave(wxCommandEvent&)
    {
        if (wxCheckBox* top = Control<wxCheckBox>(this, "IDC_ONTOP"))
            gClientSettings.stay_on_top = top->GetValue() ? 1 : 0;
        if (wxCheckBox* beep = Control<wxCheckBox>(this, "IDC_BEEP"))
            gClientSettings.beep_on_request = beep->GetValue() ? 1 : 0;
        // The reconnect box is filled and stored through link_guard_ui. A layout without the box
        // leaves the option untouched.
        StoreReconnectOption(this);
        if (wxCheckBox* notify = Control<wxCheckBox>(this, "IDC_NOTIFY"))
            SetNotifyOnRequests(notify->GetValue());
        if (wxSpinCtrl* days = Control<wxSpinCtrl>(this, "IDC_RETENTION"))
            SetRequestRetentionDays(days->GetValue());
        EndModal(wxID_OK);
    }

private:
    wxDECLARE_EVENT_TABLE();
};

wxBEGIN_EVENT_TABLE(mOptionsBox, wxDialog)
    EVT_INIT_DIALOG(mOptionsBox::OnInit)
    EVT_CLOSE(mOptionsBox::OnCloseBox)
    EVT_BUTTON(XRCID("IDC_SAVE"), mOptionsBox::OnSave)
wxEND_EVENT_TABLE()

class mAboutBox : public wxDialog {
public:
    void OnInit(wxInitDialogEvent& event);
    void OnCloseBox(wxCloseEvent&) { EndModal(wxID_CANCEL); }
    void OnClose(wxCommandEvent&) { EndModal(wxID_OK); }
    void OnWww(wxCommandEvent&) { OpenWebPage(kSiteUrl); }
    void OnWiki(wxCommandEvent&) { OpenWebPage(kWikiUrl); }

private:
    wxDECLARE_EVENT_TABLE();
};

wxBEGIN_EVENT_TABLE(mAboutBox, wxDialog)
    EVT_INIT_DIALOG(mAboutBox::OnInit)
    EVT_CLOSE(mAboutBox::OnCloseBox)
    EVT_BUTTON(XRCID("IDC_WWW"), mAboutBox::OnWww)
    EVT_BUTTON(XRCID("IDC_CLOSE"), mAboutBox::OnClose)
    EVT_BUTTON(XRCID("IDC_WIKI"), mAboutBox::OnWiki)
wxEND_EVENT_TABLE()

enum RunKind { kPlain, kHeading, kEntry };

// Appends text at the end and styles exactly its characters, centred.
void AppendRun(wxTextCtrl* t, const wxString& text, RunKind kind, const wxColour& colour = wxNullColour)
{
    // The positions before and after the append bound exactly the new text, so styling never
    // reaches earlier runs.
    long from = t->GetLastPosition();
    t->AppendText(text);
    long to = t->GetLastPosition();
    wxTextAttr attr;
    attr.SetAlignment(wxTEXT_ALIGNMENT_CENTRE);
    if (kind == kEntry) {
        // Back to the control's own colours first, so nothing carries over.
        wxTextAttr reset = t->GetDefaultStyle();
        reset.SetTextColour(t->GetForegroundColour());
        reset.SetBackgroundColour(t->GetBackgroundColour());
        t->SetStyle(from, to, reset);
    }
    // The control's own font, not the toolkit's 10-point default for a
    // style that names only a weight: the text keeps the desktop's size.
    wxFont font = t->GetFont();
    // Headings and entries are bold. Only plain runs, which the greeting uses, keep the normal
    // weight.
    if (kind != kPlain)
        font.MakeBold();
    attr.SetFont(font);
    // The greeting's colours, made readable on the control's background,
    // light or dark.
    if (colour.IsOk())
        attr.SetTextColour(ReadableColour(colour, t->GetBackgroundColour()));
    t->SetStyle(from, to, attr);
}

void mAboutBox::OnInit(wxInitDialogEvent& event)
{
    SetTitle("About Stagehand Client...");
    if (wxStaticText* t = Control<wxStaticText>(this, "IDC_NAME"))
        t->SetLabel("Stagehand DJ Client 3.0.4");
    if (wxStaticText* t = Control<wxStaticText>(this, "IDC_COPYRIGHT"))
        t->SetLabelText("Copyright (C) 2026 the Lumacast project. All rights reserved.");
    if (wxStaticText* t = Control<wxStaticText>(this, "IDC_COMPILED"))
        t->SetLabel(wxString("Compiled on ") + __DATE__ + " at " + __TIME__);
    if (wxStaticBitmap* b = Control<wxStaticBitmap>(this, "IDC_SLOGO"))
        b->SetBitmap(LogoBundle());
    if (wxStaticBitmap* b = Control<wxStaticBitmap>(this, "IDC_DLOGO"))
        b->SetBitmap(EmblemBundle());
    // Fit runs after the labels and logos are set, so the dialog is sized to them before the long
    // text is filled.
    Fit();
    wxTextCtrl* text = Control<wxTextCtrl>(this, "IDC_LONGABOUT");
    if (text) {
        text->Clear();
        int64_t now = g_aboutNow ? (int64_t)g_aboutNow : (int64_t)time(nullptr);
        struct tm local;
        // When the time cannot be converted, no greeting is shown, but the credits still follow.
        if (SafeLocalTime(&now, &local)) {
            // struct tm counts months from 0, and the greeting is chosen by the local month and
            // day.
            if (local.tm_mon == 11 && (local.tm_mday == 24 || local.tm_mday == 25)) {
                // The greeting is two runs so that each word gets its own colour.
                AppendRun(text, "Happy ", kPlain, wxColour(255, 0, 0));
                AppendRun(text, "Holidays\n\n", kPlain, wxColour(0, 128, 0));
            } else if (local.tm_mon == 9 && local.tm_mday == 31) {
                AppendRun(text, "Boo! Happy Halloween\n\n", kPlain, wxColour(255, 128, 0));
            }
        }
        AppendRun(text, "Developers\n", kHeading);
        AppendRun(text, "The Lumacast project\n", kEntry);
        AppendRun(text, "\n", kEntry);
        AppendRun(text, "Contributors\n", kHeading);
        AppendRun(text, "Lumacast contributors - testing and packaging\n", kEntry);
        AppendRun(text, "\n", kEntry);
        AppendRun(text, "Beta Testing\n", kHeading);
        AppendRun(text, "The Lumacast DJ team\n", kEntry);
        AppendRun(text, "\n", kEntry);
        AppendRun(text, "Credits\n", kHeading);
        AppendRun(text, "Uses software by:\nThe Lumacast project (https://lumacast.example.org/)\n", kEntry);
        AppendRun(text, "Uses the following libraries:\n", kEntry);
        AppendRun(text, "wxWidgets (https://www.wxwidgets.org/)\n", kEntry);
        AppendRun(text, "OpenSSL (https://www.openssl.org/)\n", kEntry);
        AppendRun(text, "Request beep sound by: The Lumacast project\n", kEntry);
        AppendRun(text, "\nPlease see your Licenses folder for various software licenses...\n", kEntry);
        // Moves back to the top after all the appending, so the box opens at the start of the
        // text.
        text->SetInsertionPoint(0);
    }
    PrepareAboutForReaders(this);
    event.Skip();
}

}  // namespace

bool OpenOptionsDialog(wxWindow* parent)
{
    mOptionsBox* dlg = new mOptionsBox;
    if (!LoadFromLayout(dlg, parent, "OptionsDlg")) {
        delete dlg;
        return false;
    }
    // ShowModal returns once OnSave or a close ends the dialog, and Destroy then frees it. The
    // true result only means the layout loaded, not that the DJ saved.
    dlg->ShowModal();
    dlg->Destroy();
    return true;
}

bool OpenAboutBox(wxWindow* parent)
{
    mAboutBox* dlg = new mAboutBox;
    if (!LoadFromLayout(dlg, parent, "AboutBox")) {
        delete dlg;
        return false;
    }
    dlg->ShowModal();
    dlg->Destroy();
    return true;
}

void SetAboutClock(time_t now)
{
    // Affects only about boxes opened later. 0 restores the real clock.
    g_aboutNow = now;
}

void SetBrowserOpener(std::function<void(const std::string& url)> opener)
{
    // An empty function restores the default browser for later clicks.
    g_opener = std::move(opener);
}
