#include <stdio.h>

#include <wx/wx.h>

#include "songsweep.h"

wxIMPLEMENT_APP_NO_MAIN(MyApp);

// wxIMPLEMENT_APP's entry, except that a missing display ends the program
// with one line and status 1 (the toolkit's own report is a logged error
// with a time stamp).
int main(int argc, char** argv) {
    bool logging = wxLog::EnableLogging(false);
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "songsweep: cannot open the display\n");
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
