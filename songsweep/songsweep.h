// The frame front end of the scanner engine: the application object and the
// one frame, whose layout is the XRC resource compiled into the program.
// Every member runs on the GUI thread.
#pragma once

#include <stddef.h>

#include <string>

#include <wx/wx.h>

class MyApp : public wxApp {
public:
    // Registers the handlers and the compiled-in resource, loads the frame,
    // starts the engine (InitFrame) and shows the frame. False when the frame
    // cannot be loaded or the engine cannot start; the user has been told.
    bool OnInit() override;
    // Closes the cache if the frame did not.
    int OnExit() override;
};

class MainDlg : public wxFrame {
public:
    MainDlg() = default;
    ~MainDlg() override;

    // Sets the title, starts the engine with the frame's log sinks and fills
    // the fields from the settings. On engine failure: tells the user,
    // destroys the frame and returns false.
    bool InitFrame();

    void OnScan(wxCommandEvent& event);
    void OnDeleteCache(wxCommandEvent& event);
    void OnBrowseFolder(wxCommandEvent& event);
    void OnBrowseOut(wxCommandEvent& event);
    // Refused while a scan runs. Otherwise saves the settings and closes;
    // when another program holds the data folder, the frame is greyed out
    // and a small box says whom it waits for, with a button to close
    // without saving, and the frame closes by itself once the save went
    // through (tried again every quarter second). The window keeps
    // answering meanwhile. A close that cannot be refused (the session
    // ends) closes at once, without the settings when the folder is held.
    void OnCloseFrame(wxCloseEvent& event);

    // The box shown while a close waits for the data folder; null otherwise.
    // Its text is the control named "ID_SAVE_WAIT_TEXT", its button the one
    // named "ID_CLOSE_UNSAVED".
    wxDialog* SaveWaitBox() const { return saveWait_; }

private:
    // Starts a job; the refusal of a held data folder is shown.
    void StartScan();
    // Polls for the end of the job. A job that kept the songs of a music
    // folder holding no music now asks, per folder, whether to write the
    // database without them (No is the default); a Yes scans again.
    void OnScanEndTimer(wxTimerEvent& event);
    void ShowSaveWait(const std::string& text);
    void OnSaveTimer(wxTimerEvent& event);
    // Closes the cache and destroys the frame (and the wait box).
    void FinishClose();

    wxTimer saveTimer_;
    wxTimer scanEndTimer_;
    wxDialog* saveWait_ = nullptr;
    std::string saveWaitText_;  // what the box says

    wxDECLARE_EVENT_TABLE();
};

// Registers the XRC handlers and the compiled-in layout in the memory file
// system under "XRC_resource/scanner_wdr.xrc" and loads it. Safe to call more
// than once. False when the layout does not load.
bool LoadScannerResources();

// A new frame loaded from the layout, not yet initialised or shown; null
// (after telling the user "Error loading dialog from XRC") when it cannot be
// loaded.
MainDlg* LoadMainFrame();

// The extension rule applied when a scan starts, in place on a buffer of
// size bytes: an extension equal to the wanted one (".lmz" when compress,
// else ".lmd"; letter case ignored) stays, the opposite one becomes the
// wanted one in lower case, anything else, and a name with no "." at all,
// gets the wanted one appended (unless that would not fit).
void FixOutputExtension(char* outFile, size_t size, bool compress);

// A field's text as a settings path: UTF-8 cut to at most 259 bytes at a
// character boundary.
void FieldToPath(const wxString& text, char* out, size_t size);

// The scan log sink of the frame: echoes the line to standard output and
// hands it to the GUI thread, which appends it to the log list in the order
// of the calls. Any thread. Lines arriving after the frame is gone are
// dropped.
void FrameScanLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
