#include "songsweep.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wx/artprov.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/xrc/xmlres.h>

#include "GenLib.h"
#include "win32ui/win32ui.h"
#include "wxaccess.h"
#include "scanner.h"

extern const unsigned char scanner_wdr_xrc[];
extern const size_t scanner_wdr_xrc_size;

namespace {

const char kTitle[] = "Cuewire Songsweep 2.1/Win32";
const char kResourceFile[] = "XRC_resource/scanner_wdr.xrc";

// The frame that receives log lines. Read and written on the GUI thread only:
// the job thread never touches it, it only queues lines for it.
MainDlg* g_logFrame = nullptr;

// Lines on their way from the job thread to the list, in logging order. The
// job only adds to this queue; one call on the GUI thread at a time moves
// them to the list. A call per line left tens of thousands of calls queued
// after a big scan, and a click waited behind all of them.
std::mutex g_lineLock;
std::deque<std::string> g_lines;
bool g_drainQueued = false;  // a DrainLogLines call is on its way

// How long one DrainLogLines may append before it lets the window handle
// input and paint; the rest of the lines follow in the next call.
const auto kDrainSlice = std::chrono::milliseconds(20);

template <class T>
T* Control(wxWindow* parent, const char* name) {
    return wxStaticCast(parent->FindWindow(XRCID(name)), T);
}

void DrainLogLines();

// Any thread. Queues a call to DrainLogLines unless one is on its way.
void QueueDrainLocked() {
    if (g_drainQueued || !wxTheApp) return;
    g_drainQueued = true;
    wxTheApp->CallAfter([] { DrainLogLines(); });
}

// GUI thread: appends the queued lines to the list for at most kDrainSlice,
// then selects the last one; what is left waits for the next call.
void DrainLogLines() {
    auto end = std::chrono::steady_clock::now() + kDrainSlice;
    wxListBox* log = nullptr;
    if (g_logFrame && !g_logFrame->IsBeingDeleted()) log = Control<wxListBox>(g_logFrame, "ID_LOG");
    bool appended = false;
    for (;;) {
        wxArrayString batch;
        bool more;
        {
            std::lock_guard<std::mutex> lock(g_lineLock);
            if (!log) g_lines.clear();  // no list to show them: dropped
            for (int i = 0; i < 256 && !g_lines.empty(); ++i) {
                batch.Add(wxString::FromUTF8(g_lines.front().c_str()));
                g_lines.pop_front();
            }
            more = !g_lines.empty();
            if (!more) g_drainQueued = false;  // the next line queues a new call
        }
        if (!batch.empty()) {
            log->Append(batch);
            appended = true;
        }
        if (!more) break;
        if (std::chrono::steady_clock::now() > end) {
            // The rest after a pause: calls made with CallAfter run back to
            // back, before any input, so the next slice comes from a timer.
            // g_drainQueued stays set meanwhile.
            static wxTimer* next = nullptr;
            if (!next) {
                next = new wxTimer;  // lives as long as the program
                next->Bind(wxEVT_TIMER, [](wxTimerEvent&) { DrainLogLines(); });
            }
            next->StartOnce(1);
            break;
        }
    }
    if (!appended) return;
    unsigned count = log->GetCount();
    int last = count ? static_cast<int>(count) - 1 : 0;
    log->SetSelection(last);
    log->EnsureVisible(last);
}

// Lines still queued from the last job: the list they were meant for is
// about to be cleared.
void DropQueuedLines() {
    std::lock_guard<std::mutex> lock(g_lineLock);
    g_lines.clear();
}

// Shows the end of a path (the file name) in a field too narrow for all of it.
void ShowPathEnd(wxTextCtrl* field, const wxString& path) {
    field->SetValue(path);
    field->SetInsertionPointEnd();
}

void FrameDebugLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void FrameDebugLog(const char* fmt, ...) {
    char text[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fputs(text, stdout);
    fflush(stdout);
}

// Messages of the support library get a real box on the GUI thread; from
// another thread they go to the terminal.
void ShowSupportMessage(const char* text, const char* caption) {
    if (wxIsMainThread()) wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(caption));
    else fprintf(stderr, "%s: %s\n", caption, text);
}

}  // namespace

wxBEGIN_EVENT_TABLE(MainDlg, wxFrame)
    EVT_BUTTON(XRCID("ID_SCAN"), MainDlg::OnScan)
    EVT_BUTTON(XRCID("ID_DELETE"), MainDlg::OnDeleteCache)
    EVT_BUTTON(XRCID("ID_BROWSEM1"), MainDlg::OnBrowseFolder)
    EVT_BUTTON(XRCID("ID_BROWSEM2"), MainDlg::OnBrowseFolder)
    EVT_BUTTON(XRCID("ID_BROWSEM3"), MainDlg::OnBrowseFolder)
    EVT_BUTTON(XRCID("ID_BROWSEOUT"), MainDlg::OnBrowseOut)
    EVT_CLOSE(MainDlg::OnCloseFrame)
wxEND_EVENT_TABLE()

void FixOutputExtension(char* outFile, size_t size, bool compress) {
    const char* wanted = compress ? ".lmz" : ".lmd";
    const char* other = compress ? ".lmd" : ".lmz";
    char* dot = strrchr(outFile, '.');
    if (dot && strcasecmp(dot, wanted) == 0) return;
    if (dot && strcasecmp(dot, other) == 0) {
        strcpy(dot, wanted);  // same length as what it replaces
        return;
    }
    // A name that cannot take the extension whole is left as it is rather
    // than cut.
    if (strlen(outFile) + strlen(wanted) < size) strcat(outFile, wanted);
}

void FieldToPath(const wxString& text, char* out, size_t size) {
    if (size == 0) return;
    wxScopedCharBuffer utf8 = text.ToUTF8();
    const char* s = utf8.data() ? utf8.data() : "";
    size_t n = strlen(s);
    if (n > size - 1) {
        n = size - 1;
        // Never split a multi-byte character.
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    }
    memcpy(out, s, n);
    out[n] = '\0';
}

void FrameScanLog(const char* fmt, ...) {
    char line[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    printf("%s\n", line);
    fflush(stdout);
    // A list line shows no line break; some engine lines end in one.
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::lock_guard<std::mutex> lock(g_lineLock);
    g_lines.push_back(std::move(text));
    QueueDrainLocked();
}

bool LoadScannerResources() {
    static bool loaded = false;
    if (loaded) return true;
    wxInitAllImageHandlers();
    wxXmlResource::Get()->InitAllHandlers();
    if (!wxFileSystem::HasHandlerForPath("memory:" + wxString(kResourceFile)))
        wxFileSystem::AddHandler(new wxMemoryFSHandler);
    wxMemoryFSHandler::AddFile(kResourceFile, scanner_wdr_xrc, scanner_wdr_xrc_size);
    loaded = wxXmlResource::Get()->Load(wxString("memory:") + kResourceFile);
    return loaded;
}

MainDlg* LoadMainFrame() {
    MainDlg* frame = new MainDlg;
    if (!LoadScannerResources() || !wxXmlResource::Get()->LoadFrame(frame, nullptr, "MainDlg")) {
        delete frame;  // never created as a window
        wxMessageBox("Error loading dialog from XRC", "Fatal Error");
        return nullptr;
    }
    return frame;
}

bool MyApp::OnInit() {
    SysSetMessageBoxHook(ShowSupportMessage);
    MainDlg* frame = LoadMainFrame();
    if (!frame) return false;
    printf("Main dialog loaded, opening...\n");
    fflush(stdout);
    if (!frame->InitFrame()) return false;
    // The installed icon, when the desktop's icon theme has it.
    wxIcon icon = wxArtProvider::GetIcon("songsweep", wxART_FRAME_ICON);
    if (icon.IsOk()) frame->SetIcon(icon);
    frame->Centre(wxBOTH);
    frame->Show();
    SetTopWindow(frame);
    return true;
}

int MyApp::OnExit() {
    if (IsCacheOpen()) CloseCache();
    DebugLog("wxApp::OnExit()\n");
    DebugLog("Bye\n");
    SysSetMessageBoxHook(nullptr);
    return wxApp::OnExit();
}

MainDlg::~MainDlg() {
    if (g_logFrame == this) g_logFrame = nullptr;
}

bool MainDlg::InitFrame() {
    SetTitle(kTitle);
    UseClassicCues();  // message box icons and the default button's frame
    if (!InitScannerCore(FrameScanLog, FrameDebugLog, SCAN_VARIANT_SONGSWEEP)) {
        wxMessageBox(wxString::FromUTF8("Error initializing Scanner Core!\n\n" + ScannerCoreProblem()), "Fatal Error");
        Destroy();
        return false;
    }
    g_logFrame = this;
    SetBackgroundColour(Control<wxButton>(this, "ID_SCAN")->GetBackgroundColour());
    // The layout gives the "..." buttons 20 pixels, less than the desktop
    // theme's padding leaves room for; widen them just enough to show "...".
    bool widened = false;
    for (const char* name : {"ID_BROWSEM1", "ID_BROWSEM2", "ID_BROWSEM3", "ID_BROWSEOUT"}) {
        wxButton* button = Control<wxButton>(this, name);
        wxSize best = button->GetBestSize();
        if (best.x > button->GetMinSize().x) {
            button->SetMinSize(wxSize(best.x, button->GetMinSize().y));
            widened = true;
        }
    }
    if (widened) GetSizer()->SetSizeHints(this);
    // Scan Music is the frame's default button, marked as such.
    Control<wxButton>(this, "ID_SCAN")->SetDefault();
    Control<wxListBox>(this, "ID_LOG")->Clear();
    Control<wxTextCtrl>(this, "ID_FOLDER1")->SetValue(wxString::FromUTF8(g_ScanSettings.MusicFolder[0]));
    Control<wxTextCtrl>(this, "ID_FOLDER2")->SetValue(wxString::FromUTF8(g_ScanSettings.MusicFolder[1]));
    Control<wxTextCtrl>(this, "ID_FOLDER3")->SetValue(wxString::FromUTF8(g_ScanSettings.MusicFolder[2]));
    ShowPathEnd(Control<wxTextCtrl>(this, "ID_OUTFILE"), wxString::FromUTF8(g_ScanSettings.OutFile));
    Control<wxCheckBox>(this, "ID_COMPRESS")->SetValue(g_ScanSettings.Compress);
    // For screen readers: the fields are named by their labels, the list
    // and the "..." buttons by what they are for.
    AccessNameFieldsByLabels(this);
    AccessNameWindow(Control<wxListBox>(this, "ID_LOG"), "Log");
    AccessNameWindow(Control<wxButton>(this, "ID_BROWSEM1"), "Browse for Music Folder 1");
    AccessNameWindow(Control<wxButton>(this, "ID_BROWSEM2"), "Browse for Music Folder 2");
    AccessNameWindow(Control<wxButton>(this, "ID_BROWSEM3"), "Browse for Music Folder 3");
    AccessNameWindow(Control<wxButton>(this, "ID_BROWSEOUT"), "Browse for Playlist File");
    FitControlsToText(this);
    return true;
}

void MainDlg::OnScan(wxCommandEvent&) {
    if (IsScanRunning()) {
        wxMessageBox("A scan is already in progress!", "Error");
        return;
    }
    // No job runs, so the settings need no lock here.
    g_ScanSettings.Compress = Control<wxCheckBox>(this, "ID_COMPRESS")->GetValue();
    FieldToPath(Control<wxTextCtrl>(this, "ID_OUTFILE")->GetValue(), g_ScanSettings.OutFile, SCAN_MAX_PATH);
    if (!g_ScanSettings.OutFile[0]) {
        wxMessageBox("No output file specified!", "Error");
        return;
    }
    FixOutputExtension(g_ScanSettings.OutFile, SCAN_MAX_PATH, g_ScanSettings.Compress);
    ShowPathEnd(Control<wxTextCtrl>(this, "ID_OUTFILE"), wxString::FromUTF8(g_ScanSettings.OutFile));
    static const char* const fields[3] = {"ID_FOLDER1", "ID_FOLDER2", "ID_FOLDER3"};
    for (int i = 0; i < 3; ++i) {
        char* folder = g_ScanSettings.MusicFolder[i];
        FieldToPath(Control<wxTextCtrl>(this, fields[i])->GetValue(), folder, SCAN_MAX_PATH);
        size_t n = strlen(folder);
        if (n > 0 && folder[n - 1] != kSysPathSepChar) quill::strlcat(folder, kSysPathSep, SCAN_MAX_PATH);
    }
    // Lines of the last job still on their way belong to the list being
    // cleared.
    DropQueuedLines();
    Control<wxListBox>(this, "ID_LOG")->Clear();
    StartScan();
}

void MainDlg::StartScan() {
    // Another program scanning the same data folder has its lock.
    std::string refusal;
    if (!StartScanJob(&refusal)) {
        if (!refusal.empty()) wxMessageBox(wxString::FromUTF8(refusal), "Error");
        return;
    }
    // A timer made without an owner is its own.
    if (scanEndTimer_.GetOwner() != this) {
        scanEndTimer_.SetOwner(this);
        Bind(wxEVT_TIMER, &MainDlg::OnScanEndTimer, this, scanEndTimer_.GetId());
    }
    scanEndTimer_.Start(100);
}

void MainDlg::OnScanEndTimer(wxTimerEvent&) {
    if (IsScanRunning()) return;
    scanEndTimer_.Stop();
    // The job has ended: its results stay until the next one starts. An
    // empty music folder is far more often a share that is not mounted than
    // a library deleted; only the user knows.
    const std::vector<ScanJob::EmptyFolder> empty = g_ScanJob.emptyFolders;
    bool accepted = false;
    for (const ScanJob::EmptyFolder& e : empty) {
        const std::string question = e.folder + " holds no songs now (" + std::to_string(e.songs) +
                                     " at the last scan). Write the music database without them?";
        if (wxMessageBox(wxString::FromUTF8(question), kTitle, wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, this) ==
            wxYES) {
            AcceptRemovalOnce(e.folder);
            accepted = true;
        }
    }
    if (accepted && !IsScanRunning()) StartScan();
}

void MainDlg::OnDeleteCache(wxCommandEvent&) {
    if (IsScanRunning()) {
        wxMessageBox("A scan is already in progress,!", "Error");
        return;
    }
    WipeCache();
}

void MainDlg::OnBrowseFolder(wxCommandEvent& event) {
    const char* field = nullptr;
    if (event.GetId() == XRCID("ID_BROWSEM1")) field = "ID_FOLDER1";
    else if (event.GetId() == XRCID("ID_BROWSEM2")) field = "ID_FOLDER2";
    else if (event.GetId() == XRCID("ID_BROWSEM3")) field = "ID_FOLDER3";
    if (!field) return;
    wxTextCtrl* text = Control<wxTextCtrl>(this, field);
    // An empty field starts at the home folder, not at the chooser's list
    // of recent files, which is empty for a folder.
    wxString start = text->GetValue();
    if (start.empty()) start = wxGetHomeDir();
    wxDirDialog dlg(this, "Select a folder with your music in it:", start, wxDD_DEFAULT_STYLE,
                    wxDefaultPosition, wxDefaultSize, "wxDirCtrl");
    if (dlg.ShowModal() == wxID_OK && !dlg.GetPath().empty()) text->SetValue(dlg.GetPath());
}

void MainDlg::OnBrowseOut(wxCommandEvent&) {
    wxFileDialog dlg(this, "Select an output file...", "", "music.lmd",
                     "Lumacast Music Databases (*.LMD, *.LMZ)|*.LMD;*.LMZ", wxFD_SAVE | wxFD_OVERWRITE_PROMPT,
                     wxDefaultPosition, wxDefaultSize, "filedlg");
    // The toolkit's patterns would match the upper-case extensions only and
    // hide the "music.lmd" this program writes.
    MakeFileFiltersCaseFree(dlg.GetHandle());
    if (dlg.ShowModal() == wxID_OK && !dlg.GetPath().empty())
        ShowPathEnd(Control<wxTextCtrl>(this, "ID_OUTFILE"), dlg.GetPath());
}

void MainDlg::OnCloseFrame(wxCloseEvent& event) {
    if (saveWait_) {
        // Already waiting to save: the box says why.
        if (event.CanVeto()) {
            event.Veto();
            saveWait_->Raise();
            return;
        }
        FrameDebugLog("Settings not saved: the session ends while another program holds the data folder.\n");
        FinishClose();
        return;
    }
    if (IsScanRunning()) {
        if (event.CanVeto()) {
            wxMessageBox("You can not close the window while the scan is in progress!", "Error");
            event.Veto();
            return;
        }
        // The session is ending and the close cannot be refused: let the job
        // finish rather than pull the cache from under it.
        while (IsScanRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Another program's scan may hold the data folder for minutes: the save
    // waits for it on a timer, never on this thread.
    std::string waitText;
    if (TrySaveScanSettings(&waitText) == SETTINGS_WAITING) {
        if (event.CanVeto()) {
            event.Veto();
            ShowSaveWait(waitText);
            return;
        }
        FrameDebugLog("Settings not saved: the session ends while another program holds the data folder.\n");
    }
    FinishClose();
}

void MainDlg::ShowSaveWait(const std::string& text) {
    saveWaitText_ = text;
    FrameDebugLog("%s\n", text.c_str());
    // Nothing in the frame may start while it is closing; its controls are
    // greyed out (disabling the frame itself leaves them drawn as usable).
    for (wxWindow* child : GetChildren())
        if (!child->IsTopLevel()) child->Disable();
    // No close box: leaving the box is either the save going through or the
    // button.
    saveWait_ = new wxDialog(this, wxID_ANY, kTitle, wxDefaultPosition, wxDefaultSize, wxCAPTION, "SaveWait");
    saveWait_->Bind(wxEVT_CLOSE_WINDOW, [](wxCloseEvent& e) {
        if (e.CanVeto()) e.Veto();
    });
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* label = new wxStaticText(saveWait_, wxID_ANY, wxString::FromUTF8(text), wxDefaultPosition,
                                   wxDefaultSize, 0, "ID_SAVE_WAIT_TEXT");
    label->Wrap(FromDIP(360));
    sizer->Add(label, 0, wxALL, FromDIP(12));
    auto* button = new wxButton(saveWait_, wxID_ANY, "Close Without Saving", wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "ID_CLOSE_UNSAVED");
    button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        FrameDebugLog("Settings not saved: closed without waiting for the data folder.\n");
        FinishClose();
    });
    sizer->Add(button, 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(12));
    saveWait_->SetSizerAndFit(sizer);
    saveWait_->CentreOnParent();
    saveWait_->Show();
    saveTimer_.SetOwner(this);
    Bind(wxEVT_TIMER, &MainDlg::OnSaveTimer, this, saveTimer_.GetId());
    saveTimer_.Start(250);
}

void MainDlg::OnSaveTimer(wxTimerEvent&) {
    std::string waitText;
    if (TrySaveScanSettings(&waitText) != SETTINGS_WAITING) {
        FinishClose();
        return;
    }
    // The folder may have passed to yet another program meanwhile.
    if (waitText == saveWaitText_) return;
    saveWaitText_ = waitText;
    FrameDebugLog("%s\n", waitText.c_str());
    auto* label = wxStaticCast(saveWait_->FindWindow("ID_SAVE_WAIT_TEXT"), wxStaticText);
    label->SetLabel(wxString::FromUTF8(waitText));
    label->Wrap(FromDIP(360));
    saveWait_->Fit();
}

void MainDlg::FinishClose() {
    saveTimer_.Stop();
    scanEndTimer_.Stop();
    if (saveWait_) {
        saveWait_->Destroy();
        saveWait_ = nullptr;
    }
    CloseCache();
    if (g_logFrame == this) g_logFrame = nullptr;
    Destroy();
}
