// Deckhand's main dialog: the connect button and status display, the
// request list and the command buttons. Its layout is the resource dialog
// "MainDlg2"; every control is looked up by its resource name when needed.
//
// The dialog only shows what the network thread tells it (through
// MainUiQueue(), applied by ApplyUiChange) and forwards clicks: the connect
// button hands a connect or disconnect request to the network thread, the
// command buttons hand their packets to it (QueueCommand, netthread.h). No
// click waits for the thread or the session. Closing hands the quit over;
// while a connect still runs the closed dialog stays on screen, disabled,
// saying so, and goes once the thread has ended.
//
// Every member and function here runs on the GUI thread.
#pragma once

#include <wx/dialog.h>
#include <wx/listbox.h>
#include <wx/timer.h>

#include "ui_queue.h"

class MainDlg : public wxDialog {
public:
    MainDlg() = default;
    ~MainDlg() override;

    void OnInitDialog(wxInitDialogEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnLogin(wxCommandEvent& event);
    void OnServers(wxCommandEvent& event);
    void OnPlainCommand(wxCommandEvent& event);
    void OnTextCommand(wxCommandEvent& event);
    void OnClearRequests(wxCommandEvent& event);
    void OnRequestsDoubleClick(wxCommandEvent& event);
    void OnOptions(wxCommandEvent& event);
    void OnAbout(wxCommandEvent& event);
    void OnHistory(wxCommandEvent& event);
    void OnCloseTimer(wxTimerEvent& event);

private:
    bool closing_ = false;
    wxTimer closeTimer_;
    wxDECLARE_EVENT_TABLE();
};

// The open main dialog, or null before it opens and after it closed.
extern MainDlg* gMainDlg;

// A new main dialog from "MainDlg2", without a parent, not yet shown; null
// when the layout cannot be loaded.
MainDlg* LoadMainDialog();

// Destroys the main dialog if it was closed and still waits for the network
// thread to end (a connect was running); for the shutdown, once the thread
// has ended.
void FinishClosingMainDialog();

// Disables the connect button and asks the network thread to connect to
// slot index of the settings. Does nothing when the dialog or its button is
// missing.
void RequestConnect(int index);

// Applies one display change to the main dialog (nothing when it is gone or
// lacks the control).
void ApplyUiChange(const UiChange& change);

// Removes the request pair around line selected of the list (see
// OnRequestsDoubleClick) and records it as removed; nothing for -1. The
// list's own limits are request_list.h's.
void RemoveRequestPair(wxListBox* list, int selected);
