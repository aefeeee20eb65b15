// The entry of a wx program declared with wxIMPLEMENT_APP_NO_MAIN, shared by
// the programs with a wx window.
//
// Main thread only, once per process.
#pragma once

#include <stdio.h>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

// What wxIMPLEMENT_APP's entry does, except that a missing display ends the
// program with one line "<program>: cannot open the display" on standard
// error and status 1 (the toolkit's own report is a logged error with a
// time stamp). Returns the application's exit status.
inline int RunToolkitApp(const char* program, int argc, char** argv)
{
    bool logging = wxLog::EnableLogging(false);
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "%s: cannot open the display\n", program);
        return 1;
    }
    wxLog::EnableLogging(logging);
    int rc = -1;
    if (wxTheApp->CallOnInit()) {
        rc = wxTheApp->OnRun();
        wxTheApp->OnExit();
    }
    wxEntryCleanup();
    return rc;
}
