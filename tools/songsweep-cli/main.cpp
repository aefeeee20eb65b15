// songsweep-cli: one scan of the music folders into the music database, with
// the same settings (scanner.conf) and cache (music.db) as the scanner
// windows. Meant for scheduled rescans on the station's machine.

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "scanner.h"

namespace {

const char* const kUsage =
    "Usage: songsweep-cli [options]\n"
    "Scans the music folders into the music database, using the settings\n"
    "(scanner.conf) and cache (music.db) of the scanner windows.\n"
    "\n"
    "  --folder DIR     a music folder; up to three, in slot order. Given\n"
    "                   folders replace all three slots of the settings.\n"
    "  --out FILE       the music database file to write\n"
    "  --compress       write the compressed form\n"
    "  --data-dir DIR   the folder holding scanner.conf, music.db and the\n"
    "                   default music database (default: the per-user data\n"
    "                   folder)\n"
    "  --wipe-cache     empty the cache first, so every file is read again\n"
    "  --no-wait        when another scanner is using the data folder, stop\n"
    "                   at once (exit status 3) instead of waiting for it\n"
    "  --threads N      threads reading the tags of new or changed files\n"
    "                   (default: one per core; 1 reads on one thread); the\n"
    "                   results are the same for every N\n"
    "  --help           show this text\n"
    "\n"
    "An .mp3 file whose first 4096 bytes are all zero is skipped and logged,\n"
    "as in the scanner dialog, but only when the file is to be read: one\n"
    "with a cached row of the same modification time is not opened for the\n"
    "test.\n"
    "\n"
    "One scan at a time uses a data folder: while a scanner window or another\n"
    "songsweep-cli scans it, this one waits for its turn (or, with --no-wait,\n"
    "stops). scanner.conf is saved back only when none of --folder, --out\n"
    "and --compress was given. Exit status: 0 when the database was written,\n"
    "1 when the scan or the write failed (the reason is printed), 2 for\n"
    "wrong options, 3 when --no-wait found the data folder in use.\n";

// Exit status when --no-wait finds the data folder taken by another scan.
const int kExitDataFolderBusy = 3;

std::mutex outputLock;
bool progressShown = false;  // a progress line is on the terminal now
bool interactive = false;

void ClearProgress() {
    if (progressShown) {
        fputs("\r\033[K", stdout);
        progressShown = false;
    }
}

void PrintLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void PrintLog(const char* fmt, ...) {
    char line[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = '\0';
    std::lock_guard<std::mutex> lock(outputLock);
    ClearProgress();
    puts(line);
    fflush(stdout);
}

void ShowProgress(double seconds) {
    int files = g_ScanJob.songCount.load();
    int folders = g_ScanJob.dirCount.load();
    double rate = seconds > 0 ? files / seconds : 0;
    std::lock_guard<std::mutex> lock(outputLock);
    ClearProgress();
    printf("%d folders, %d files, %.0f files/s", folders, files, rate);
    fflush(stdout);
    progressShown = true;
}

int Usage(const char* problem) {
    if (problem)
        fprintf(stderr, "songsweep-cli: %s\n\n", problem);
    fputs(kUsage, problem ? stderr : stdout);
    return problem ? 2 : 0;
}

// Absolute form of a path given on the command line, so the cache keys do
// not depend on where the program was started. Symbolic links are kept as
// given: a scan from a window names the folder that way too, and resolving
// them would give every file there a new ID. "." parts and doubled
// separators are dropped; ".." stays (undoing it by text is wrong after a
// link).
std::string AbsolutePath(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof(cwd)))
            return path;
        full = std::string(cwd) + "/" + full;
    }
    std::string out;
    size_t at = 0;
    while (at < full.size()) {
        size_t end = full.find('/', at);
        if (end == std::string::npos)
            end = full.size();
        std::string part = full.substr(at, end - at);
        if (!part.empty() && part != ".")
            out += "/" + part;
        at = end + 1;
    }
    return out.empty() ? "/" : out;
}

bool TakeValue(int argc, char** argv, int* i, const char* option, std::string* value) {
    const size_t len = strlen(option);
    if (strncmp(argv[*i], option, len) == 0 && argv[*i][len] == '=') {
        *value = argv[*i] + len + 1;
        return true;
    }
    if (strcmp(argv[*i], option) != 0)
        return false;
    if (*i + 1 >= argc) {
        *value = "\x01";  // marks a missing value
        return true;
    }
    *value = argv[++*i];
    return true;
}

// Takes the data folder lock for the whole run. Without noWait, waits for
// another scanner's turn to end (saying so), then starts the engine again
// (dataDir: as given to InitScannerCore), as that scanner may have saved new
// settings: reading them over the old ones would keep a folder it removed.
// False when the run must stop; the reason is printed.
bool TakeDataFolder(bool noWait, const char* dataDir) {
    std::string message;
    DataLockResult r = LockDataFolder(false, &message);
    if (r == DATA_LOCK_BUSY && !noWait) {
        PrintLog("%s Waiting for it...", message.c_str());
        r = LockDataFolder(true, &message);
        if (r == DATA_LOCK_TAKEN && !InitScannerCore(PrintLog, nullptr, SCAN_VARIANT_SONGSWEEP2, dataDir)) {
            UnlockDataFolder();
            fprintf(stderr, "Error initializing Scanner Core!\n");
            return false;
        }
    }
    if (r != DATA_LOCK_TAKEN) {
        fprintf(stderr, "songsweep-cli: %s\n", message.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> folders;
    std::string outFile, dataDir;
    bool haveOut = false, compress = false, wipe = false, noWait = false;
    int threads = 0;

    for (int i = 1; i < argc; ++i) {
        std::string value;
        const char* arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0)
            return Usage(nullptr);
        if (TakeValue(argc, argv, &i, "--folder", &value)) {
            if (value == "\x01" || value.empty())
                return Usage("--folder needs a folder");
            if (folders.size() == 3)
                return Usage("at most three --folder options");
            folders.push_back(value);
        } else if (TakeValue(argc, argv, &i, "--out", &value)) {
            if (value == "\x01" || value.empty())
                return Usage("--out needs a file name");
            outFile = value;
            haveOut = true;
        } else if (TakeValue(argc, argv, &i, "--data-dir", &value)) {
            if (value == "\x01" || value.empty())
                return Usage("--data-dir needs a folder");
            // Absolute, as the paths derived from it end up in scanner.conf
            // and must name the same files from any working folder.
            dataDir = AbsolutePath(value);
        } else if (TakeValue(argc, argv, &i, "--threads", &value)) {
            char* end = nullptr;
            long n = value == "\x01" ? 0 : strtol(value.c_str(), &end, 10);
            if (value == "\x01" || value.empty() || *end || n < 1 || n > 256)
                return Usage("--threads needs a number from 1 to 256");
            threads = (int)n;
        } else if (strcmp(arg, "--compress") == 0) {
            compress = true;
        } else if (strcmp(arg, "--wipe-cache") == 0) {
            wipe = true;
        } else if (strcmp(arg, "--no-wait") == 0) {
            noWait = true;
        } else {
            return Usage((std::string("unknown option ") + arg).c_str());
        }
    }

    interactive = isatty(fileno(stdout)) != 0;
    if (!InitScannerCore(PrintLog, nullptr, SCAN_VARIANT_SONGSWEEP2, dataDir.empty() ? nullptr : dataDir.c_str())) {
        fprintf(stderr, "Error initializing Scanner Core!\n");
        return 1;
    }
    SetScanReaderThreads(threads);
    // Nothing reads a file with a current cached row, so nothing is gained
    // by opening it for the test on every rescan.
    SetZeroTestOnlyWhenRead(true);

    // The whole run, from the settings to their save, is one turn on the
    // data folder.
    if (!TakeDataFolder(noWait, dataDir.empty() ? nullptr : dataDir.c_str())) {
        CloseCache();
        return noWait ? kExitDataFolderBusy : 1;
    }

    const bool overridden = !folders.empty() || haveOut || compress;
    {
        ScanSettingsLock lock;
        if (!folders.empty()) {
            for (int slot = 0; slot < 3; ++slot) {
                std::string f = slot < (int)folders.size() ? AbsolutePath(folders[slot]) : "";
                if (!f.empty() && f.back() != '/')
                    f += '/';
                if (f.size() > SCAN_MAX_PATH - 1) {
                    fprintf(stderr, "songsweep-cli: folder path too long: %s\n", f.c_str());
                    CloseCache();
                    UnlockDataFolder();
                    return 2;
                }
                snprintf(g_ScanSettings.MusicFolder[slot], SCAN_MAX_PATH, "%s", f.c_str());
            }
        }
        if (haveOut) {
            std::string f = AbsolutePath(outFile);
            if (f.size() > SCAN_MAX_PATH - 1) {
                fprintf(stderr, "songsweep-cli: output path too long: %s\n", f.c_str());
                CloseCache();
                UnlockDataFolder();
                return 2;
            }
            snprintf(g_ScanSettings.OutFile, SCAN_MAX_PATH, "%s", f.c_str());
        }
        if (compress)
            g_ScanSettings.Compress = true;
    }

    if (wipe)
        WipeCache();

    const auto started = std::chrono::steady_clock::now();
    if (!StartScanJob()) {
        fprintf(stderr, "songsweep-cli: cannot start the scan thread\n");
        CloseCache();
        UnlockDataFolder();
        return 1;
    }
    // Woken the moment the job ends; the timeout only paces the progress
    // line on a terminal.
    while (!WaitForScanEnd(interactive ? 100 : -1)) {
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        ShowProgress(elapsed.count());
    }
    {
        std::lock_guard<std::mutex> lock(outputLock);
        ClearProgress();
        fflush(stdout);
    }

    const bool written = g_ScanJob.statusText[0] == '\0';
    std::string why;
    if (!overridden && !SaveScanSettings(&why))
        fprintf(stderr, "songsweep-cli: settings not saved: %s\n", why.c_str());
    // Closed while still holding the data folder: closing the last
    // connection folds the journal into music.db, which must not collide
    // with the next program's scan.
    CloseCache();
    UnlockDataFolder();
    if (!written) {
        fprintf(stderr, "songsweep-cli: %s\n", g_ScanJob.statusText);
        return 1;
    }
    return 0;
}
