// The window side of the link guard (link_guard.h): the question about a
// changed certificate, forgetting a pin from the connection manager and the
// reconnect check box of the options dialog.
//
// GUI thread only.
#pragma once

#include <wx/dialog.h>

#include "dialogs.h"
#include "ui_queue.h"

// Applies a kTrustCertificate change: asks the DJ, in a box over parent,
// whether to trust the new certificate (No is the default). Yes pins it and
// connects again to the slot through connect, unless the DJ changed that
// slot's host or port meanwhile; No leaves the link disconnected and the pin
// as it was.
void AskTrustCertificate(wxWindow* parent, const UiChange& change, const ConnectRequest& connect);

// The connection manager's "Forget Certificate" button: for slot (-1: none
// selected) asks for confirmation and removes the pin of its host and port,
// so the next SSL login to it is trusted as on first use. parent owns the
// boxes.
void ForgetPinOfSlot(wxWindow* parent, int slot);

// The options dialog's IDC_RECONNECT check box, when the dialog has it:
// filled from the option when the dialog opens, stored on save.
void FillReconnectOption(wxDialog* dialog);
void StoreReconnectOption(wxDialog* dialog);
