/*
 * The connection manager edits the fixed array of saved connections in gClientSettings in place.
 * Each keystroke in a text, port or mode control is written straight into the selected slot by the
 * store handlers, and changes other than the name are reported through LinkEntryChanged. Refresh
 * copies a slot into the controls; since every SetValue fires a store handler, it reads all texts
 * first. Deleting while a session is ready waits for the network thread's disconnect before the
 * slot goes, and close, delete and connect are refused meanwhile. Connect hands the slot index to
 * the owner's ConnectRequest and ends the modal loop.
 */
#include <cstring>
#include <string>
#include <utility>

#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/radiobox.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/weakref.h>
#include <wx/xrc/xmlres.h>

#include "dialogs.h"
#include "libstudio.h"
#include "link_guard.h"
#include "link_guard_ui.h"
#include "netthread.h"
#include "resources.h"
#include "screen_reader.h"
#include "settings.h"

namespace {

const char kNoSelection[] = "Error: You do not have any connection selected!";

// One text control and the char array it edits inside ConnectionEntry. maxChars limits characters
// typed, while size is the field's byte room, so multi-byte text can still reach the byte cut in
// StoreFieldText.
struct TextField {
    const char* control;
    size_t offset;  // of the field in ConnectionEntry
    size_t size;
    unsigned long maxChars;
};
// Refresh indexes this table 0 to 3 for its texts array, and OnStoreText finds an entry by control
// id.
const TextField kTextFields[] = {
    {"IDC_BOTNAME", offsetof(ConnectionEntry, name), sizeof(ConnectionEntry::name), 127},
    {"IDC_BOTIP", offsetof(ConnectionEntry, host), sizeof(ConnectionEntry::host), 127},
    {"IDC_USERNAME", offsetof(ConnectionEntry, user), sizeof(ConnectionEntry::user), 63},
    {"IDC_PASS", offsetof(ConnectionEntry, password), sizeof(ConnectionEntry::password), 63},
};

// Null when no child has that XRC name or it is of another type, so every caller checks the
// result.
template <class T>
T* Control(wxWindow* parent, const char* name)
{
    return dynamic_cast<T*>(parent->FindWindow(XRCID(name)));
}

// Writable pointer to the field's f.size bytes, found by the offsetof byte offset.
char* FieldOf(ConnectionEntry& e, const TextField& f)
{
    return reinterpret_cast<char*>(&e) + f.offset;
}

// A text field of a slot as shown: up to its terminator, never past the
// field (a loaded file may lack the terminator).
wxString SlotText(const char* field, size_t size)
{
    return wxString::FromUTF8(field, strnlen(field, size));
}

// A slot counts as used by its name alone: an entry with host or user but an empty name is treated
// as free.
bool SlotUsed(int slot)
{
    return gClientSettings.connections[slot].name[0] != 0;
}

// Used slots must be contiguous from slot 0 for list position i to be slot
// i. A file edited elsewhere may have gaps: close them, keeping the order
// and what current_index points at.
void CloseGaps()
{
    // Example: used slots 0, 2 and 3 with current_index 3. Slot 2 moves to 1, slot 3 moves to 2,
    // and current_index becomes 2.
    int to = 0;
    for (int from = 0; from < kMaxConnections; ++from) {
        if (!SlotUsed(from))
            continue;
        if (from != to) {
            gClientSettings.connections[to] = gClientSettings.connections[from];
            // The source is cleared so it reads as free unless a later used slot is moved into it.
            memset(&gClientSettings.connections[from], 0, sizeof(ConnectionEntry));
            if (gClientSettings.current_index == from)
                gClientSettings.current_index = to;
        }
        ++to;
    }
}

// Removes a slot: when it is the last one or the next one is free it is
// cleared, otherwise the slots after it move up one place.
void RemoveSlot(int slot)
{
    ConnectionEntry* slots = gClientSettings.connections;
    if (slot < 0 || slot >= kMaxConnections)
        return;
    // Ends a connect to this entry that is still running, and any reconnect
    // to it later; tells the link where the entries after it go.
    LinkEntryDeleted(slot);
    // Example with slots 0 to 3 used: removing 3 only clears it, because 4 is free; removing 1
    // moves 2 and 3 up to 1 and 2. This relies on the slots being contiguous, which CloseGaps
    // ensures.
    if (slot == kMaxConnections - 1 || !SlotUsed(slot + 1)) {
        memset(&slots[slot], 0, sizeof(ConnectionEntry));
    } else {
        // memmove because source and target overlap. It shifts every slot after the removed one,
        // free ones included, and then clears the last slot.
        memmove(&slots[slot], &slots[slot + 1], sizeof(ConnectionEntry) * (size_t)(kMaxConnections - 1 - slot));
        memset(&slots[kMaxConnections - 1], 0, sizeof(ConnectionEntry));
    }
}

}  // namespace

void StoreFieldText(const wxString& text, char* field, size_t size)
{
    // If the text has no UTF-8 form the data may be null, and it is then stored as empty text.
    wxScopedCharBuffer utf8 = text.ToUTF8();
    const char* s = utf8.data() ? utf8.data() : "";
    size_t n = strlen(s);
    // Needs size of at least 1. Example with size 4 and the text "ab" followed by a two-byte
    // character (C3 A9): n is cut from 4 to 3, s[3] is the continuation byte A9, so n drops to 2
    // and "ab" is stored.
    if (n > size - 1) {
        n = size - 1;
        // A cut never splits a multi-byte character.
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
            --n;
    }
    memcpy(field, s, n);
    field[n] = '\0';
}

// Examples: "abc" has no digits and gives 10001, "70000" gives 10001, " -1" gives 65535, and
// "-70000" gives its low 16 bits, 61072.
uint16_t PortFromText(const char* text)
{
    // As atoi reads it: blanks, an optional sign, the leading digits. The
    // value is held back from overflowing; anything that large is out of
    // range anyway.
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (value < 100000000LL)
            value = value * 10 + (*p - '0');
    if (negative)
        value = -value;
    if (value == 0 || value > 65535)
        return 10001;
    return static_cast<uint16_t>(value & 0xFFFF);
}

// The modal dialog. selection is both a list position and a slot index; the two agree because
// CloseGaps runs before the list is filled.
class ConnMgr : public wxDialog {
public:
    // connect_ is called with the slot index when the DJ connects.
    explicit ConnMgr(ConnectRequest connect) : connect_(std::move(connect)) {}
    void Init(wxInitDialogEvent& event);
    void Refresh();
    // Not while a delete waits for its disconnect: the delete must follow.
    void OnCloseRequest(wxCloseEvent&)
    {
        if (!waiting_)
            EndModal(wxID_CANCEL);
    }
    void OnExit(wxCommandEvent&)
    {
        if (!waiting_)
            EndModal(wxID_CANCEL);
    }
    void OnSelect(wxCommandEvent&) { Refresh(); }
    void OnDoubleClick(wxCommandEvent&);
    void OnNew(wxCommandEvent&);
    void OnDelete(wxCommandEvent&);
    void OnConnect(wxCommandEvent&);
    void OnStoreText(wxCommandEvent& event);
    void OnStorePort(wxCommandEvent&);
    void OnStoreMode(wxCommandEvent&);
    void OnForgetPin(wxCommandEvent&) { ForgetPinOfSlot(this, selection); }

private:
    void FillList();
    void Wait(bool on);
    void FinishDelete(int slot);

    bool waiting_ = false;  // a delete waits for the network thread's disconnect
    // -1 when nothing is selected. The store handlers then write nothing.
    int selection = -1;
    ConnectRequest connect_;
    wxDECLARE_EVENT_TABLE();
};

wxBEGIN_EVENT_TABLE(ConnMgr, wxDialog)
    EVT_INIT_DIALOG(ConnMgr::Init)
    EVT_CLOSE(ConnMgr::OnCloseRequest)
    EVT_BUTTON(XRCID("IDC_NEW"), ConnMgr::OnNew)
    EVT_BUTTON(XRCID("IDC_DELETE"), ConnMgr::OnDelete)
    EVT_BUTTON(XRCID("IDC_CONNECT"), ConnMgr::OnConnect)
    EVT_BUTTON(XRCID("IDC_EXIT"), ConnMgr::OnExit)
    EVT_LISTBOX(XRCID("IDC_CONLIST"), ConnMgr::OnSelect)
    EVT_LISTBOX_DCLICK(XRCID("IDC_CONLIST"), ConnMgr::OnDoubleClick)
    EVT_TEXT(XRCID("IDC_BOTNAME"), ConnMgr::OnStoreText)
    EVT_TEXT(XRCID("IDC_BOTIP"), ConnMgr::OnStoreText)
    EVT_TEXT(XRCID("IDC_USERNAME"), ConnMgr::OnStoreText)
    EVT_TEXT(XRCID("IDC_PASS"), ConnMgr::OnStoreText)
    EVT_TEXT(XRCID("IDC_PORT"), ConnMgr::OnStorePort)
    EVT_RADIOBOX(XRCID("IDC_CONNTYPE"), ConnMgr::OnStoreMode)
    EVT_BUTTON(XRCID("IDC_FORGET_PIN"), ConnMgr::OnForgetPin)
wxEND_EVENT_TABLE()

void ConnMgr::FillList()
{
    // Names are inserted in slot order and empty slots are skipped, so after CloseGaps list
    // position i is slot i.
    wxListBox* list = Control<wxListBox>(this, "IDC_CONLIST");
    if (!list)
        return;
    list->Clear();
    for (int slot = 0; slot < kMaxConnections; ++slot) {
        const ConnectionEntry& e = gClientSettings.connections[slot];
        if (e.name[0])
            list->Insert(SlotText(e.name, sizeof(e.name)), list->GetCount());
    }
}

void ConnMgr::Init(wxInitDialogEvent& event)
{
    selection = -1;
    SetTitle("Connection Manager");
    // Gaps are closed before the list is filled and before current_index is read, because closing
    // them may renumber current_index.
    CloseGaps();
    FillList();
    wxListBox* list = Control<wxListBox>(this, "IDC_CONLIST");
    int current = gClientSettings.current_index;
    // If current_index is out of range nothing is selected, and Refresh disables the controls.
    if (list && current >= 0 && (unsigned)current < list->GetCount())
        list->SetSelection(current);
    Refresh();
    PrepareConnMgrForReaders(this);
    event.Skip();
}

void ConnMgr::Refresh()
{
    wxListBox* list = Control<wxListBox>(this, "IDC_CONLIST");
    // selection is taken from the list control on every call, so this also serves as the selection
    // handler.
    int sel = list ? list->GetSelection() : wxNOT_FOUND;
    selection = sel == wxNOT_FOUND ? -1 : sel;
    wxRadioBox* mode = Control<wxRadioBox>(this, "IDC_CONNTYPE");
    if (selection < 0) {
        // Emptied while nothing is selected, so the store handlers write
        // nothing.
        for (const char* name : {"IDC_BOTNAME", "IDC_BOTIP", "IDC_USERNAME", "IDC_PASS", "IDC_PORT"})
            if (wxTextCtrl* t = Control<wxTextCtrl>(this, name)) {
                t->SetValue(wxEmptyString);
                t->Disable();
            }
        if (mode)
            mode->SetSelection(0);
        return;
    }
    ConnectionEntry& e = gClientSettings.connections[selection];
    // Read everything first: each SetValue below stores its field back.
    wxString texts[4];
    for (int i = 0; i < 4; ++i)
        texts[i] = SlotText(FieldOf(e, kTextFields[i]), kTextFields[i].size);
    for (int i = 0; i < 4; ++i)
        if (wxTextCtrl* t = Control<wxTextCtrl>(this, kTextFields[i].control)) {
            t->Enable();
            t->SetMaxLength(kTextFields[i].maxChars);
            t->SetValue(texts[i]);
        }
    // These defaults are written into the slot itself, not only shown. The port is fixed before
    // IDC_PORT's SetValue, so the echo through OnStorePort parses the same number and reports no
    // change.
    if (e.port == 0)
        e.port = 10001;
    if (e.mode > 2)
        e.mode = 0;
    unsigned mode_value = e.mode;
    if (wxTextCtrl* t = Control<wxTextCtrl>(this, "IDC_PORT")) {
        t->Enable();
        // Five characters hold every port up to 65535.
        t->SetMaxLength(5);
        t->SetValue(wxString::Format("%u", (unsigned)e.port));
    }
    if (mode)
        mode->SetSelection((int)mode_value);
}

void ConnMgr::OnStoreText(wxCommandEvent& event)
{
    if (selection < 0)
        return;
    for (const TextField& f : kTextFields) {
        if (event.GetId() != XRCID(f.control))
            continue;
        wxTextCtrl* t = Control<wxTextCtrl>(this, f.control);
        if (!t)
            return;
        ConnectionEntry& e = gClientSettings.connections[selection];
        // Reads the stored field, bounded by its size. Comparing it before and after the store
        // tells a real edit from a SetValue echo: Refresh writes back the same text, so no change
        // is reported.
        auto text = [&] { return std::string(FieldOf(e, f), strnlen(FieldOf(e, f), f.size)); };
        std::string before = text();
        StoreFieldText(t->GetValue(), FieldOf(e, f), f.size);
        // A new name still names the same bot; anything else may not.
        if (event.GetId() != XRCID("IDC_BOTNAME") && text() != before)
            LinkEntryChanged(selection);
        if (event.GetId() == XRCID("IDC_BOTNAME")) {
            wxListBox* list = Control<wxListBox>(this, "IDC_CONLIST");
            // List position equals slot, so the shown name follows the typing.
            if (list && (unsigned)selection < list->GetCount())
                list->SetString(selection, SlotText(e.name, sizeof(e.name)));
        }
        return;
    }
}

void ConnMgr::OnStorePort(wxCommandEvent&)
{
    if (selection < 0)
        return;
    if (wxTextCtrl* t = Control<wxTextCtrl>(this, "IDC_PORT")) {
        // Each keystroke is a separate store: typing 1000 stores 1, 10, 100 and then 1000, and
        // each is reported as a change. An emptied field stores 10001.
        uint16_t port = PortFromText(t->GetValue().utf8_str());
        if (port != gClientSettings.connections[selection].port)
            LinkEntryChanged(selection);
        gClientSettings.connections[selection].port = port;
    }
}

void ConnMgr::OnStoreMode(wxCommandEvent&)
{
    if (selection < 0)
        return;
    if (wxRadioBox* mode = Control<wxRadioBox>(this, "IDC_CONNTYPE")) {
        uint16_t value = (uint16_t)mode->GetSelection();
        if (value != gClientSettings.connections[selection].mode)
            LinkEntryChanged(selection);
        gClientSettings.connections[selection].mode = value;
    }
}

void ConnMgr::OnNew(wxCommandEvent&)
{
    wxString name = wxGetTextFromUser("What name do you want to give your new connection?", "New Connection",
                                      wxEmptyString, this);
    if (name.empty())
        return;
    // Because used slots are contiguous, the first free slot comes right after the last used one,
    // so inserting at position slot appends to the list.
    int slot = 0;
    while (slot < kMaxConnections && SlotUsed(slot))
        ++slot;
    if (slot == kMaxConnections) {
        wxMessageBox("Error: You already have the maximum number of connections!", "Error", wxOK | wxCENTRE);
        return;
    }
    ConnectionEntry& e = gClientSettings.connections[slot];
    // The name is stored first, which marks the slot as used. Host and user get defaults; password
    // and mode keep whatever the free slot held.
    StoreFieldText(name, e.name, sizeof(e.name));
    StoreFieldText("localhost", e.host, sizeof(e.host));
    StoreFieldText("YourBotNick", e.user, sizeof(e.user));
    e.port = 10001;
    wxListBox* list = Control<wxListBox>(this, "IDC_CONLIST");
    if (list) {
        list->Insert(SlotText(e.name, sizeof(e.name)), slot);
        list->SetSelection(slot);
    }
    selection = slot;
    // Refresh loads the new slot into the controls; its SetValue echoes store back the same texts.
    Refresh();
}

void ConnMgr::OnDelete(wxCommandEvent&)
{
    if (waiting_)
        return;
    if (selection < 0) {
        wxMessageBox(kNoSelection, "Error", wxOK | wxCENTRE);
        return;
    }
    if (Studio_IsReady()) {
        wxMessageBox("This will disconnect your current session", "Notice", wxOK | wxCENTRE);
        // The network thread disconnects; the entry goes once it reports
        // back, so the order stays (disconnect, then the list), and the
        // window keeps answering meanwhile. Nothing can be changed until
        // then, so the slot deleted is the one the DJ chose.
        Wait(true);
        // If the dialog is gone before the disconnect reports, the slot is still removed, without
        // touching the window.
        wxWeakRef<ConnMgr> self(this);
        // The slot is captured now. The controls are disabled, so selection cannot change before
        // the callback anyway.
        int slot = selection;
        NetRequestDisconnect([self, slot] {
            if (!self) {
                RemoveSlot(slot);
                return;
            }
            self->Wait(false);
            self->FinishDelete(slot);
        });
        return;
    }
    FinishDelete(selection);
}

void ConnMgr::Wait(bool on)
{
    waiting_ = on;
    // Every child control is disabled, list and buttons included. The close box is held off
    // separately through waiting_.
    for (wxWindow* child : GetChildren())
        child->Enable(!on);
    SetTitle(on ? "Connection Manager (disconnecting...)" : "Connection Manager");
}

void ConnMgr::FinishDelete(int slot)
{
    RemoveSlot(slot);
    FillList();
    // After a delete the first entry is selected and made current. If the list is now empty,
    // Refresh finds no selection and sets selection back to -1.
    selection = 0;
    gClientSettings.current_index = 0;
    wxListBox* list = Control<wxListBox>(this, "IDC_CONLIST");
    if (list && list->GetCount() > 0)
        list->SetSelection(0);
    Refresh();
}

void ConnMgr::OnConnect(wxCommandEvent&)
{
    if (waiting_)
        return;
    if (selection < 0) {
        wxMessageBox(kNoSelection, "Error", wxOK | wxCENTRE);
        return;
    }
    // The DJ is asked only while a session is ready; No keeps the dialog open.
    if (Studio_IsReady() &&
        wxMessageBox("Break the current connection?", "Confirm", wxYES_NO | wxICON_QUESTION, this) != wxYES)
        return;
    // The request is made before EndModal, while the dialog is still up.
    if (connect_)
        connect_(selection);
    EndModal(wxID_OK);
}

void ConnMgr::OnDoubleClick(wxCommandEvent& event)
{
    // Refresh first, so selection matches the double-clicked item.
    Refresh();
    if (selection >= 0)
        OnConnect(event);
}

bool OpenConnectionManager(wxWindow* parent, ConnectRequest connect)
{
    ConnMgr* dlg = new ConnMgr(std::move(connect));
    if (!LoadClientResources() || !wxXmlResource::Get()->LoadDialog(dlg, parent, "ConnectionManager")) {
        // delete and not Destroy: no window was created for it.
        delete dlg;
        wxMessageBox("Error loading dialog from XRC", "Error", wxOK | wxCENTRE);
        return false;
    }
    dlg->ShowModal();
    // Destroy after the modal loop has returned frees the dialog.
    dlg->Destroy();
    return true;
}
