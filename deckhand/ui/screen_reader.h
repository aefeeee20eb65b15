// What Deckhand's windows tell a screen reader beyond what the toolkit
// derives from their labels: names for the controls a label does not name
// (the status picture, the request list, the pictures of the About box),
// the status picture's words as it changes, announcements of a new
// response line and of requests, and the keyboard and size fixes the
// dialogs share (Escape closes, sizes follow the font, the program's icon).
//
// GUI thread only; each function does nothing for a missing control.
#pragma once

#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/toplevel.h>

// The words for status picture picture (StatusPicture, ui_queue.h) while
// the connect button reads loginLabel: "Disconnected", "Connected",
// "Connected (SSL encrypted)", and for the busy picture what is under way
// ("Connecting", "Disconnecting", "Reconnecting").
std::string StatusPictureName(int picture, const std::string& loginLabel);

// Names, descriptions and sizes of the main dialog's controls; once after
// the dialog is loaded.
void PrepareMainDialogForReaders(wxDialog* dlg);
// The status picture now shows picture / the connect button now reads
// label: the picture's name (and tooltip) follow.
void StatusPictureChanged(wxWindow* dlg, int picture);
void LoginLabelChanged(wxWindow* dlg, const std::string& label);
// The response line now reads text: readers speak it.
void AnnounceResponse(wxWindow* dlg, const wxString& text);
// A request (its lines) arrived while the main dialog is the active window:
// readers speak it (in the background the notification speaks instead).
void AnnounceRequest(wxWindow* dlg, const std::vector<std::string>& lines);

// The same for the connection manager, the options dialog and the About box,
// from their initialisation; each also closes on Escape.
void PrepareConnMgrForReaders(wxDialog* dlg);
void PrepareOptionsForReaders(wxDialog* dlg);
void PrepareAboutForReaders(wxDialog* dlg);

// Deckhand's own icon (drawn from its scalable picture) on window, for the
// task bar and the window list.
void SetDeckhandIcon(wxTopLevelWindow* window);
