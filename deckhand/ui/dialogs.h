// The three modal dialogs the main dialog opens: the connection manager
// ("ConnectionManager"), the options ("OptionsDlg") and the About box
// ("AboutBox"), each loaded from the embedded layout with parent as its
// parent.
//
// Each returns false, after the message "Error loading dialog from XRC"
// (caption "Error"), when its layout cannot be loaded; otherwise it shows
// the dialog modally and returns true once it has closed. They edit
// gClientSettings in memory only. GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include <wx/window.h>

// How a dialog asks its owner to connect to slot index of the settings; the
// main dialog passes its RequestConnect, so no dialog calls back into it.
using ConnectRequest = std::function<void(int index)>;

// connect is called when the DJ connects to a saved connection.
bool OpenConnectionManager(wxWindow* parent, ConnectRequest connect);
bool OpenOptionsDialog(wxWindow* parent);
bool OpenAboutBox(wxWindow* parent);

// Test seam for the About box's seasonal greeting: the time it takes as
// "now" (seconds since 1970); 0 restores the real clock.
void SetAboutClock(time_t now);

// Test seam for the About box's web buttons: receives the address instead
// of the user's default browser; an empty function restores the browser.
void SetBrowserOpener(std::function<void(const std::string& url)> opener);

// The connection manager's store rules, also used where it fills a slot.
// StoreFieldText: text as UTF-8 into a field of size bytes, cut to size-1
// bytes without splitting a character, always terminated.
void StoreFieldText(const wxString& text, char* field, size_t size);
// PortFromText: the port field read as atoi reads a number (blanks, sign,
// leading digits; 0 when there are none); 0 or above 65535 gives 10001,
// anything else its low 16 bits (so -1 gives 65535).
uint16_t PortFromText(const char* text);
