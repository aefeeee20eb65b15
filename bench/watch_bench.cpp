// Watch-mode benchmark: songsweep-cli --watch on a library the benchmark
// makes itself (default 20,000 files, 20 per folder, 10 folders per artist
// folder: 1,101 folders; 60% mp3, 20% Ogg Vorbis, 20% flac). The files are
// hard links to three encoded files, so a library of a million takes little
// disk; they stay in the page cache (nothing is dropped between runs).
//
// Figures:
//   no-change rescan   songsweep-cli without --watch as a process, fastest of 3
//   database write     the engine writing the music database of the whole
//                      library, in this process (the seen rows of the scan)
//   latency            from the close of a new file in the library to the
//                      database file that holds it (the watcher's rescan has
//                      renamed it into place), for 5 new files one after
//                      another, each in another folder; printed beside the
//                      target settle + database write + 1 s (a rescan of the
//                      folder that changed, not of the library)
//   idle CPU           the watcher's user + system time over 10 idle seconds,
//                      as a share of one core
//   memory per folder  the heap the folder watches take, per watched folder:
//                      the watch module on its own in this process, over the
//                      same library (malloc's count of bytes in use before
//                      and after it watches everything), besides the
//                      module's own count of what it holds
//
// Usage: watch_bench [--files N] [--per-folder N (default 20)] [--settle SECONDS (default 5)]
//                    [--work DIR] [--cli PATH]
// The library is made under a new folder in /tmp (or in DIR) and removed at
// the end.

#include <fcntl.h>
#include <ftw.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "audio_fixture.h"
#include "musicdb.h"
#include "musicwatch.h"
#include "scanner.h"
#include "syswatch.h"

#ifndef SONGSWEEP_CLI
#define SONGSWEEP_CLI "songsweep-cli"
#endif

namespace {

int kFilesPerFolder = 20;
const int kFoldersPerArtist = 10;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool ReadWhole(const std::string& path, std::string* out) {
    out->clear();
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp)
        return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        out->append(buf, n);
    fclose(fp);
    return true;
}

bool WriteWhole(const std::string& path, const std::string& bytes) {
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp)
        return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    return fclose(fp) == 0 && ok;
}

bool MakeLibrary(const std::string& work, const std::string& lib, int n, std::string* mp3) {
    const AudioFormat formats[] = {AudioFormat::Mp3, AudioFormat::Mp3, AudioFormat::Mp3, AudioFormat::Ogg,
                                   AudioFormat::Flac};
    std::string content[3], bases[3];
    const AudioFormat distinct[] = {AudioFormat::Mp3, AudioFormat::Ogg, AudioFormat::Flac};
    for (int f = 0; f < 3; ++f) {
        AudioTags tags;
        tags.title = "Benchmark Title";
        tags.artist = "Benchmark Artist";
        bases[f] = work + "/base" + AudioFormatExtension(distinct[f]);
        std::string err;
        if (!MakeAudioFixture(bases[f], distinct[f], tags, 1, &err) || !ReadWhole(bases[f], &content[f])) {
            fprintf(stderr, "cannot make a base file: %s\n", err.c_str());
            return false;
        }
    }
    *mp3 = content[0];
    mkdir(lib.c_str(), 0777);
    for (int i = 0; i < n; ++i) {
        // A file takes at most 65,000 links on ext4: fresh copies now and then.
        if (i > 0 && i % 50000 == 0) {
            for (int f = 0; f < 3; ++f) {
                bases[f] = work + "/base" + std::to_string(i) + AudioFormatExtension(distinct[f]);
                if (!WriteWhole(bases[f], content[f]))
                    return false;
            }
        }
        const AudioFormat format = formats[i % 5];
        const std::string& base = bases[format == AudioFormat::Mp3 ? 0 : format == AudioFormat::Ogg ? 1 : 2];
        const int folder = i / kFilesPerFolder;
        char dir[256], path[320];
        snprintf(dir, sizeof(dir), "%s/Artist %04d", lib.c_str(), folder / kFoldersPerArtist);
        if (folder % kFoldersPerArtist == 0 && i % kFilesPerFolder == 0)
            mkdir(dir, 0777);
        snprintf(dir + strlen(dir), sizeof(dir) - strlen(dir), "/Album %05d", folder);
        if (i % kFilesPerFolder == 0)
            mkdir(dir, 0777);
        snprintf(path, sizeof(path), "%s/Track %06d%s", dir, i, AudioFormatExtension(format));
        if (link(base.c_str(), path) != 0) {
            fprintf(stderr, "cannot make %s\n", path);
            return false;
        }
    }
    return true;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& outFile) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDWR);
        if (out < 0 || null < 0)
            _exit(127);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Runs to the end; seconds from fork to reaped exit, negative on failure.
double RunTimed(const std::vector<std::string>& args, const std::string& outFile) {
    const double t0 = Now();
    pid_t pid = Spawn(args, outFile);
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    const double t = Now() - t0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

bool WaitForText(const std::string& path, const std::string& text, double seconds) {
    const double end = Now() + seconds;
    std::string out;
    while (Now() < end) {
        if (ReadWhole(path, &out) && out.find(text) != std::string::npos)
            return true;
        usleep(20000);
    }
    return false;
}

// The process's user + system time, seconds.
double CpuSeconds(pid_t pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
    std::string text;
    if (!ReadWhole(path, &text))
        return -1;
    // Fields after the command name (which may hold spaces) in parentheses.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    unsigned long utime = 0, stime = 0;
    if (sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

long long Inode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_ino : -1;
}

void IgnoreNotice(const char*) {}

}  // namespace

int main(int argc, char** argv) {
    int files = 20000;
    double settle = 5.0;  // the watch mode's default
    std::string workBase = "/tmp", cli = SONGSWEEP_CLI;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--files") && i + 1 < argc)
            files = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--per-folder") && i + 1 < argc)
            kFilesPerFolder = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "--settle") && i + 1 < argc)
            settle = atof(argv[++i]);
        else if (!strcmp(argv[i], "--work") && i + 1 < argc)
            workBase = argv[++i];
        else if (!strcmp(argv[i], "--cli") && i + 1 < argc)
            cli = argv[++i];
        else {
            fprintf(stderr, "Usage: watch_bench [--files N] [--per-folder N] [--settle SECONDS] [--work DIR] "
                            "[--cli PATH]\n");
            return 2;
        }
    }
    std::string tmpl = workBase + "/watchbench.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return 1;
    const std::string work = buf.data();
    const std::string lib = work + "/lib", data = work + "/data", out = work + "/music.lmd";
    int status = 1;
    std::string mp3;
    setenv("AUDIO_FIXTURE_CACHE", (work + "/fixtures").c_str(), 1);
    mkdir((work + "/fixtures").c_str(), 0777);

    printf("watch_bench: %d files, settle %.1f s, %ld cores, work %s\n", files, settle, sysconf(_SC_NPROCESSORS_ONLN),
           work.c_str());
    fflush(stdout);
    do {
        if (!MakeLibrary(work, lib, files, &mp3))
            break;
        const std::vector<std::string> scan = {cli, "--data-dir", data, "--folder", lib, "--out", out};
        if (RunTimed(scan, work + "/first.log") < 0) {
            fprintf(stderr, "the first scan failed (see %s/first.log)\n", work.c_str());
            break;
        }
        double rescan = 1e30;
        for (int r = 0; r < 3; ++r) {
            const double t = RunTimed(scan, work + "/rescan.log");
            if (t < 0)
                break;
            rescan = std::min(rescan, t);
        }
        printf("no-change rescan (fastest of 3):   %.3f s\n", rescan);

        // The database write alone, by the engine in this process.
        double write = -1;
        if (InitScannerCore(nullptr, nullptr, SCAN_VARIANT_SONGSWEEP2, data.c_str())) {
            int64_t songs = 0;
            ForEachSeenSongView([](void* c, const SongRowView&) { return ++*static_cast<int64_t*>(c) > 0; }, &songs);
            const std::string writeOut = work + "/write.lmd";
            snprintf(g_ScanSettings.OutFile, sizeof(g_ScanSettings.OutFile), "%s", writeOut.c_str());
            g_ScanSettings.Compress = false;
            const double w0 = Now();
            WriteMusicDatabase((int32_t)songs, 0);
            write = Now() - w0;
            CloseCache();
            struct stat wst;
            printf("database write (%lld songs):      %.3f s, %.1f MB\n", (long long)songs, write,
                   stat(writeOut.c_str(), &wst) == 0 ? wst.st_size / 1e6 : 0.0);
            remove(writeOut.c_str());
        }

        // Memory of the folder watches, in this process.
        {
            SysFolderWatch sys;
            std::string error;
            if (!sys.Open(&error)) {
                fprintf(stderr, "cannot watch: %s\n", error.c_str());
                break;
            }
            const size_t before = mallinfo2().uordblks;
            MusicWatch watch(&sys, 1000, 60000, IgnoreNotice);
            watch.SetRoots({lib}, 0);
            const size_t after = mallinfo2().uordblks;
            const double perFolder = (double)(after - before) / (double)watch.WatchCount();
            printf("memory per watched folder:         %.1f bytes heap (%zu folders; the module counts %.1f)"
                   "  target < 100\n",
                   perFolder, watch.WatchCount(), (double)watch.MemoryBytes() / (double)watch.WatchCount());
            printf("folder watches needed:             %zu, the system allows %d\n", watch.WatchesNeeded(),
                   sys.Limit());
        }

        char settleText[32];
        snprintf(settleText, sizeof(settleText), "%g", settle);
        std::vector<std::string> watchArgs = scan;
        watchArgs.insert(watchArgs.begin() + 1, {"--watch", "--settle", settleText});
        const std::string log = work + "/watch.log";
        pid_t watcher = Spawn(watchArgs, log);
        if (watcher < 0 || !WaitForText(log, "Watching ", 600)) {
            fprintf(stderr, "the watcher did not start (see %s)\n", log.c_str());
            break;
        }

        // Idle: nothing changes for 10 seconds.
        usleep(500000);
        const double cpu0 = CpuSeconds(watcher), t0 = Now();
        usleep(10 * 1000 * 1000);
        const double idle = (CpuSeconds(watcher) - cpu0) / (Now() - t0);
        printf("watcher idle CPU (10 s):           %.3f%% of a core  target < 1%%\n", idle * 100);

        // Latency: a new file closed, then the database that holds it.
        std::vector<double> lat;
        std::string db;
        std::string watchLog0;
        ReadWhole(log, &watchLog0);
        for (int k = 0; k < 5; ++k) {
            const std::string name = "New Song " + std::to_string(k) + ".mp3";
            const int albums = std::max(1, files / kFilesPerFolder);
            const int album = (k * 7919 + 13) % albums;
            char dir[256];
            snprintf(dir, sizeof(dir), "%s/Artist %04d/Album %05d", lib.c_str(), album / kFoldersPerArtist, album);
            const long long inode = Inode(out);
            if (!WriteWhole(std::string(dir) + "/" + name, mp3)) {
                fprintf(stderr, "cannot write into %s\n", dir);
                break;
            }
            const double closed = Now();
            double seen = -1;
            while (Now() - closed < 120) {
                if (Inode(out) != inode && ReadWhole(out, &db) && db.find(name) != std::string::npos) {
                    seen = Now();
                    break;
                }
                usleep(2000);
            }
            if (seen < 0) {
                fprintf(stderr, "the database never held %s (see %s)\n", name.c_str(), log.c_str());
                break;
            }
            lat.push_back(seen - closed);
            usleep(300000);
        }
        if (lat.size() == 5) {
            std::sort(lat.begin(), lat.end());
            const double target = settle + write + 1.0;
            printf("close -> database (5 new files):   median %.3f s, max %.3f s; target settle + write + 1 s = "
                   "%.3f s: %s\n",
                   lat[2], lat[4], target, lat[4] <= target ? "met" : "missed");
            status = 0;
        }
        {
            std::string t;
            ReadWhole(log, &t);
            printf("watcher's lines meanwhile:\n%s", t.substr(std::min(t.size(), watchLog0.size())).c_str());
        }
        kill(watcher, SIGTERM);
        int ws = 0;
        waitpid(watcher, &ws, 0);
        printf("watcher ended with status %d\n", WIFEXITED(ws) ? WEXITSTATUS(ws) : -1);
    } while (false);
    nftw(work.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
    return status;
}
