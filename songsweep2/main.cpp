/*
 * Entry point: info options are answered with kUsage as the help text, and every other command
 * line goes to Songsweep2Main, whose result becomes the exit code.
 */
#include <stdio.h>

#include "program_info.h"
#include "songsweep2.h"

namespace {

const char kUsage[] =
    "Usage: songsweep2 [--help | --version]\n"
    "\n"
    "Opens the compact music database scanner dialog: up to three music\n"
    "folders are scanned into the music database the station's bot uses for\n"
    "requests. The settings (scanner.conf) and the scan cache (music.db) are\n"
    "kept in $XDG_DATA_HOME/Lumacast/ (usually ~/.local/share/Lumacast/),\n"
    "shared with songsweep and songsweep-cli.\n"
    "\n"
    "  --help      show this text\n"
    "  --version   show the program's name and version\n";

}  // namespace

// --help and --version answer without a display.
int main(int argc, char** argv) {
    // True means an info option was handled and answered, so the program ends with 0.
    if (AnswerInfoOption(argc, argv, "songsweep2", [] { fputs(kUsage, stdout); }))
        return 0;
    return Songsweep2Main(argc, argv);
}
