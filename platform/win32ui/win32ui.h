// A small window layer with the shape of the classic dialog API (handles,
// dialog templates in dialog units, a dialog procedure, a message queue,
// control messages, message boxes and the two shell choosers), drawn with
// GTK 3. Code written against it reads like a plain dialog program; only this
// layer knows the toolkit.
//
// Threads: every call belongs to the thread that called InitUserInterface
// (the GUI thread), except SendMessage, SendDlgItemMessage, PostMessage,
// PostQuitMessage, GetDlgItem and IsWindow, which any thread may call. SendMessage from another
// thread runs the message on the GUI thread and waits for it; it returns 0 at
// once, or as soon as the window goes away, when the window does not exist.
//
// Texts are UTF-8, the host's "ANSI" code page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

typedef struct HWND__* HWND;  // an opaque handle, never reused in a process
typedef unsigned int UINT;
typedef int BOOL;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef unsigned long DWORD;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef INT_PTR (*DLGPROC)(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

#define LOWORD(v) ((unsigned)((uintptr_t)(v) & 0xffff))
#define HIWORD(v) ((unsigned)(((uintptr_t)(v) >> 16) & 0xffff))
#define MAKEWPARAM(lo, hi) ((WPARAM)(((unsigned)(lo) & 0xffff) | (((unsigned)(hi) & 0xffff) << 16)))

// Messages the layer knows.
enum : UINT {
  WM_SETTEXT = 0x000C,       // lParam: const char*; returns TRUE
  WM_GETTEXT = 0x000D,       // wParam: buffer size, lParam: char*; returns length copied
  WM_GETTEXTLENGTH = 0x000E,
  WM_CLOSE = 0x0010,
  WM_QUIT = 0x0012,
  WM_KEYDOWN = 0x0100,       // wParam: VK_ code; lParam: KF_SHIFTDOWN when Shift was held
  WM_INITDIALOG = 0x0110,
  WM_COMMAND = 0x0111,       // wParam: MAKEWPARAM(control id, notification); lParam: control
  WM_TIMER = 0x0113,         // wParam: the timer's id (SetTimer)
  BM_GETCHECK = 0x00F0,
  BM_SETCHECK = 0x00F1,      // never notifies the dialog
  BM_CLICK = 0x00F5,         // presses the button as a user would
  LB_ADDSTRING = 0x0180,     // lParam: const char*; returns the new item's index
  LB_RESETCONTENT = 0x0184,
  LB_SETCURSEL = 0x0186,     // wParam: index; also scrolls it into view; returns LB_ERR if out of range
  LB_GETCURSEL = 0x0188,
  LB_GETTEXT = 0x0189,       // wParam: index, lParam: char* large enough (LB_GETTEXTLEN + 1)
  LB_GETTEXTLEN = 0x018A,
  LB_GETCOUNT = 0x018B,
};

enum : UINT { BN_CLICKED = 0 };
enum : WPARAM { BST_UNCHECKED = 0, BST_CHECKED = 1 };
enum : LRESULT { LB_ERR = -1 };
enum : WPARAM { VK_TAB = 0x09, VK_RETURN = 0x0D, VK_ESCAPE = 0x1B };
enum : LPARAM { KF_SHIFTDOWN = 1 };
enum : int { SW_HIDE = 0, SW_SHOW = 5 };
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

// Message box types: one button set or'ed with one icon.
enum : UINT {
  MB_OK = 0x00,
  MB_OKCANCEL = 0x01,
  MB_YESNO = 0x04,
  MB_ICONERROR = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONWARNING = 0x30,
  MB_ICONINFORMATION = 0x40,
  MB_DEFBUTTON2 = 0x100,  // the second button (No, Cancel) is the default
};

// Dialog templates: the layout in dialog units, which scale with the dialog
// font (a horizontal unit is a quarter of the font's average character
// width, a vertical unit an eighth of its height).
enum DlgItemKind {
  DLG_DEFPUSHBUTTON,  // the button that Enter presses
  DLG_PUSHBUTTON,
  DLG_GROUPBOX,
  DLG_LTEXT,   // wraps between words at its width
  DLG_RTEXT,
  DLG_EDIT,
  DLG_LISTBOX,
  DLG_AUTOCHECKBOX,
};

enum : UINT {
  WS_TABSTOP = 0x00010000,  // Tab stops at the control
  ES_READONLY = 0x0800,     // edits: the user cannot type
};

struct DlgItem {
  int id;  // -1 for controls nobody addresses
  DlgItemKind kind;
  const char* text;
  short x, y, cx, cy;
  UINT style;
};

struct DlgTemplate {
  short cx, cy;          // client area, dialog units
  const char* caption;
  const char* fontFace;  // "MS Shell Dlg" maps to the desktop's sans face
  int pointSize;
  const DlgItem* items;  // in tab order
  int itemCount;
};

// Starts the toolkit on this thread, which becomes the GUI thread. False when
// there is no display; then no window can be made.
bool InitUserInterface(int* argc, char*** argv);

// The icon theme name of the program's windows (its installed icon); a
// missing icon leaves the desktop's default.
void SetApplicationIconName(const char* name);

// Gives every window of the process three cues GTK 3 leaves out: a message
// box shows the icon of its kind (error, warning, question, information)
// beside its text, and a window's default button (the one Enter presses) is
// drawn with a frame of the selection colour; and a screen reader hears a
// message box by its title, not only by its kind. Covers this layer's windows
// and the toolkit's alike; the layer calls it at start, a program that also
// shows toolkit windows of its own calls it once after the toolkit started.
// GUI thread.
void UseClassicCues();

// Makes a dialog from a template and calls its procedure with WM_INITDIALOG
// (lParam = initParam) before returning. The dialog stays hidden until
// ShowWindow. Returns null when the interface is not started.
HWND CreateDialogIndirectParam(const DlgTemplate* tmpl, HWND owner, DLGPROC proc, LPARAM initParam);
// Destroys a dialog (or control) and its controls; later messages to them are
// dropped and senders waiting on them are released with 0.
BOOL DestroyWindow(HWND hwnd);
// For a modeless dialog the same as DestroyWindow.
BOOL EndDialog(HWND hDlg, INT_PTR result);
BOOL IsWindow(HWND hwnd);
BOOL ShowWindow(HWND hwnd, int cmd);
BOOL IsWindowVisible(HWND hwnd);
// Lets a window (a dialog: all its controls) take input, or greys it out.
// Returns TRUE when it was disabled before.
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);

// Timers: every elapseMs milliseconds the window's procedure gets WM_TIMER
// with wParam = id, from the message loop (GetMessage, PumpMessages), until
// KillTimer or the window's end. Setting an id again restarts it with the
// new period. SetTimer returns id, or 0 when hwnd is no window; KillTimer
// FALSE when there was no such timer. GUI thread.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

HWND GetDlgItem(HWND hDlg, int id);  // null when there is no such control
int GetDlgCtrlID(HWND hwnd);
HWND GetFocus();  // the focused control of the active dialog, or null
HWND SetFocus(HWND hwnd);

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT SendDlgItemMessage(HWND hDlg, int id, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

BOOL SetWindowText(HWND hwnd, const char* text);
int GetWindowText(HWND hwnd, char* buf, int size);
BOOL SetDlgItemText(HWND hDlg, int id, const char* text);
UINT GetDlgItemText(HWND hDlg, int id, char* buf, int size);
BOOL CheckDlgButton(HWND hDlg, int id, UINT check);
// The name a screen reader speaks for a control whose text does not say
// what it does (a "..." button). Fields and lists are named without it, by
// the static text or group box just before them in the template (its text
// without mnemonic mark and final colon).
BOOL SetDlgItemAccessibleName(HWND hDlg, int id, const char* name);
UINT IsDlgButtonChecked(HWND hDlg, int id);

// The message loop. GetMessage waits (serving the toolkit and messages sent
// from other threads meanwhile) and returns FALSE for WM_QUIT, whose wParam
// is the exit code. IsDialogMessage gives the dialog its keyboard handling:
// Tab and Shift+Tab move the focus through the tab stops in template order;
// Enter presses the focused push button, or the default button when the
// focus is elsewhere. It returns TRUE when it used the message.
BOOL GetMessage(MSG* msg);
BOOL IsDialogMessage(HWND hDlg, MSG* msg);
LRESULT DispatchMessage(const MSG* msg);

// A modal message box. Returns the pressed button (IDOK, IDCANCEL, IDYES,
// IDNO); closing the box counts as IDOK for MB_OK, IDCANCEL or IDNO otherwise.
// Returns 0, showing nothing, off the GUI thread or before InitUserInterface.
int MessageBox(HWND owner, const char* text, const char* caption, UINT type);

// Folder chooser. It opens showing startFolder when that is an existing
// folder, else the user's home folder, so Select takes the shown folder at
// once. True with *path set when the user picked a folder that has a local
// file system path; false on cancel, leaving *path alone.
bool BrowseForFolder(HWND owner, const char* title, std::string* path, const char* startFolder = nullptr);

// The Save As chooser.
enum : DWORD {
  OFN_OVERWRITEPROMPT = 0x00000002,  // ask before an existing file is chosen
  OFN_NOCHANGEDIR = 0x00000008,      // keep the process' working folder
};
struct OPENFILENAMEA {
  HWND hwndOwner;
  const char* lpstrFilter;  // pairs of NUL-ended texts (name, patterns ";"-separated), ended by an empty text
  char* lpstrFile;          // in: the starting name (may be empty); out: the chosen path
  DWORD nMaxFile;           // size of lpstrFile in bytes
  const char* lpstrTitle;   // null: "Save As"
  DWORD Flags;
};
// TRUE when the user chose a name that fits lpstrFile; FALSE on cancel or
// when the name does not fit, leaving lpstrFile as it was.
BOOL GetSaveFileNameA(OPENFILENAMEA* ofn);

// Makes the filters of a toolkit file chooser (a GtkFileChooser, such as a
// toolkit's own Save As dialog before it is shown) match their name patterns
// in any letter case, as the classic choosers do: "*.LMD" then lists
// "music.lmd" too. Names, order and the chosen filter stay. GUI thread.
void MakeFileFiltersCaseFree(void* chooser);

// Seam for tests and tools: every message box and chooser the layer shows is
// described to this hook once it is on screen; a non-zero answer closes it
// as if the user had answered. Kinds: a message box (answer IDOK, IDYES...),
// a folder or save chooser (answer IDOK with *chosen set, or IDCANCEL).
enum UiPromptKind { UI_MESSAGEBOX, UI_FOLDER_CHOOSER, UI_SAVE_CHOOSER };
struct UiPrompt {
  UiPromptKind kind;
  HWND owner;
  std::string text;       // message boxes: the message
  std::string caption;    // the window title as shown
  UINT type;              // message boxes: the MB_ button set, and the icon as shown
  std::string startName;  // save chooser: the name in the name box
  std::string startFolder;  // choosers: the folder shown first, when known
  std::string filterName; // save chooser: the current filter's name
  bool confirmsOverwrite; // save chooser
  std::string* chosen;    // choosers: where the hook puts the picked path
};
typedef std::function<int(const UiPrompt&)> UiPromptHook;
void SetUiPromptHook(UiPromptHook hook);  // an empty hook shows prompts to the user

// Runs pending toolkit work and posted messages without waiting (for tests
// that drive a dialog outside GetMessage). Posted messages go through
// IsDialogMessage of hDlg first when it is given. Returns false when it took
// a WM_QUIT from the queue.
bool PumpMessages(HWND hDlg);
// The toolkit widget of a window, for screenshots and input synthesis.
void* UiNativeHandle(HWND hwnd);
