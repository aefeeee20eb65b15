// The dialog resources of the program, in dialog units.
#include "songsweep2.h"

#include "resource.h"

namespace {

// Folder and output fields take no typing but stay reachable by Tab; the dialog code sets their
// text.
const UINT kReadOnlyEdit = ES_READONLY | WS_TABSTOP;

// Each entry gives the control id (-1 for labels and group boxes that nothing looks up), kind,
// text, x, y, width and height in dialog units, then extra styles. The C buttons sit at x 191,
// right of the browse buttons at 175.
const DlgItem kScannerItems[] = {
    {IDC_SCAN, DLG_DEFPUSHBUTTON, "Scan Music", 87, 152, 63, 14, WS_TABSTOP},
    {IDC_DELETECACHE, DLG_PUSHBUTTON, "Delete Scan Cache", 7, 152, 71, 14, WS_TABSTOP},
    {-1, DLG_GROUPBOX, "Music Folder(s)", 7, 7, 201, 55, 0},
    {-1, DLG_RTEXT, "Music Folder 1:", 12, 18, 54, 10, 0},
    {IDC_FOLDER1, DLG_EDIT, "", 67, 16, 107, 12, kReadOnlyEdit},
    {IDC_BROWSE1, DLG_PUSHBUTTON, "...", 175, 15, 16, 14, WS_TABSTOP},
    {-1, DLG_RTEXT, "Music Folder 2:", 12, 32, 54, 10, 0},
    {IDC_FOLDER2, DLG_EDIT, "", 68, 30, 107, 12, kReadOnlyEdit},
    {IDC_BROWSE2, DLG_PUSHBUTTON, "...", 175, 29, 16, 14, WS_TABSTOP},
    {-1, DLG_RTEXT, "Music Folder 3:", 12, 46, 54, 10, 0},
    {IDC_FOLDER3, DLG_EDIT, "", 67, 44, 107, 12, kReadOnlyEdit},
    {IDC_BROWSE3, DLG_PUSHBUTTON, "...", 175, 43, 16, 14, WS_TABSTOP},
    {-1, DLG_GROUPBOX, "Log", 7, 61, 201, 71, 0},
    {IDC_LOG, DLG_LISTBOX, "", 13, 71, 190, 57, WS_TABSTOP},
    {-1, DLG_RTEXT, "Playlist File:", 13, 137, 43, 10, 0},
    {IDC_OUTFILE, DLG_EDIT, "", 59, 136, 131, 12, kReadOnlyEdit},
    {IDC_BROWSEOUT, DLG_PUSHBUTTON, "...", 191, 135, 16, 14, WS_TABSTOP},
    {IDC_COMPRESS, DLG_AUTOCHECKBOX, "Compress", 159, 154, 47, 10, WS_TABSTOP},
    {IDC_CLEAR1, DLG_PUSHBUTTON, "C", 191, 15, 16, 14, WS_TABSTOP},
    {IDC_CLEAR2, DLG_PUSHBUTTON, "C", 191, 29, 16, 14, WS_TABSTOP},
    {IDC_CLEAR3, DLG_PUSHBUTTON, "C", 191, 43, 16, 14, WS_TABSTOP},
};

// The dialog is 215 by 173 dialog units, followed by its caption, font and point size; the item
// count comes from the array, so a new entry needs no other change.
const DlgTemplate kScannerDialog = {
    215, 173, "Dialog", "MS Shell Dlg", 8, kScannerItems,
    static_cast<int>(sizeof kScannerItems / sizeof kScannerItems[0]),
};

// The text starts empty; ShowSaveWait fills it with whom the close waits for.
const DlgItem kSaveWaitItems[] = {
    {IDC_SAVEWAIT_TEXT, DLG_LTEXT, "", 7, 7, 186, 26, 0},
    {IDC_CLOSE_UNSAVED, DLG_PUSHBUTTON, "Close Without Saving", 113, 36, 80, 14, WS_TABSTOP},
};

const DlgTemplate kSaveWaitDialog = {
    200, 57, "Dialog", "MS Shell Dlg", 8, kSaveWaitItems,
    static_cast<int>(sizeof kSaveWaitItems / sizeof kSaveWaitItems[0]),
};

}  // namespace

// Any id other than the two of resource.h, IDD_SCANNER and IDD_SAVEWAIT, gets null.
const DlgTemplate* FindDialogResource(int id) {
  switch (id) {
    case IDD_SCANNER: return &kScannerDialog;
    case IDD_SAVEWAIT: return &kSaveWaitDialog;
  }
  return nullptr;
}
