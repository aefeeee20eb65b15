/*
 * Gives Deckhand's dialogs the accessible names, descriptions, announcements, keyboard and size
 * adjustments their layouts lack, finding each control by its resource name and skipping any that
 * is absent. The status picture's name depends on two things that change separately, the picture
 * shown (kept in g_picture) and the connect button's label, so either change rebuilds the name
 * from both. The Prepare functions run once per dialog; the Changed and Announce functions follow
 * the main dialog's updates.
 */
#include "screen_reader.h"

#include <algorithm>
#include <cstddef>

#include <wx/bmpbndl.h>
#include <wx/control.h>
#include <wx/iconbndl.h>
#include <wx/listbox.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "platform/wxaccess.h"
#include "ui_queue.h"

extern const unsigned char deckhand_svg[];
extern const size_t deckhand_svg_size;

namespace {

// Starts at disconnected so the name is right before the first StatusPictureChanged.
int g_picture = STATUS_DISCONNECTED;  // what the main dialog's picture shows

wxWindow* Find(wxWindow* parent, const char* name)
{
    return parent ? parent->FindWindow(XRCID(name)) : nullptr;
}

void Name(wxWindow* parent, const char* control, const char* name, const char* description = nullptr)
{
    if (wxWindow* w = Find(parent, control)) {
        AccessNameWindow(w, wxString::FromUTF8(name));
        if (description)
            AccessDescribeWindow(w, wxString::FromUTF8(description));
    }
}

void Describe(wxWindow* parent, const char* control, const char* description)
{
    if (wxWindow* w = Find(parent, control))
        AccessDescribeWindow(w, wxString::FromUTF8(description));
}

// A fixed-size text written for a small font keeps room for about as many
// characters, and lines, at a large one.
void KeepRoomForText(wxWindow* w, int chars, int lines)
{
    if (!w)
        return;
    wxSize min = w->GetMinSize();
    int width = std::max(min.x, chars * w->GetCharWidth());
    int height = lines > 0 ? std::max(min.y, lines * w->GetCharHeight() + 4) : min.y;
    w->SetMinSize(wxSize(width, height));
}

void UpdateStatusName(wxWindow* dlg, const std::string& label)
{
    wxWindow* pic = Find(dlg, "IDC_STATUS_PIC");
    if (!pic)
        return;
    wxString name = wxString::FromUTF8(StatusPictureName(g_picture, label));
    AccessNameWindow(pic, name);
    // The tooltip repeats the name, so the same words show on hover.
    pic->SetToolTip(name);
}

std::string LoginLabelOf(wxWindow* dlg)
{
    auto* login = dynamic_cast<wxControl*>(Find(dlg, "IDC_LOGIN"));
    // Empty when the button is missing, which StatusPictureName turns into "Connecting" for the
    // busy picture.
    return login ? login->GetLabelText().utf8_string() : std::string();
}

// Escape closes the dialog as its close box does.
void CloseOnEscape(wxDialog* dlg)
{
    // The char hook sees keys before the focused control, so Escape closes from any field; a
    // modified Escape or any other key goes on.
    dlg->Bind(wxEVT_CHAR_HOOK, [dlg](wxKeyEvent& event) {
        if (event.GetKeyCode() == WXK_ESCAPE && !event.HasAnyModifiers()) {
            dlg->Close();
            return;
        }
        event.Skip();
    });
}

void FitDialog(wxDialog* dlg)
{
    FitControlsToText(dlg);
    // Controls are adjusted to their text first, so Fit sizes the dialog around them as they end
    // up.
    dlg->Fit();
}

}  // namespace

std::string StatusPictureName(int picture, const std::string& loginLabel)
{
    switch (picture) {
    case STATUS_CONNECTED:
        return "Connected";
    case STATUS_SECURE:
        return "Connected (SSL encrypted)";
    case STATUS_BUSY: {
        // The button names what is under way ("Connecting..."); until it
        // does, what follows from the state it still names.
        std::string label = loginLabel;
        // A trailing "..." is cut: "Reconnecting..." gives "Reconnecting". A label that is only
        // "..." is not cut.
        if (label.size() > 3 && label.compare(label.size() - 3, 3, "...") == 0)
            return label.substr(0, label.size() - 3);
        // Without the ellipsis the label still names the state just left: "Connected" means a
        // disconnect is under way, anything else a connect.
        return label == "Connected" ? "Disconnecting" : "Connecting";
    }
    // Covers the disconnected picture and any unknown value.
    default:
        return "Disconnected";
    }
}

void PrepareMainDialogForReaders(wxDialog* dlg)
{
    if (!dlg)
        return;
    Describe(dlg, "IDC_LOGIN", "Connects to the current connection, or disconnects");
    Describe(dlg, "IDC_SERVERS", "Opens the connection manager");
    Name(dlg, "IDC_REQUESTS", "Requests",
         "Song requests, two lines each: the song and who asked. Delete or a double click removes one");
    Describe(dlg, "IDC_RESPONSE", "Response from the server");
    Describe(dlg, "IDC_TITLE", "Stream title");
    Describe(dlg, "IDC_OTHER", "Listeners");
    Describe(dlg, "IDC_STATUS_PIC", "Connection status");
    AccessMarkImage(Find(dlg, "IDC_STATUS_PIC"));
    UpdateStatusName(dlg, LoginLabelOf(dlg));
    // Text the dialog colours itself stays readable: white on the buttons'
    // own backgrounds.
    for (const char* name : {"IDC_DJ_LOGIN", "IDC_DJ_LOG_OUT"})
        if (wxWindow* b = Find(dlg, name))
            b->SetBackgroundColour(ReadableColour(b->GetBackgroundColour(), b->GetForegroundColour()));
    KeepRoomForText(Find(dlg, "IDC_RESPONSE"), 24, 2);
    KeepRoomForText(Find(dlg, "IDC_TITLE"), 24, 0);
    FitControlsToText(dlg);
}

void StatusPictureChanged(wxWindow* dlg, int picture)
{
    // Stored before the name is rebuilt, which reads it.
    g_picture = picture;
    UpdateStatusName(dlg, LoginLabelOf(dlg));
}

void LoginLabelChanged(wxWindow* dlg, const std::string& label)
{
    // Uses the label given rather than reading the button.
    UpdateStatusName(dlg, label);
}

void AnnounceResponse(wxWindow* dlg, const wxString& text)
{
    wxString spoken = text;
    // Trailing white space is trimmed before it is spoken.
    spoken.Trim();
    if (wxWindow* response = Find(dlg, "IDC_RESPONSE"))
        AccessAnnounceFrom(response, spoken);
}

void AnnounceRequest(wxWindow* dlg, const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        // Empty lines are skipped: lines "Song", "", "Ann" give "Request: Song, Ann".
        if (line.empty())
            continue;
        text += text.empty() ? "Request: " : ", ";
        text += line;
    }
    if (wxWindow* list = Find(dlg, "IDC_REQUESTS"))
        AccessAnnounceFrom(list, wxString::FromUTF8(text));
}

void PrepareConnMgrForReaders(wxDialog* dlg)
{
    if (!dlg)
        return;
    AccessNameFieldsByLabels(dlg);
    Name(dlg, "IDC_CONLIST", "Saved connections");
    Describe(dlg, "IDC_FORGET_PIN", "Forgets the certificate pinned for the selected connection");
    CloseOnEscape(dlg);
    FitDialog(dlg);
}

void PrepareOptionsForReaders(wxDialog* dlg)
{
    if (!dlg)
        return;
    // A spin box has no label of its own: it is named by the text beside it.
    Name(dlg, "IDC_RETENTION", "Keep the request history for (days, 0 for ever)");
    CloseOnEscape(dlg);
    FitDialog(dlg);
}

void PrepareAboutForReaders(wxDialog* dlg)
{
    if (!dlg)
        return;
    Name(dlg, "IDC_SLOGO", "Deckhand, Lumacast");
    Name(dlg, "IDC_DLOGO", "A record");
    AccessMarkImage(Find(dlg, "IDC_SLOGO"));
    AccessMarkImage(Find(dlg, "IDC_DLOGO"));
    Name(dlg, "IDC_LONGABOUT", "Credits");
    Describe(dlg, "IDC_WIKI", "Opens the wiki in the web browser");
    Describe(dlg, "IDC_WWW", "Opens the Lumacast web site in the web browser");
    CloseOnEscape(dlg);
    FitDialog(dlg);
}

void SetDeckhandIcon(wxTopLevelWindow* window)
{
    if (!window)
        return;
    // Copied into a std::string so c_str hands FromSVG a NUL-terminated text.
    std::string svg(reinterpret_cast<const char*>(deckhand_svg), deckhand_svg_size);
    wxBitmapBundle bundle = wxBitmapBundle::FromSVG(svg.c_str(), wxSize(48, 48));
    // When the picture does not parse, the window keeps the icons it has.
    if (!bundle.IsOk())
        return;
    // Sharp at every size the desktop asks for, from the task bar's to the
    // window switcher's.
    wxIconBundle icons;
    // Each size is rendered from the vector picture rather than scaled from one bitmap.
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        wxIcon icon;
        icon.CopyFromBitmap(bundle.GetBitmap(wxSize(size, size)));
        icons.AddIcon(icon);
    }
    window->SetIcons(icons);
}
