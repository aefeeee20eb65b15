/*
 * Implements the main dialog. Its event table routes button clicks to handlers that queue packets
 * or connect requests for the network thread. ApplyUiChange applies each queued display change to
 * controls found by their resource names. gMainDlg points at the live dialog and is cleared on
 * close and on destruction. g_closingDlg keeps a closed dialog while the network thread still
 * runs, and a 20 ms timer polls until the thread has ended, then destroys it. Plain command
 * buttons send a packet with no data, while text command buttons first ask for the text.
 */
#include "maindlg.h"

#include <cstring>
#include <string>

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>
#include <wx/timer.h>
#include <wx/xrc/xmlres.h>

#include "debuglog.h"
#include "dialogs.h"
#include "history.h"
#include "libstudio.h"
#include "link_guard.h"
#include "link_guard_ui.h"
#include "netthread.h"
#include "pictures.h"
#include "request_alert.h"
#include "request_list.h"
#include "request_record.h"
#include "request_sound.h"
#include "resources.h"
#include "screen_reader.h"
#include "settings.h"

MainDlg* gMainDlg = nullptr;

namespace {

// Set only by OnClose while the thread still runs. FinishClosingMainDialog or the destructor
// clears it, so it never points at a deleted dialog.
MainDlg* g_closingDlg = nullptr;  // closed, waiting for the network thread

// A null parent gives null, so callers can pass gMainDlg or a list's parent unchecked. A control
// of another type also gives null, through dynamic_cast.
template <class T>
T* Control(wxWindow* parent, const char* name)
{
    if (!parent)
        return nullptr;
    return dynamic_cast<T*>(parent->FindWindow(XRCID(name)));
}

// Maps a button's resource name to a packet that is sent with empty data.
struct PlainCommand {
    const char* control;
    uint32_t code;
};
// OnPlainCommand looks the clicked id up here. A button bound to it in the event table but absent
// from this table sends nothing.
const PlainCommand kPlainCommands[] = {
    {"IDC_DJ_LOGIN", PKT_DJ_LOGIN},         {"IDC_DJ_LOG_OUT", PKT_DJ_LOGOUT},
    {"IDC_COUNT", PKT_COUNT_ME_IN},         {"IDC_FORCE_OFF", PKT_ADJ_FORCE_OFF},
    {"IDC_FORCE_ON", PKT_ADJ_FORCE_ON},     {"IDC_NEXT", PKT_ADJ_NEXT},
    {"IDC_RELOAD", PKT_ADJ_RELOAD},         {"IDC_DOSPAM", PKT_DO_SPAM},
    {"IDC_DIE", PKT_DIE},                   {"IDC_RESTART", PKT_RESTART},
};

// Like PlainCommand, plus the question asked before the typed text is sent as the packet's data.
struct TextCommand {
    const char* control;
    uint32_t code;
    const char* prompt;
};
const TextCommand kTextCommands[] = {
    {"IDC_DO_REQ", PKT_SHOW_REQ_TEXT,
     "What text do you want to display for this request?\n(Preview: Current song requested by Your Text)"},
    {"IDC_SHOW_DED_TO", PKT_SHOW_DED_TEXT,
     "What text do you want to display for this dedication?\n(Preview: Current song is dedicated to: Your Text)"},
    {"IDC_SEND_REQ", PKT_REQUEST_SONG, "What song do you want to request?"},
    {"IDC_BCAST", PKT_BROADCAST, "What text would you like to broadcast?"},
};

// Applies the stay-on-top option to the main dialog's style.
void ApplyStayOnTop(wxWindow* dlg)
{
    long style = dlg->GetWindowStyleFlag();
    if (gClientSettings.stay_on_top)
        style |= wxSTAY_ON_TOP;
    else
        style &= ~wxSTAY_ON_TOP;
    dlg->SetWindowStyleFlag(style);
}

// The connect button keeps its mnemonic, Alt+O, whichever state its label
// names ("Disc&onnected", "C&onnected", "Rec&onnecting..."): the '&' goes
// before the first 'o'. Any other '&' shows as it is.
wxString LoginButtonLabel(const std::string& text)
{
    // Doubling comes first, so existing ampersands stay literal and the inserted mnemonic is not
    // doubled. For example, "Disconnected" becomes "Disc&onnected", and "Rock & Roll" becomes
    // "R&ock && Roll".
    wxString label = wxString::FromUTF8(text.c_str());
    label.Replace("&", "&&");
    size_t at = label.find_first_of("oO");
    // A text with no o or O gets no mnemonic.
    if (at != wxString::npos)
        label.insert(at, "&");
    return label;
}

// The Delete key in the request list removes the selected request, as a
// double click does.
void OnRequestListKey(wxKeyEvent& event)
{
    auto* list = dynamic_cast<wxListBox*>(event.GetEventObject());
    // With Shift, Ctrl or another modifier held, Delete is passed on through Skip to the list's
    // usual handling.
    if (list && (event.GetKeyCode() == WXK_DELETE || event.GetKeyCode() == WXK_NUMPAD_DELETE) &&
        !event.HasAnyModifiers()) {
        RemoveRequestPair(list, list->GetSelection());
        return;
    }
    event.Skip();
}

void AskAboutConnectionManager()
{
    int answer = wxMessageBox(
        "You have not set up your connection!\n\nWould you like to open the Connection Manager now?", "Error",
        wxYES_NO | wxICON_ERROR, gMainDlg);
    // gMainDlg is checked again because the box runs its own event loop, during which the dialog
    // may have closed.
    if (answer != wxYES || !gMainDlg)
        return;
    wxWindow* servers = Control<wxWindow>(gMainDlg, "IDC_SERVERS");
    // The click is posted rather than called, so OnServers runs after this handler returns,
    // through the normal event path with the button as its source.
    wxCommandEvent click(wxEVT_BUTTON, XRCID("IDC_SERVERS"));
    click.SetEventObject(servers);
    wxPostEvent(gMainDlg, click);
}

}  // namespace

wxBEGIN_EVENT_TABLE(MainDlg, wxDialog)
    EVT_INIT_DIALOG(MainDlg::OnInitDialog)
    EVT_CLOSE(MainDlg::OnClose)
    EVT_TIMER(wxID_ANY, MainDlg::OnCloseTimer)
    EVT_BUTTON(XRCID("IDC_LOGIN"), MainDlg::OnLogin)
    EVT_BUTTON(XRCID("IDC_SERVERS"), MainDlg::OnServers)
    EVT_BUTTON(XRCID("IDC_DJ_LOGIN"), MainDlg::OnPlainCommand)
    EVT_BUTTON(XRCID("IDC_DJ_LOG_OUT"), MainDlg::OnPlainCommand)
    EVT_BUTTON(XRCID("IDC_DO_REQ"), MainDlg::OnTextCommand)
    EVT_BUTTON(XRCID("IDC_SHOW_DED_TO"), MainDlg::OnTextCommand)
    EVT_BUTTON(XRCID("IDC_CLEAR_REQ"), MainDlg::OnClearRequests)
    EVT_BUTTON(XRCID("IDC_SEND_REQ"), MainDlg::OnTextCommand)
    EVT_BUTTON(XRCID("IDC_COUNT"), MainDlg::OnPlainCommand)
    EVT_BUTTON(XRCID("IDC_FORCE_OFF"), MainDlg::OnPlainCommand)
    EVT_BUTTON(XRCID("IDC_FORCE_ON"), MainDlg::OnPlainCommand)
    EVT_BUTTON(XRCID("IDC_RELOAD"), MainDlg::OnPlainCommand)
    EVT_BUTTON(XRCID("IDC_ABOUT"), MainDlg::OnAbout)
    EVT_BUTTON(XRCID("IDC_HISTORY"), MainDlg::OnHistory)
    EVT_BUTTON(XRCID("IDC_OPTIONS"), MainDlg::OnOptions)
    EVT_BUTTON(XRCID("IDC_NEXT"), MainDlg::OnPlainCommand)
    EVT_BUTTON(XRCID("IDC_BCAST"), MainDlg::OnTextCommand)
    EVT_BUTTON(XRCID("IDC_DOSPAM"), MainDlg::OnPlainCommand)
    EVT_BUTTON(XRCID("IDC_DIE"), MainDlg::OnPlainCommand)
    EVT_BUTTON(XRCID("IDC_RESTART"), MainDlg::OnPlainCommand)
    EVT_LISTBOX_DCLICK(XRCID("IDC_REQUESTS"), MainDlg::OnRequestsDoubleClick)
wxEND_EVENT_TABLE()

MainDlg::~MainDlg()
{
    // Only the current dialog clears the global and detaches the alert. A dialog that is no longer
    // current leaves them to the one that is.
    if (gMainDlg == this) {
        gMainDlg = nullptr;
        DetachRequestAlert();
    }
    if (g_closingDlg == this)
        g_closingDlg = nullptr;
}

void MainDlg::OnInitDialog(wxInitDialogEvent& event)
{
    SetTitle("Stagehand Client 3.0/Win32");
    // Minimising is the window manager's job here; the dialog only has to
    // offer the box.
    long style = GetWindowStyleFlag() | wxMINIMIZE_BOX;
    if (gClientSettings.stay_on_top)
        style |= wxSTAY_ON_TOP;
    SetWindowStyleFlag(style);
    wxStaticBitmap* pic = Control<wxStaticBitmap>(this, "IDC_STATUS_PIC");
    if (pic)
        pic->SetBitmap(StatusBundle(STATUS_DISCONNECTED));
    if (wxWindow* b = Control<wxWindow>(this, "IDC_DJ_LOGIN")) {
        b->SetBackgroundColour(wxColour(0, 128, 0));
        b->SetForegroundColour(*wxWHITE);
    }
    if (wxWindow* b = Control<wxWindow>(this, "IDC_DJ_LOG_OUT")) {
        b->SetBackgroundColour(wxColour(255, 0, 0));
        b->SetForegroundColour(*wxWHITE);
    }
    // Tells the rest of the program whether this layout has the connect button and the status
    // picture.
    SetMainControlsPresent(Control<wxWindow>(this, "IDC_LOGIN") != nullptr, pic != nullptr);
    AttachRequestAlert(this);
    // Once, though a dialog is initialised again each time it is shown.
    if (wxListBox* list = Control<wxListBox>(this, "IDC_REQUESTS")) {
        list->Unbind(wxEVT_KEY_DOWN, OnRequestListKey);
        list->Bind(wxEVT_KEY_DOWN, OnRequestListKey);
    }
    PrepareMainDialogForReaders(this);
    // Skip lets the dialog's default init handling run as well.
    event.Skip();
}

void MainDlg::OnClose(wxCloseEvent&)
{
    // A further close event while the dialog waits, for example from the title bar, is ignored.
    if (closing_)
        return;
    closing_ = true;
    // The session's sink stays installed until the network thread has
    // ended: removing it here would wait for the session lock, which a
    // connect in progress holds for up to its time-outs. ShowResponse drops
    // everything once quit_requested is set.
    NetRequestQuit();
    MainUiQueue().Close();
    DetachRequestAlert();
    // Cleared now so that ApplyUiChange drops anything still delivered, even though the window
    // itself may stay on screen a while.
    gMainDlg = nullptr;
    // With no running thread there is nothing to wait for, and the window goes at once.
    if (!NetworkThreadRunning()) {
        Destroy();
        return;
    }
    // The thread ends within one pass, or once a connect that runs has
    // ended (up to its time-outs). Until then the window stays, repainting,
    // and says what it waits for; nothing can be clicked any more.
    g_closingDlg = this;
    for (wxWindow* child : GetChildren())
        child->Disable();
    if (wxStaticText* t = Control<wxStaticText>(this, "IDC_RESPONSE"))
        t->SetLabelText(NetConnectInProgress() ? "Closing once the connect attempt ends..."
                                               : "Closing: disconnecting...");
    // The dialog owns the timer, so its events reach OnCloseTimer through the EVT_TIMER entry.
    // Every 20 ms it checks whether the thread has ended.
    closeTimer_.SetOwner(this);
    closeTimer_.Start(20);
}

void MainDlg::OnCloseTimer(wxTimerEvent&)
{
    if (NetworkThreadRunning())
        return;
    closeTimer_.Stop();
    // Destroys the dialog through g_closingDlg, which also clears it.
    FinishClosingMainDialog();
}

void MainDlg::OnLogin(wxCommandEvent&)
{
    // While a reconnect waits, the button cancels it.
    if (!Studio_IsReady() && LinkReconnectWaiting()) {
        LinkCancelReconnect();
        WakeNetworkThread();
        return;
    }
    // Ready means a session is up, so the click disconnects. The button is disabled so it cannot
    // be pressed again meanwhile, and a kLoginEnabled change is what turns it back on.
    if (Studio_IsReady()) {
        if (wxWindow* login = Control<wxWindow>(this, "IDC_LOGIN"))
            login->Disable();
        NetRequestDisconnect();
    } else {
        // Otherwise the click connects to the slot currently chosen in the settings.
        RequestConnect(gClientSettings.current_index);
    }
}

void MainDlg::OnServers(wxCommandEvent&)
{
    OpenConnectionManager(this, RequestConnect);
}

void MainDlg::OnPlainCommand(wxCommandEvent& event)
{
    for (const PlainCommand& c : kPlainCommands) {
        if (event.GetId() == XRCID(c.control)) {
            // A false result from QueueCommand is shown on the response line as too many waiting
            // commands. The GUI thread never waits.
            if (!QueueCommand(c.code, std::string()))
                ShowResponse("Too many commands are waiting to be sent\n");
            return;
        }
    }
}

void MainDlg::OnTextCommand(wxCommandEvent& event)
{
    for (const TextCommand& c : kTextCommands) {
        if (event.GetId() != XRCID(c.control))
            continue;
        // Text commands need a ready session. Without one, the click does nothing and nothing is
        // asked.
        if (!Studio_IsReady())
            return;
        wxString text = wxGetTextFromUser(wxString::FromUTF8(c.prompt), "User Input", wxEmptyString, this,
                                          wxDefaultCoord, wxDefaultCoord, true);
        // Cancel and an empty entry both give empty text, so nothing is sent.
        if (text.empty())
            return;
        wxScopedCharBuffer utf8 = text.ToUTF8();
        // The text travels with its terminating NUL, counted in the length.
        std::string data(utf8.data(), utf8.length());
        data.push_back('\0');
        if (!QueueCommand(c.code, data))
            ShowResponse("Too many commands are waiting to be sent\n");
        return;
    }
}

void MainDlg::OnClearRequests(wxCommandEvent&)
{
    // Clearing also updates the request count label, when the layout has one.
    if (wxListBox* list = Control<wxListBox>(this, "IDC_REQUESTS"))
        ClearRequestLines(list, Control<wxWindow>(this, "IDC_REQ_COUNT"));
}

void MainDlg::OnRequestsDoubleClick(wxCommandEvent&)
{
    if (wxListBox* list = Control<wxListBox>(this, "IDC_REQUESTS"))
        RemoveRequestPair(list, list->GetSelection());
}

void MainDlg::OnOptions(wxCommandEvent&)
{
    OpenOptionsDialog(this);
    // The stay-on-top setting may have changed in the dialog, so the style is reapplied whether
    // the DJ saved or cancelled.
    ApplyStayOnTop(this);
}

void MainDlg::OnAbout(wxCommandEvent&)
{
    OpenAboutBox(this);
}

void MainDlg::OnHistory(wxCommandEvent&)
{
    // OpenHistoryWindow raises a window that is already open rather than opening a second one.
    OpenHistoryWindow(this, RequestRecordFolder());
}

void RemoveRequestPair(wxListBox* list, int selected)
{
    // The count label is looked up in the list's parent. A null list gives a null parent, and so a
    // null label.
    RemoveRequestLines(list, Control<wxWindow>(list ? list->GetParent() : nullptr, "IDC_REQ_COUNT"), selected);
}

MainDlg* LoadMainDialog()
{
    // The request list's state is reset before each new dialog is built.
    ResetRequestList();
    MainDlg* dlg = new MainDlg;
    // Resources load first. If either step fails, null is returned and this function shows no
    // message box.
    if (!LoadClientResources() || !wxXmlResource::Get()->LoadDialog(dlg, nullptr, "MainDlg2")) {
        delete dlg;  // never created as a window
        return nullptr;
    }
    return dlg;
}

void RequestConnect(int index)
{
    // Goes through gMainDlg, so a call after close finds no button and connects nothing. Disabling
    // first stops a second click from asking for another connect.
    wxWindow* login = Control<wxWindow>(gMainDlg, "IDC_LOGIN");
    if (!login)
        return;
    login->Disable();
    NetRequestConnect(index);
}

void FinishClosingMainDialog()
{
    MainDlg* dlg = g_closingDlg;
    g_closingDlg = nullptr;
    // IsBeingDeleted skips a dialog whose destruction is already under way.
    if (dlg && !dlg->IsBeingDeleted())
        dlg->Destroy();
}

void ApplyUiChange(const UiChange& change)
{
    if (change.kind == UiChange::kRun) {
        // Not the main dialog's business: whoever asked checks that it is
        // still there.
        if (change.run)
            change.run();
        return;
    }
    MainDlg* dlg = gMainDlg;
    // Changes that arrive after close, or during destruction, are dropped.
    if (!dlg || dlg->IsBeingDeleted())
        return;
    switch (change.kind) {
    case UiChange::kStatusPicture:
        if (wxStaticBitmap* pic = Control<wxStaticBitmap>(dlg, "IDC_STATUS_PIC"))
            pic->SetBitmap(StatusBundle(change.value));
        StatusPictureChanged(dlg, change.value);
        break;
    case UiChange::kLoginLabel:
        if (wxWindow* login = Control<wxWindow>(dlg, "IDC_LOGIN"))
            login->SetLabel(LoginButtonLabel(change.text));
        LoginLabelChanged(dlg, change.text);
        break;
    case UiChange::kLoginEnabled:
        if (wxWindow* login = Control<wxWindow>(dlg, "IDC_LOGIN"))
            login->Enable(change.value != 0);
        break;
    case UiChange::kResponse:
    case UiChange::kTitle:
    case UiChange::kListeners: {
        // The three static texts share one path. Only the listener field gets no tooltip, and only
        // the response text is passed to AnnounceResponse.
        const char* name = change.kind == UiChange::kResponse ? "IDC_RESPONSE"
                           : change.kind == UiChange::kTitle  ? "IDC_TITLE"
                                                              : "IDC_OTHER";
        // Texts from the bot are shown as they are: no '&' mnemonics. The
        // fields have a fixed size; the whole text shows on hovering.
        if (wxStaticText* t = Control<wxStaticText>(dlg, name)) {
            wxString text = wxString::FromUTF8(change.text.c_str());
            t->SetLabelText(text);
            if (change.kind != UiChange::kListeners)
                t->SetToolTip(text);
            if (change.kind == UiChange::kResponse)
                AnnounceResponse(dlg, text);
        }
        break;
    }
    case UiChange::kRequestLines:
        // The lines are appended first, and then AlertOnRequest receives the same lines.
        AppendRequestLines(Control<wxListBox>(dlg, "IDC_REQUESTS"), Control<wxWindow>(dlg, "IDC_REQ_COUNT"), change);
        AlertOnRequest(change.lines);
        break;
    case UiChange::kRequestSound:
        PlayRequestSound();
        break;
    case UiChange::kAskConnMgr:
        AskAboutConnectionManager();
        break;
    case UiChange::kErrorBox:
        wxMessageBox(wxString::FromUTF8(change.text.c_str()), "Error", wxOK | wxCENTRE);
        break;
    case UiChange::kTrustCertificate:
        // RequestConnect is the reconnect callback, so a trusted slot reconnects through the same
        // button-disabling path as a click.
        AskTrustCertificate(dlg, change, RequestConnect);
        break;
    case UiChange::kRun:
        break;
    }
}
