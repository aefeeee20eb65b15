// The request history window ("HistoryDlg"): the requests of a chosen day
// from the request record (request_record.h), newest first, with a search
// box that filters as the DJ types, the counts above the table, Export...
// (the shown rows as CSV through the save chooser) and Copy (the selected
// rows as text). Opened by the main dialog's History... button; one window
// at a time, beside the main dialog (it does not block the show).
//
// GUI thread only.
#pragma once

#include <functional>
#include <string>

#include <wx/dialog.h>

// Opens the window for today's file (or raises the open one, reloaded).
// folder is the request folder (RequestRecordFolder() in the program).
// Returns the window, or null after "Error loading dialog from XRC".
wxDialog* OpenHistoryWindow(wxWindow* parent, const std::string& folder);

// The open history window, or null.
wxDialog* HistoryWindow();

// Test seam: where Export... writes instead of asking with the save chooser
// (an empty function restores the chooser). Returns the chosen path, or ""
// for cancel.
void SetHistoryExportChooser(std::function<std::string(const std::string& suggested)> chooser);
