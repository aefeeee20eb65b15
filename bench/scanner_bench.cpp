// Scanner benchmark: makes a synthetic library of N tagged files and prints,
// in one run, the first scan, a rescan with nothing changed, a rescan with
// 10% of the files touched, the two floors on the same tree (a bare walk
// that stats every file; a bare loop that opens every file with TagLib and
// reads its tags and length), the ratios to those floors, and peak memory
// above the baseline per song.
//
// Usage: scanner_bench [N] [WORK_DIR]    (default 20000, a new folder in /tmp)
// The library is kept in WORK_DIR/library between runs with the same N; a
// folder the benchmark made itself is removed at the end.

#include <stdio.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include "GenLib.h"
#include "audio_fixture.h"
#include "musicdb.h"
#include "scanner.h"

namespace {

const int kFilesPerFolder = 20;
const int kFoldersPerArtist = 10;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long StatusKiB(const char* key) {
    FILE* fp = fopen("/proc/self/status", "r");
    if (!fp)
        return -1;
    char line[256];
    long value = -1;
    size_t n = strlen(key);
    while (fgets(line, sizeof(line), fp))
        if (strncmp(line, key, n) == 0)
            value = atol(line + n);
    fclose(fp);
    return value;
}

// Starts a new peak-memory window (Linux: resets VmHWM to the current RSS).
void ResetPeak() {
    FILE* fp = fopen("/proc/self/clear_refs", "w");
    if (fp) {
        fputs("5", fp);
        fclose(fp);
    }
}

std::string LoadAverage() {
    FILE* fp = fopen("/proc/loadavg", "r");
    char buf[128] = "?";
    if (fp) {
        if (!fgets(buf, sizeof(buf), fp))
            strcpy(buf, "?");
        fclose(fp);
    }
    std::string s(buf);
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

void Quiet(const char*, ...) {}

std::string FilePath(const std::string& lib, int i, const char* ext) {
    int folder = i / kFilesPerFolder;
    int artist = folder / kFoldersPerArtist;
    char buf[256];
    snprintf(buf, sizeof(buf), "%s/Artist %04d/Album %05d/Track %06d%s", lib.c_str(), artist, folder, i, ext);
    return buf;
}

bool MakeLibrary(const std::string& lib, int n, std::vector<std::string>* files) {
    const AudioFormat formats[] = {AudioFormat::Mp3, AudioFormat::Flac, AudioFormat::Ogg};
    std::string stamp = lib + "/.complete-" + std::to_string(n);
    bool ready = access(stamp.c_str(), F_OK) == 0;
    if (!ready) {
        printf("Making a library of %d files in %s ...\n", n, lib.c_str());
        fflush(stdout);
        mkdir(lib.c_str(), 0777);
    }
    std::string base[3];
    for (int f = 0; f < 3; ++f) {
        AudioTags tags;
        tags.title = "Benchmark Title";
        tags.artist = "Benchmark Artist";
        tags.album = "Benchmark Album";
        tags.genre = "Benchmark";
        base[f] = lib + "-base" + AudioFormatExtension(formats[f]);
        std::string err;
        if (!ready && !MakeAudioFixture(base[f], formats[f], tags, 1, &err)) {
            fprintf(stderr, "cannot make a base file: %s\n", err.c_str());
            return false;
        }
    }
    std::string content[3];
    for (int f = 0; f < 3; ++f) {
        FILE* fp = fopen(base[f].c_str(), "rb");
        if (!fp)
            return false;
        char buf[65536];
        size_t got;
        while ((got = fread(buf, 1, sizeof(buf), fp)) > 0)
            content[f].append(buf, got);
        fclose(fp);
    }
    for (int i = 0; i < n; ++i) {
        const int f = i % 3;
        std::string path = FilePath(lib, i, AudioFormatExtension(formats[f]));
        files->push_back(path);
        if (ready)
            continue;
        std::string dir = path.substr(0, path.rfind('/'));
        std::string parent = dir.substr(0, dir.rfind('/'));
        mkdir(parent.c_str(), 0777);
        mkdir(dir.c_str(), 0777);
        FILE* fp = fopen(path.c_str(), "wb");
        if (!fp || fwrite(content[f].data(), 1, content[f].size(), fp) != content[f].size()) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return false;
        }
        fclose(fp);
    }
    if (!ready) {
        FILE* fp = fopen(stamp.c_str(), "w");
        if (fp)
            fclose(fp);
    }
    return true;
}

// Lists every folder breadth first, as the scan does, calling fn per file.
template <typename Fn>
int Walk(const std::string& lib, Fn fn) {
    std::deque<std::string> queue = {lib + "/"};
    int files = 0;
    char name[GENLIB_MAX_PATH];
    std::string full;
    while (!queue.empty()) {
        std::string dir = queue.front();
        queue.pop_front();
        DirReader reader;
        if (!reader.Open(dir.c_str()))
            continue;
        while (reader.Read(name)) {
            if (name[0] == '.')
                continue;
            full = dir + name;
            SysFileStatus st;
            if (!SysFileStat(full.c_str(), &st))
                continue;
            if (st.isFolder) {
                queue.push_back(full + "/");
                continue;
            }
            ++files;
            fn(full);
        }
    }
    return files;
}

struct Phase {
    double seconds;  // the fastest of the repetitions
    long peakKiB;    // above the RSS at the phase's start, the largest
};

// The machine is shared: each phase runs kRepeats times and the fastest run
// counts, which is the figure least disturbed by other work. before() runs
// untimed ahead of each repetition.
const int kRepeats = 3;

template <typename Fn, typename Before>
Phase Measure(Fn fn, Before before) {
    Phase p = {1e30, 0};
    for (int r = 0; r < kRepeats; ++r) {
        before();
        long rss = StatusKiB("VmRSS:");
        ResetPeak();
        double t0 = Now();
        fn();
        double t1 = Now();
        p.seconds = std::min(p.seconds, t1 - t0);
        p.peakKiB = std::max(p.peakKiB, StatusKiB("VmHWM:") - rss);
    }
    return p;
}

template <typename Fn>
Phase Measure(Fn fn) {
    return Measure(fn, [] {});
}

// Removes a folder the benchmark made, with everything in it, when main ends.
struct MadeFolder {
    std::string path;
    ~MadeFolder() {
        if (!path.empty())
            nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
                 FTW_DEPTH | FTW_PHYS);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 20000;
    if (n < 1) {
        fprintf(stderr, "Usage: scanner_bench [N] [WORK_DIR]\n");
        return 2;
    }
    std::string work;
    if (argc > 2) {
        work = argv[2];
        mkdir(work.c_str(), 0777);
    } else {
        char tmpl[] = "/tmp/scanner-bench.XXXXXX";
        if (!mkdtemp(tmpl))
            return 1;
        work = tmpl;
    }
    MadeFolder made;
    if (argc <= 2)
        made.path = work;
    printf("Load average at start: %s (cores: %ld)\n", LoadAverage().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    const long baseline = StatusKiB("VmRSS:");

    std::string lib = work + "/library";
    std::vector<std::string> files;
    if (!MakeLibrary(lib, n, &files))
        return 1;
    files.shrink_to_fit();

    // Warm the page cache, so every phase reads from memory.
    Walk(lib, [](const std::string&) {});

    int walked = 0;
    Phase walk = Measure([&] { walked = Walk(lib, [](const std::string&) {}); });
    int tagged = 0;
    Phase taglib = Measure([&] {
        tagged = 0;
        Walk(lib, [&](const std::string& path) {
            TagLib::FileRef ref(TagLib::FileName(path.c_str()), true, TagLib::AudioProperties::Average);
            if (ref.isNull())
                return;
            int len = ref.audioProperties() ? ref.audioProperties()->length() : 0;
            TagLib::Tag* tag = ref.tag();
            if (tag && !tag->isEmpty()) {
                std::string t = tag->title().toCString(true);
                t += tag->artist().toCString(true);
                t += tag->album().toCString(true);
                t += tag->genre().toCString(true);
                tagged += !t.empty() && len >= 0;
            }
        });
    });

    std::string data = work + "/data";
    mkdir(data.c_str(), 0777);
    remove((data + "/music.db").c_str());
    remove((data + "/music.db-wal").c_str());
    remove((data + "/music.db-shm").c_str());
    if (!InitScannerCore(Quiet, Quiet, SCAN_VARIANT_SONGSWEEP2, data.c_str())) {
        fprintf(stderr, "Error initializing Scanner Core!\n");
        return 1;
    }
    {
        ScanSettingsLock lock;
        snprintf(g_ScanSettings.MusicFolder[0], SCAN_MAX_PATH, "%s/", lib.c_str());
        snprintf(g_ScanSettings.OutFile, SCAN_MAX_PATH, "%s/music.lmd", work.c_str());
    }

    bool ok = true;
    // A wiped cache makes the next scan a first scan again.
    int firstRun = 0;
    Phase first = Measure([&] { ok = RunScanJob() && ok; },
                          [&] {
                              if (firstRun++)
                                  WipeCache();
                          });
    const int firstMisses = g_ScanJob.cacheMisses;
    Phase again = Measure([&] { ok = RunScanJob() && ok; });
    const int againHits = g_ScanJob.cacheHits;
    // The two halves of a no-change rescan on their own.
    Phase walkOnly = Measure([&] { RunScan(); });
    const std::string side = work + "/side.lmd";
    Phase writeOnly = Measure([&] {
        ok = WriteMusicDatabaseTo(side.c_str(), false, g_ScanJob.songCount, g_ScanJob.totalLength) == nullptr && ok;
    });
    long long later = (long long)time(nullptr) + 1000;
    int touchedCount = 0;
    Phase touched = Measure([&] { ok = RunScanJob() && ok; },
                            [&] {
                                touchedCount = 0;
                                ++later;
                                for (size_t i = 0; i < files.size(); i += 10) {
                                    struct utimbuf t = {(time_t)later, (time_t)later};
                                    touchedCount += utime(files[i].c_str(), &t) == 0;
                                }
                            });
    {
        ScanSettingsLock lock;
        g_ScanSettings.Compress = true;
        snprintf(g_ScanSettings.OutFile, SCAN_MAX_PATH, "%s/music.lmz", work.c_str());
    }
    Phase compressed = Measure([&] { ok = RunScanJob() && ok; });
    const int songs = g_ScanJob.songCount;
    CloseCache();
    const long peakAll = StatusKiB("VmHWM:");

    printf("\nLibrary: %d files (%d in each folder), %d walked, %d read by TagLib\n", n, kFilesPerFolder, walked,
           tagged);
    printf("Each phase: fastest of %d runs, largest peak of them.\n", kRepeats);
    printf("%-34s %9s %10s %16s\n", "phase", "seconds", "files/s", "peak KiB above");
    auto row = [&](const char* name, const Phase& p) {
        printf("%-34s %9.3f %10.0f %16ld\n", name, p.seconds, n / (p.seconds > 0 ? p.seconds : 1e-9), p.peakKiB);
    };
    row("floor: bare walk (stat every file)", walk);
    row("floor: TagLib tags + length", taglib);
    row("first scan (all misses)", first);
    row("rescan, nothing changed", again);
    row("  of which the walk (RunScan)", walkOnly);
    row("  of which the plain write", writeOnly);
    row("rescan, 10% touched", touched);
    row("rescan, compressed output", compressed);
    printf("\nfirst scan / TagLib floor:        %6.2f   (target <= 1.5)\n", first.seconds / taglib.seconds);
    printf("no-change rescan / walk floor:    %6.2f   (target <= 5)\n", again.seconds / walk.seconds);
    printf("10%% touched rescan / walk floor:  %6.2f\n", touched.seconds / walk.seconds);
    long worst = std::max(std::max(first.peakKiB, again.peakKiB), std::max(touched.peakKiB, compressed.peakKiB));
    printf("peak memory above baseline:       %6.0f bytes per song (target < 1024)\n", worst * 1024.0 / n);
    printf("process: baseline RSS %ld KiB, peak RSS %ld KiB over the whole run\n", baseline, peakAll);
    printf("checks: first scan misses %d, no-change hits %d, touched %d, songs %d, all written: %s\n", firstMisses,
           againHits, touchedCount, songs, ok ? "yes" : "NO");
    printf("Load average at end: %s\n", LoadAverage().c_str());
    return ok ? 0 : 1;
}
