#include "songsweep2.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "GenLib.h"
#include "resource.h"
#include "scanner.h"

namespace {

// The dialog's handle is the only state the window keeps; the log sink reads
// it from the job thread.
std::atomic<HWND> g_hDlg{nullptr};

const char kTitle[] = "Cuewire Songsweep 2.1/Win32";
const char kBusy[] = "You can not do this when a scan is already in progress!";

const int kFolderEdits[3] = {IDC_FOLDER1, IDC_FOLDER2, IDC_FOLDER3};

// The close waiting for the data folder: its box and what the box says. GUI
// thread only.
HWND g_hWait = nullptr;
std::string g_waitText;
const UINT_PTR kSaveTimer = 1;
const UINT kSaveRetryMs = 250;
// Looks for the end of a scan, which may have kept the songs of a music
// folder that holds no music now and has a question for the user.
const UINT_PTR kScanEndTimer = 2;
const UINT kScanEndPollMs = 100;

void ShowBusy(HWND hDlg) { MessageBox(hDlg, kBusy, "Error", MB_OK | MB_ICONERROR); }

void ChooseFolder(HWND hDlg, int slot) {
  char current[SCAN_MAX_PATH];
  {
    ScanSettingsLock lock;
    quill::strlcpy(current, g_ScanSettings.MusicFolder[slot], sizeof current);
  }
  std::string path;
  // The chooser opens at the slot's folder (else the home folder).
  if (!BrowseForFolder(nullptr, "Select a folder...", &path, current)) return;
  if (path.back() != kSysPathSepChar) path += kSysPathSepChar;
  // A longer path cannot be kept whole in the settings; a cut one would name
  // another folder.
  if (path.size() >= SCAN_MAX_PATH) return;
  {
    ScanSettingsLock lock;
    quill::strlcpy(g_ScanSettings.MusicFolder[slot], path.c_str(), SCAN_MAX_PATH);
  }
  SetDlgItemText(hDlg, kFolderEdits[slot], path.c_str());
}

void ChooseOutFile(HWND hDlg) {
  char name[SCAN_MAX_PATH];
  {
    ScanSettingsLock lock;
    quill::strlcpy(name, g_ScanSettings.OutFile, sizeof name);
  }
  OPENFILENAMEA ofn = {};
  ofn.hwndOwner = hDlg;
  ofn.lpstrFilter = "Lumacast Music Databases (*.LMD, *.LMZ)\0*.LMD;*.LMZ\0";
  ofn.lpstrFile = name;
  ofn.nMaxFile = sizeof name;
  ofn.Flags = OFN_NOCHANGEDIR | OFN_OVERWRITEPROMPT;
  if (!GetSaveFileNameA(&ofn) || !name[0]) return;
  {
    ScanSettingsLock lock;
    quill::strlcpy(g_ScanSettings.OutFile, name, SCAN_MAX_PATH);
  }
  SetDlgItemText(hDlg, IDC_OUTFILE, name);
}

void OnCompressClicked(HWND hDlg) {
  bool changed;
  char shown[SCAN_MAX_PATH];
  {
    ScanSettingsLock lock;
    g_ScanSettings.Compress = IsDlgButtonChecked(hDlg, IDC_COMPRESS) == BST_CHECKED;
    changed = ApplyCompressExtension(g_ScanSettings.OutFile, SCAN_MAX_PATH, g_ScanSettings.Compress);
    quill::strlcpy(shown, g_ScanSettings.OutFile, sizeof shown);
  }
  if (changed) SetDlgItemText(hDlg, IDC_OUTFILE, shown);
}

void StartScan(HWND hDlg) {
  // Another program scanning the same data folder has its lock.
  std::string refusal;
  if (StartScanJob(&refusal)) SetTimer(hDlg, kScanEndTimer, kScanEndPollMs);
  else if (!refusal.empty()) MessageBox(hDlg, refusal.c_str(), "Error", MB_OK | MB_ICONERROR);
}

// A music folder that holds no music now is far more often a share that is
// not mounted than a library deleted, so the scan kept its songs; only the
// user knows, and No (the default) keeps them. A Yes writes the database
// again without them.
void OnScanEndTimer(HWND hDlg) {
  if (IsScanRunning()) return;
  KillTimer(hDlg, kScanEndTimer);
  // The job has ended: its results stay until the next one starts.
  const std::vector<ScanJob::EmptyFolder> empty = g_ScanJob.emptyFolders;
  bool accepted = false;
  for (const ScanJob::EmptyFolder& e : empty) {
    const std::string question = e.folder + " holds no songs now (" + std::to_string(e.songs) +
                                 " at the last scan). Write the music database without them?";
    if (MessageBox(hDlg, question.c_str(), kTitle, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES) {
      AcceptRemovalOnce(e.folder);
      accepted = true;
    }
  }
  if (accepted && !IsScanRunning()) StartScan(hDlg);
}

void OnScanMusic(HWND hDlg) {
  if (IsScanRunning()) {
    ShowBusy(hDlg);
    return;
  }
  if (!g_ScanSettings.OutFile[0]) {
    MessageBox(hDlg, "No output file specified!", "Error", MB_OK | MB_ICONERROR);
    return;
  }
  StartScan(hDlg);
}

void OnDeleteCache(HWND hDlg) {
  if (IsScanRunning()) {
    ShowBusy(hDlg);
    return;
  }
  WipeCache();
}

void OnInitDialog(HWND hDlg) {
  g_hDlg = hDlg;
  SetWindowText(hDlg, kTitle);
  for (int i = 0; i < 3; ++i) SetDlgItemText(hDlg, kFolderEdits[i], g_ScanSettings.MusicFolder[i]);
  SetDlgItemText(hDlg, IDC_OUTFILE, g_ScanSettings.OutFile);
  CheckDlgButton(hDlg, IDC_COMPRESS, g_ScanSettings.Compress ? BST_CHECKED : BST_UNCHECKED);
  // What the "..." and "C" buttons do, for screen readers.
  static const struct {
    int id;
    const char* name;
  } kButtonNames[] = {
      {IDC_BROWSE1, "Browse for Music Folder 1"}, {IDC_BROWSE2, "Browse for Music Folder 2"},
      {IDC_BROWSE3, "Browse for Music Folder 3"}, {IDC_BROWSEOUT, "Browse for Playlist File"},
      {IDC_CLEAR1, "Clear Music Folder 1"},       {IDC_CLEAR2, "Clear Music Folder 2"},
      {IDC_CLEAR3, "Clear Music Folder 3"},
  };
  for (const auto& b : kButtonNames) SetDlgItemAccessibleName(hDlg, b.id, b.name);
  ShowWindow(hDlg, SW_SHOW);
}

// Ends the dialog and the message loop, the settings saved or given up.
void FinishClose(HWND hDlg) {
  KillTimer(hDlg, kSaveTimer);
  KillTimer(hDlg, kScanEndTimer);
  if (g_hWait) DestroyWindow(g_hWait);
  g_hWait = nullptr;
  g_hDlg = nullptr;
  CloseCache();
  EndDialog(hDlg, 0);
  PostQuitMessage(0);
}

INT_PTR SaveWaitProc(HWND hWait, UINT msg, WPARAM wParam, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG:
      return TRUE;
    case WM_CLOSE:
      // No answer: the close keeps waiting for the save.
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDC_CLOSE_UNSAVED) {
        HWND hDlg = g_hDlg;
        if (hDlg) FinishClose(hDlg);
        else DestroyWindow(hWait);
      }
      return TRUE;
  }
  return FALSE;
}

void ShowSaveWait(HWND hDlg, const std::string& text) {
  g_waitText = text;
  // Nothing in the dialog may start while it is closing.
  EnableWindow(hDlg, FALSE);
  g_hWait = CreateDialogIndirectParam(FindDialogResource(IDD_SAVEWAIT), hDlg, SaveWaitProc, 0);
  if (g_hWait) {
    SetWindowText(g_hWait, kTitle);
    SetDlgItemText(g_hWait, IDC_SAVEWAIT_TEXT, text.c_str());
    ShowWindow(g_hWait, SW_SHOW);
  }
  SetTimer(hDlg, kSaveTimer, kSaveRetryMs);
}

void OnSaveTimer(HWND hDlg) {
  std::string waitText;
  if (TrySaveScanSettings(&waitText) != SETTINGS_WAITING) {
    FinishClose(hDlg);
    return;
  }
  // The folder may have passed to yet another program meanwhile.
  if (waitText == g_waitText) return;
  g_waitText = waitText;
  if (g_hWait) SetDlgItemText(g_hWait, IDC_SAVEWAIT_TEXT, waitText.c_str());
}

void OnClose(HWND hDlg) {
  if (g_hWait) {
    ShowWindow(g_hWait, SW_SHOW);  // already waiting: the box says why
    return;
  }
  if (IsScanRunning()) {
    MessageBox(hDlg, "Please wait for the current scan to complete before closing the window!", "Error", MB_OK);
    return;
  }
  // Another program's scan may hold the data folder for minutes: the save
  // waits for it on a timer, never in this call.
  std::string waitText;
  if (TrySaveScanSettings(&waitText) == SETTINGS_WAITING) {
    ShowSaveWait(hDlg, waitText);
    return;
  }
  FinishClose(hDlg);
}

void OnCommand(HWND hDlg, int id, unsigned notification) {
  switch (id) {
    case IDC_BROWSE1: ChooseFolder(hDlg, 0); break;
    case IDC_BROWSE2: ChooseFolder(hDlg, 1); break;
    case IDC_BROWSE3: ChooseFolder(hDlg, 2); break;
    case IDC_BROWSEOUT: ChooseOutFile(hDlg); break;
    case IDC_DELETECACHE: OnDeleteCache(hDlg); break;
    case IDC_COMPRESS:
      if (notification == BN_CLICKED) OnCompressClicked(hDlg);
      break;
    case IDC_SCAN: OnScanMusic(hDlg); break;
    case IDC_CLEAR1:
    case IDC_CLEAR2:
    case IDC_CLEAR3: {
      int slot = id - IDC_CLEAR1;
      {
        ScanSettingsLock lock;
        g_ScanSettings.MusicFolder[slot][0] = '\0';
      }
      SetDlgItemText(hDlg, kFolderEdits[slot], "");
      break;
    }
  }
}

// Diagnostics are not shown by this program.
void DiscardLog(const char*, ...) {}

// Messages of the support library (a misused configuration call) get a real
// box when they come from the GUI thread; elsewhere they go to the terminal.
void ShowSupportMessage(const char* text, const char* caption) {
  if (MessageBox(nullptr, text, caption, MB_OK) == 0) fprintf(stderr, "%s: %s\n", caption, text);
}

}  // namespace

bool ApplyCompressExtension(char* outFile, size_t size, bool compress) {
  char* dot = strrchr(outFile, '.');
  if (!dot) return false;
  const char* wanted = compress ? ".lmz" : ".lmd";
  const char* other = compress ? ".lmd" : ".lmz";
  if (strcasecmp(dot, wanted) == 0) return true;
  if (strcasecmp(dot, other) == 0) {
    strcpy(dot, wanted);  // same length as what it replaces
    return true;
  }
  // A name that cannot take the extension whole is left as it is rather
  // than cut.
  if (strlen(outFile) + strlen(wanted) < size) strcat(outFile, wanted);
  return true;
}

void DialogScanLog(const char* fmt, ...) {
  char line[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // A list line shows no line break; some engine lines end in one.
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  HWND hDlg = g_hDlg;
  if (!hDlg) return;
  LRESULT index = SendDlgItemMessage(hDlg, IDC_LOG, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line));
  if (index >= 0) SendDlgItemMessage(hDlg, IDC_LOG, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

INT_PTR ScannerDialogProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG:
      OnInitDialog(hDlg);
      return TRUE;
    case WM_CLOSE:
      OnClose(hDlg);
      return TRUE;
    case WM_TIMER:
      if (wParam == kSaveTimer) OnSaveTimer(hDlg);
      else if (wParam == kScanEndTimer) OnScanEndTimer(hDlg);
      return TRUE;
    case WM_COMMAND:
      OnCommand(hDlg, static_cast<int>(LOWORD(wParam)), HIWORD(wParam));
      return TRUE;
  }
  return FALSE;
}

HWND ScannerDialog() {
  HWND h = g_hDlg;
  return IsWindow(h) ? h : nullptr;
}

HWND SaveWaitDialog() { return IsWindow(g_hWait) ? g_hWait : nullptr; }

HWND CreateScannerDialog() {
  return CreateDialogIndirectParam(FindDialogResource(IDD_SCANNER), nullptr, ScannerDialogProc, 0);
}

int Songsweep2Main(int argc, char** argv) {
  if (!InitUserInterface(&argc, &argv)) {
    fprintf(stderr, "songsweep2: cannot open the display\n");
    return 1;
  }
  SetApplicationIconName("songsweep2");
  SysSetMessageBoxHook(ShowSupportMessage);
  if (!InitScannerCore(DialogScanLog, DiscardLog, SCAN_VARIANT_SONGSWEEP2)) {
    const std::string text = "Error initializing Scanner Core!\n\n" + ScannerCoreProblem();
    MessageBox(nullptr, text.c_str(), "Fatal Error", MB_OK | MB_ICONERROR);
    return 1;
  }
  HWND hDlg = CreateScannerDialog();
  if (hDlg) {
    MSG msg;
    while (GetMessage(&msg)) {
      if (!IsDialogMessage(hDlg, &msg)) DispatchMessage(&msg);
    }
  }
  // The close saved the settings and closed the cache; a loop ended some
  // other way leaves them as they are.
  while (IsScanRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (IsCacheOpen()) CloseCache();
  SysSetMessageBoxHook(nullptr);
  return hDlg ? 0 : 1;
}
