#include <stdio.h>

#include <wx/wx.h>

#include "program_info.h"
#include "wxmain.h"
#include "songsweep.h"

wxIMPLEMENT_APP_NO_MAIN(MyApp);

namespace {

const char kUsage[] =
    "Usage: songsweep [--help | --version]\n"
    "\n"
    "Opens the music database scanner window: up to three music folders are\n"
    "scanned into the music database the station's bot uses for requests.\n"
    "The settings (scanner.conf) and the scan cache (music.db) are kept in\n"
    "$XDG_DATA_HOME/Lumacast/ (usually ~/.local/share/Lumacast/), shared with\n"
    "songsweep2 and songsweep-cli.\n"
    "\n"
    "  --help      show this text\n"
    "  --version   show the program's name and version\n";

}  // namespace

// wxIMPLEMENT_APP's entry, except that a missing display ends the program
// with one line and status 1 (the toolkit's own report is a logged error
// with a time stamp), and that --help and --version need no display.
int main(int argc, char** argv) {
    if (AnswerInfoOption(argc, argv, "songsweep", [] { fputs(kUsage, stdout); }))
        return 0;
    return RunToolkitApp("songsweep", argc, argv);
}
