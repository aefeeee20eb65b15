// The dialog front end of the scanner engine: one modeless dialog that edits
// the scanner settings, starts scans, wipes the cache and shows the scan log.
// Everything here runs on the GUI thread unless noted.
#pragma once

#include <stddef.h>

#include "win32ui/win32ui.h"

// The dialog templates compiled into the program (101: the scanner dialog,
// 102: the box of a close that waits for the data folder); null for an
// unknown id.
const DlgTemplate* FindDialogResource(int id);

// The dialog procedure of dialog 101. Its close is refused while a scan
// runs. Otherwise it saves the settings and ends the dialog and the message
// loop; when another program holds the data folder, the dialog is greyed
// out and box 102 says whom it waits for, with a button to close without
// saving, and the dialog ends by itself once the save went through (tried
// again every quarter second). The dialog keeps answering meanwhile.
INT_PTR ScannerDialogProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);

// Makes the scanner dialog, ownerless; it shows itself. The engine must be
// started first. Null when the interface is not started.
HWND CreateScannerDialog();

// The open scanner dialog, or null before it is made and after it ended.
HWND ScannerDialog();

// The box of a close waiting for the data folder, or null.
HWND SaveWaitDialog();

// The scan log sink: one line at the end of the log list, which then selects
// it. Any thread; from the job thread the list is changed on the GUI thread
// while the caller waits. Dropped when no dialog is open.
void DialogScanLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The Compress click's rule for the output name, applied in place to a
// buffer of size bytes: with a "." in the name, an extension equal to the
// wanted one (".lmz" when compress, else ".lmd"; letter case ignored) stays,
// the opposite one is replaced by the wanted one in lower case, anything else
// gets the wanted one appended (unless that would not fit). Returns false,
// the name untouched, when it has no "." at all.
bool ApplyCompressExtension(char* outFile, size_t size, bool compress);

// The whole program: engine start, dialog, message loop (the dialog's close
// saves the settings), cache closed. Returns the exit code: 0, or 1 when the
// display or the engine could not be started.
int Songsweep2Main(int argc, char** argv);
