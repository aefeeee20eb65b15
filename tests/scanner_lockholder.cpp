// Test helper: holds a data folder's scan lock the way a scanner does, so
// that tests can see what another program meets. Usage: lockholder DATADIR.
// Prints "held" once it has the lock and keeps it until its standard input
// ends (or a minute has passed, so a forgotten helper never stays).
#include <stdio.h>
#include <unistd.h>

#include "scanner.h"

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    alarm(60);
    if (!InitScannerCore(nullptr, nullptr, SCAN_VARIANT_SONGSWEEP2, argv[1]))
        return 1;
    std::string message;
    if (LockDataFolder(true, &message) != DATA_LOCK_TAKEN) {
        fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    while (getchar() != EOF) {
    }
    CloseCache();
    UnlockDataFolder();
    return 0;
}
