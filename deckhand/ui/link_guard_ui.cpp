/*
 * Turns link guard events into message boxes and check box state. AskTrustCertificate reads a
 * queued trust change, asks the DJ, pins the certificate that was presented and then reconnects
 * the same slot. ForgetPinOfSlot removes a slot's pin after confirmation. The reconnect check box
 * is copied between the options dialog and the option. Slot host fields are fixed char arrays,
 * read only up to their first NUL.
 */
#include "link_guard_ui.h"

#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/xrc/xmlres.h>

#include "link_guard.h"
#include "netthread.h"
#include "settings.h"

namespace {

// A host field may fill its whole array with no NUL, so strnlen stops at size: a 64-byte field
// holding 64 letters gives a 64-character string.
std::string SlotText(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

wxString Utf8(const std::string& text)
{
    return wxString::FromUTF8(text.c_str());
}

}  // namespace

void AskTrustCertificate(wxWindow* parent, const UiChange& change, const ConnectRequest& connect)
{
    TrustQuestion q;
    PinStore* pins = LinkPins();
    // When the change cannot be read or there is no pin store, nothing is asked and nothing
    // changes.
    if (!ReadTrustChange(change, &q) || !pins)
        return;
    int answer = wxMessageBox(Utf8(TrustQuestionText(q.mismatch)), "Certificate changed",
                              wxYES_NO | wxNO_DEFAULT | wxICON_WARNING, parent);
    if (answer != wxYES)
        return;
    // The pin is saved before any reconnect, so a failed save is reported through ShowResponse and
    // the link is not reconnected.
    if (!pins->Pin(q.mismatch.host, q.mismatch.port, q.mismatch.presented)) {
        ShowResponse("Error: the new certificate could not be saved: %s\n", pins->LastError().c_str());
        return;
    }
    // The slot index comes from the change, so it is range-checked before it indexes the
    // connections array.
    if (q.index < 0 || q.index >= kMaxConnections)
        return;
    const ConnectionEntry& e = gClientSettings.connections[q.index];
    // The slot may have been edited while the box was open, so the reconnect happens only when its
    // host and port still name the bot whose certificate was trusted.
    if (!SameBot(SlotText(e.host, sizeof(e.host)), e.port, q.mismatch))
        return;
    if (connect)
        connect(q.index);
}

void ForgetPinOfSlot(wxWindow* parent, int slot)
{
    if (slot < 0 || slot >= kMaxConnections) {
        wxMessageBox("Error: You do not have any connection selected!", "Error", wxOK | wxCENTRE);
        return;
    }
    PinStore* pins = LinkPins();
    const ConnectionEntry& e = gClientSettings.connections[slot];
    std::string host = SlotText(e.host, sizeof(e.host));
    // The text shows 10001 when the slot's port is 0. The pin calls use the stored port as it is.
    std::string bot = host + ":" + std::to_string(e.port ? e.port : 10001);
    if (!pins || !pins->IsPinned(host, e.port)) {
        wxMessageBox(Utf8("No certificate is pinned for " + bot + "."), "Notice", wxOK | wxCENTRE, parent);
        return;
    }
    int answer = wxMessageBox(Utf8("Forget the certificate pinned for " + bot +
                                   "?\n\nThe next SSL connection to it will be trusted as if it were the first, "
                                   "and Auto may then log in without SSL."),
                              "Confirm", wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, parent);
    if (answer != wxYES)
        return;
    if (!pins->Forget(host, e.port))
        wxMessageBox(Utf8("Error: the pin file could not be written: " + pins->LastError()), "Error",
                     wxOK | wxCENTRE, parent);
}

void FillReconnectOption(wxDialog* dialog)
{
    if (auto* box = dynamic_cast<wxCheckBox*>(dialog->FindWindow(XRCID("IDC_RECONNECT"))))
        box->SetValue(ReconnectOnDrop());
}

void StoreReconnectOption(wxDialog* dialog)
{
    if (auto* box = dynamic_cast<wxCheckBox*>(dialog->FindWindow(XRCID("IDC_RECONNECT"))))
        SetReconnectOnDrop(box->GetValue());
}
