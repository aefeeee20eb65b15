#include <stdio.h>
#include <string.h>

#include "luma_version.h"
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
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printf("songsweep2 %s\n", LUMA_VERSION);
        return 0;
    }
    return Songsweep2Main(argc, argv);
}
