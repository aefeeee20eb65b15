// Scanner benchmark: songsweep-cli as a whole process against floors
// measured in the same run, on libraries the benchmark makes itself.
//
// For each library size N (default 20,000 and 100,000 files; 60% mp3, 20%
// Ogg Vorbis, 20% flac, page cache warm: every figure is taken after a
// warm-up pass of both floors, so listings and contents come from memory):
//   floor "list":   find DIR -printf '%T@ %s %p\n'  (lists and stats every file)
//   floor "taglib": this program in its --taglib-floor mode: one thread walks
//                   the folders and reads every file's tags and length
//   first scan (empty cache), no-change rescan, rescan with 10% of the files
//   touched: songsweep-cli as a process; also the first scan with --threads 1
// Each figure is the fastest of 3 runs, taken round by round (the machine is
// shared), printed with its ratio to its floor and the load average when its
// fastest run ended. Peak memory
// is the largest peak RSS of songsweep-cli (first scan, no-change and touched
// rescans, one extra untimed run each) less the peak RSS of
// "songsweep-cli --help" (the program's start), per song; from 500,000
// files on it is taken from the timed scans instead, and neither the
// warm-up TagLib pass nor the --threads 1 scan is run. GNU time reports
// the peaks: a child forked from this program would count this program's
// own pages until it execs. Last, the music database is written again from
// the scan's cache, plain and compressed, in this process, against cat of a
// file of the same size to the same disk followed by sync of that file (the
// writer syncs its file before it takes the database's name).
//
// Libraries: by default each file is a copy of one of three encoded files,
// 20 per folder. With --links the files are hard links to the copies of a
// 20,000-file library (file i to copy i % 20,000: touching every tenth copy
// touches every tenth file), 100 per folder: a million of them take the
// disk of 20,000.
//
// Share mode (--share): the library lies behind the project's test share
// (a FUSE file system that waits --delay-us microseconds, default 1000, per
// operation); the floor is find through the same mount, no TagLib floor
// and no memory figure. Touches go to the backing folder.
//
// --cli-before PATH measures a second songsweep-cli (say, the one before a
// change) in the same rounds, each figure beside the first one's.
//
// Usage: scanner_bench [--sizes N[,N...]] [--work DIR] [--cli PATH]
//                      [--cli-before PATH] [--links] [--repeats R]
//                      [--share [--delay-us N] [--testshare PATH]]
//        scanner_bench --taglib-floor DIR
// The libraries are made under a new folder in /tmp (or in DIR) and removed
// at the end.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <dirent.h>

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include "audio_fixture.h"
#include "musicdb.h"
#include "scanner.h"

#ifndef SONGSWEEP_CLI
#define SONGSWEEP_CLI "songsweep-cli"
#endif

namespace {

const int kFoldersPerArtist = 10;
// From this size on: no warm-up TagLib pass and no --threads 1 scan, and
// the peak memory is taken from the timed scans.
const int kLargeLibrary = 500000;
const int kRepeats = 3;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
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
    // The three averages only.
    size_t cut = 0;
    for (int fields = 0; fields < 3 && cut != std::string::npos; ++fields)
        cut = s.find(' ', cut + (fields ? 1 : 0));
    return cut == std::string::npos ? s : s.substr(0, cut);
}

// One child process: wall time, exit status and its output.
struct RunResult {
    double seconds = 0;
    bool ok = false;
    std::string output;
};

// Runs args (no shell) with stdout into outFile (or /dev/null) and stderr
// to /dev/null; times it from fork to reaped exit.
RunResult Run(const std::vector<std::string>& args, const std::string& outFile = "") {
    RunResult r;
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const double t0 = Now();
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outFile.empty() ? "/dev/null" : outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDWR);
        if (out < 0 || null < 0)
            _exit(127);
        dup2(null, 0);
        dup2(out, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        return r;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    r.seconds = Now() - t0;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!outFile.empty()) {
        FILE* fp = fopen(outFile.c_str(), "rb");
        if (fp) {
            char buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
                r.output.append(buf, n);
            fclose(fp);
        }
    }
    return r;
}

// The fastest of the runs of one figure.
struct Figure {
    double seconds = 1e30;
    bool ok = true;
    std::string load;         // load average when the fastest run ended
    std::string lastSummary;  // the scan's "files scanned" line, last run

    void Add(const RunResult& r) {
        if (r.seconds < seconds) {
            seconds = r.seconds;
            load = LoadAverage();
        }
        ok = ok && r.ok;
        size_t at = r.output.find(" files scanned in ");
        if (at != std::string::npos) {
            size_t begin = r.output.rfind('\n', at);
            begin = begin == std::string::npos ? 0 : begin + 1;
            lastSummary = r.output.substr(begin, r.output.find('\n', at) - begin);
        }
    }
};

void RemoveTree(const std::string& path) {
    nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

bool ReadWhole(const std::string& path, std::string* out) {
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

// How a library is laid out (see the head of this file).
struct Layout {
    bool links = false;
    int filesPerFolder() const { return links ? 100 : 20; }
};

// The distinct files a linked library of n files shares out: as many as a
// 20,000-file library has (so a status query costs what it costs there, not
// what one cached file costs), a multiple of 10 (so the files of every
// tenth one are every tenth file) and of 5 (each keeps its format).
int LinkBases(int n) {
    return std::max(10, std::min(20000, n) / 10 * 10);
}

// Makes n files in lib: every fifth file an Ogg, every fifth a flac, the rest
// mp3. Copies of one encoded base file per format; with links, hard links to
// LinkBases(n) copies, base i % LinkBases(n) for file i.
bool MakeLibrary(const std::string& work, const std::string& lib, int n, const Layout& layout,
                 std::vector<std::string>* files) {
    const AudioFormat formats[] = {AudioFormat::Mp3, AudioFormat::Mp3, AudioFormat::Mp3, AudioFormat::Ogg,
                                   AudioFormat::Flac};
    std::string content[5];
    for (int f = 0; f < 5; ++f) {
        if (f > 0 && formats[f] == formats[f - 1]) {
            content[f] = content[f - 1];
            continue;
        }
        AudioTags tags;
        tags.title = "Benchmark Title";
        tags.artist = "Benchmark Artist";
        tags.album = "Benchmark Album";
        tags.genre = "Benchmark";
        std::string base = work + "/base" + AudioFormatExtension(formats[f]);
        std::string err;
        if (!MakeAudioFixture(base, formats[f], tags, 1, &err) || !ReadWhole(base, &content[f])) {
            fprintf(stderr, "cannot make a base file: %s\n", err.c_str());
            return false;
        }
        remove(base.c_str());
    }
    auto write = [](const std::string& path, const std::string& bytes) {
        FILE* fp = fopen(path.c_str(), "wb");
        bool ok = fp && fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
        if (fp)
            ok = fclose(fp) == 0 && ok;
        if (!ok)
            fprintf(stderr, "cannot write %s\n", path.c_str());
        return ok;
    };
    std::vector<std::string> bases;
    if (layout.links) {
        const std::string folder = work + "/linkbases";
        mkdir(folder.c_str(), 0777);
        for (int b = 0; b < LinkBases(n); ++b) {
            bases.push_back(folder + "/" + std::to_string(b) + AudioFormatExtension(formats[b % 5]));
            if (!write(bases.back(), content[b % 5]))
                return false;
        }
    }
    const int perFolder = layout.filesPerFolder();
    mkdir(lib.c_str(), 0777);
    files->reserve(n);
    for (int i = 0; i < n; ++i) {
        const int f = i % 5;
        const int folder = i / perFolder;
        char dir[256], path[320];
        snprintf(dir, sizeof(dir), "%s/Artist %04d", lib.c_str(), folder / kFoldersPerArtist);
        if (folder % kFoldersPerArtist == 0 && i % perFolder == 0)
            mkdir(dir, 0777);
        snprintf(dir + strlen(dir), sizeof(dir) - strlen(dir), "/Album %05d", folder);
        if (i % perFolder == 0)
            mkdir(dir, 0777);
        snprintf(path, sizeof(path), "%s/Track %07d%s", dir, i, AudioFormatExtension(formats[f]));
        files->push_back(path);
        if (layout.links) {
            if (link(bases[i % bases.size()].c_str(), path) != 0) {
                fprintf(stderr, "cannot link %s: %s\n", path, strerror(errno));
                return false;
            }
        } else if (!write(path, content[f])) {
            return false;
        }
    }
    return true;
}

// The TagLib floor: the folders listed breadth first and every file's tags
// and length read, on one thread, as a scan with an empty cache must.
int TagLibFloor(const char* root) {
    std::deque<std::string> queue = {std::string(root) + "/"};
    long read = 0, lengths = 0;
    while (!queue.empty()) {
        std::string dir = queue.front();
        queue.pop_front();
        DIR* d = opendir(dir.c_str());
        if (!d)
            continue;
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string full = dir + e->d_name;
            struct stat st;
            if (stat(full.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                queue.push_back(full + "/");
                continue;
            }
            TagLib::FileRef ref(TagLib::FileName(full.c_str()), true, TagLib::AudioProperties::Average);
            if (ref.isNull())
                continue;
            if (ref.audioProperties())
                lengths += ref.audioProperties()->length();
            TagLib::Tag* tag = ref.tag();
            if (tag && !tag->isEmpty()) {
                std::string t = tag->title().toCString(true);
                t += tag->artist().toCString(true);
                t += tag->album().toCString(true);
                t += tag->genre().toCString(true);
                read += !t.empty();
            }
        }
        closedir(d);
    }
    printf("%ld files read, %ld seconds of music\n", read, lengths);
    return read > 0 ? 0 : 1;
}

struct Options {
    Layout layout;
    int repeats = 3;
    bool share = false;
    long delayUs = 1000;
    std::string testshare;
    std::string cliBefore;
};

void PrintFigure(const char* name, const Figure& f, int n, const Figure* floor, const char* target) {
    printf("  %-38s %8.3f s %9.0f files/s", name, f.seconds, n / f.seconds);
    if (floor)
        printf("  %5.2fx %-7s", f.seconds / floor->seconds, target);
    else
        printf("  %14s", "");
    printf("  load %s%s\n", f.load.c_str(), f.ok ? "" : "  FAILED");
}

// The test share over backing at mountPoint; ended by Stop.
struct Share {
    pid_t pid = -1;
    std::string mountPoint;

    bool Start(const std::string& program, const std::string& backing, const std::string& mnt, long delayUs) {
        mountPoint = mnt;
        mkdir(mnt.c_str(), 0777);
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            const std::string delay = std::to_string(delayUs);
            execl(program.c_str(), program.c_str(), backing.c_str(), mnt.c_str(), "--delay-us", delay.c_str(),
                  (char*)nullptr);
            _exit(127);
        }
        if (pid < 0)
            return false;
        // Mounted once the mount table lists it; bounded.
        for (int i = 0; i < 200; ++i) {
            std::string table;
            ReadWhole("/proc/self/mountinfo", &table);
            if (table.find(" " + mnt + " ") != std::string::npos)
                return true;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            usleep(50000);
        }
        return false;
    }
    void Stop() {
        if (!mountPoint.empty())
            umount2(mountPoint.c_str(), MNT_DETACH);
        if (pid > 0) {
            int status;
            for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i)
                usleep(100000);
            if (waitpid(pid, &status, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            pid = -1;
        }
        rmdir(mountPoint.c_str());
    }
};

// The figures of one songsweep-cli.
struct CliFigures {
    std::string cli;
    long peakKiB = 0;  // of the timed scans (large libraries only)
    Figure firstOne, first, again, touched;
    std::string firstSummary, againSummary;
};

// Writes the music database from the cache in data (filled by the last
// scan) in this process, plain and compressed, and copies a file of the
// same size with cat (and sync) to the same disk; prints MB/s of each.
void BenchDatabaseWrite(const std::string& work, const std::string& data, int n, int repeats) {
    if (!InitScannerCore(nullptr, nullptr, SCAN_VARIANT_SONGSWEEP2, data.c_str())) {
        printf("  database write: cannot open the cache  FAILED\n");
        return;
    }
    // The scan's counts: one row per song, all seen.
    int32_t counts[2] = {0, 0};
    RunQuery("SELECT COUNT(*), TOTAL(SongLen) FROM Songs WHERE Seen=1",
             [](void* ctx, int, char** values, char**) {
                 int32_t* c = static_cast<int32_t*>(ctx);
                 c[0] = values[0] ? atoi(values[0]) : 0;
                 c[1] = values[1] ? (int32_t)atof(values[1]) : 0;
                 return 0;
             },
             counts);
    const int32_t count = counts[0], total = counts[1];
    for (int compress = 0; compress <= 1; ++compress) {
        const std::string out = work + (compress ? "/written.lmz" : "/written.lmd");
        const std::string copy = work + "/copied.bin";
        Figure writer, cat;
        long long size = 0;
        for (int r = 0; r < repeats; ++r) {
            const double t0 = Now();
            RunResult w;
            w.ok = WriteMusicDatabaseTo(out.c_str(), compress != 0, count, total) == nullptr;
            w.seconds = Now() - t0;
            writer.Add(w);
            struct stat st;
            size = stat(out.c_str(), &st) == 0 ? (long long)st.st_size : 0;
            remove(copy.c_str());
            cat.Add(Run({"sh", "-c", "cat \"$0\" > \"$1\" && sync \"$1\"", out, copy}));
        }
        const double mb = size / 1e6;
        printf("  database write, %-10s %7.1f MB %7.3f s %7.1f MB/s   cat+sync %7.3f s %7.1f MB/s  %5.2fx  load %s%s\n",
               compress ? "compressed" : "plain", mb, writer.seconds, mb / writer.seconds, cat.seconds,
               mb / cat.seconds, writer.seconds / cat.seconds, writer.load.c_str(),
               writer.ok && cat.ok ? "" : "  FAILED");
        remove(out.c_str());
        remove(copy.c_str());
    }
    (void)n;
    CloseCache();
}

bool BenchOneSize(const std::string& work, const std::string& cli, const std::string& self, int n,
                  const Options& opt) {
    const std::string backing = work + "/library-" + std::to_string(n);
    const std::string data = work + "/data-" + std::to_string(n);
    const std::string dataBefore = work + "/data-before-" + std::to_string(n);
    const std::string out = work + "/out-" + std::to_string(n) + ".txt";
    printf("\nN = %d: making the library ...\n", n);
    fflush(stdout);
    std::vector<std::string> files;
    const double made = Now();
    if (!MakeLibrary(work, backing, n, opt.layout, &files))
        return false;
    printf("  made in %.1f s\n", Now() - made);
    std::string lib = backing;
    Share share;
    if (opt.share) {
        if (!share.Start(opt.testshare, backing, work + "/share-" + std::to_string(n), opt.delayUs)) {
            fprintf(stderr, "cannot mount the test share (%s)\n", opt.testshare.c_str());
            share.Stop();
            RemoveTree(backing);
            return false;
        }
        lib = share.mountPoint;
    }
    mkdir(data.c_str(), 0777);
    mkdir(dataBefore.c_str(), 0777);
    const std::vector<std::string> find = {"find", lib, "-printf", "%T@ %s %p\\n"};
    // Warms the page cache for the listing and for the files' contents.
    Run(find);
    // A large library was just made: its contents are in the page cache
    // already, and a TagLib pass over it costs minutes.
    const bool large = n >= kLargeLibrary;
    if (!opt.share && !large)
        Run({self, "--taglib-floor", lib});

    std::vector<CliFigures> clis(1);
    clis[0].cli = cli;
    if (!opt.cliBefore.empty()) {
        clis.resize(2);
        clis[1].cli = opt.cliBefore;
    }
    auto scanOf = [&](size_t c) {
        const std::string& d = c == 0 ? data : dataBefore;
        return std::vector<std::string>{clis[c].cli, "--data-dir", d, "--folder", lib, "--out", d + "/music.lmd"};
    };
    auto wipe = [&](size_t c) {
        const std::string& d = c == 0 ? data : dataBefore;
        for (const char* f : {"/music.db", "/music.db-wal", "/music.db-shm"})
            remove((d + f).c_str());
    };
    long long later = (long long)time(nullptr) + 1000;
    auto touch = [&] {
        int touchedCount = 0;
        ++later;
        struct utimbuf t = {(time_t)later, (time_t)later};
        if (opt.layout.links) {
            // The base of every tenth file, from the first: all its links.
            const size_t bases = (size_t)LinkBases(n);
            for (size_t i = 0; i < std::min(bases, files.size()); i += 10)
                if (utime(files[i].c_str(), &t) == 0)
                    touchedCount += (int)((files.size() - i + bases - 1) / bases);
            return touchedCount;
        }
        for (size_t i = 0; i < files.size(); i += 10)
            touchedCount += utime(files[i].c_str(), &t) == 0;
        return touchedCount;
    };
    // A scan, timed; in a large library also its peak memory (GNU time
    // adds a process in front, which costs nothing beside such a scan).
    auto scanRun = [&](size_t c) {
        if (!large)
            return Run(scanOf(c), out);
        const std::string mem = work + "/peak.txt";
        std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", mem};
        const std::vector<std::string> scan = scanOf(c);
        timed.insert(timed.end(), scan.begin(), scan.end());
        RunResult r = Run(timed, out);
        std::string text;
        ReadWhole(mem, &text);
        remove(mem.c_str());
        clis[c].peakKiB = std::max(clis[c].peakKiB, atol(text.c_str()));
        return r;
    };
    // Round by round, every figure once per round: a burst of other work on
    // the shared machine then hits all figures alike, not one of them.
    Figure list, taglib;
    int touchedCount = 0;
    for (int round = 0; round < opt.repeats; ++round) {
        list.Add(Run(find));
        if (!opt.share)
            taglib.Add(Run({self, "--taglib-floor", lib}));
        for (size_t c = 0; c < clis.size(); ++c) {
            CliFigures& f = clis[c];
            const std::vector<std::string> scan = scanOf(c);
            if (!opt.share && !large) {
                std::vector<std::string> oneThread = scan;
                oneThread.push_back("--threads");
                oneThread.push_back("1");
                wipe(c);
                f.firstOne.Add(Run(oneThread, out));
            }
            wipe(c);
            f.first.Add(scanRun(c));
            f.firstSummary = f.first.lastSummary;
            f.again.Add(scanRun(c));
            f.againSummary = f.again.lastSummary;
        }
        // One touch for both programs: each rescans the same change.
        touchedCount = touch();
        for (size_t c = 0; c < clis.size(); ++c)
            clis[c].touched.Add(scanRun(c));
    }

    // Peak memory, untimed: the start, then each kind of scan.
    auto peakOf = [&](const std::vector<std::string>& args) {
        const std::string mem = work + "/peak.txt";
        std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", mem};
        timed.insert(timed.end(), args.begin(), args.end());
        RunResult r = Run(timed);
        std::string text;
        ReadWhole(mem, &text);
        remove(mem.c_str());
        return r.ok ? atol(text.c_str()) : -1;
    };
    long startKiB = 0, peak = 0;
    bool memoryOk = true;
    if (!opt.share && large) {
        startKiB = peakOf({cli, "--help"});
        peak = clis[0].peakKiB;
        memoryOk = startKiB > 0 && peak > 0;
    } else if (!opt.share) {
        startKiB = peakOf({cli, "--help"});
        wipe(0);
        peak = peakOf(scanOf(0));
        peak = std::max(peak, peakOf(scanOf(0)));
        touch();
        peak = std::max(peak, peakOf(scanOf(0)));
        memoryOk = startKiB > 0 && peak > 0;
    }

    printf("N = %d files (%d per folder, %s)%s, fastest of %d runs each:\n", n, opt.layout.filesPerFolder(),
           opt.layout.links ? "hard links to the files of 20,000" : "copies", opt.share ? " behind the test share" : "",
           opt.repeats);
    if (opt.share)
        printf("  share: %ld us per operation\n", opt.delayUs);
    PrintFigure(opt.share ? "floor: find -printf through the share" : "floor: find -printf (list + stat)", list, n,
                nullptr, "");
    if (!opt.share)
        PrintFigure("floor: TagLib read, one thread", taglib, n, nullptr, "");
    bool ok = list.ok && taglib.ok && memoryOk;
    for (size_t c = 0; c < clis.size(); ++c) {
        const CliFigures& f = clis[c];
        const std::string tag = clis.size() > 1 ? (c == 0 ? "[after]  " : "[before] ") : "";
        const Figure* firstFloor = opt.share ? &list : &taglib;
        PrintFigure((tag + "first scan (empty cache)").c_str(), f.first, n, firstFloor,
                    opt.share ? "<= 1.0" : "<= 0.5");
        if (!opt.share && !large)
            PrintFigure((tag + "first scan, --threads 1").c_str(), f.firstOne, n, &taglib, "");
        PrintFigure((tag + "no-change rescan").c_str(), f.again, n, &list, opt.share ? "<= 0.25" : "<= 1.3");
        PrintFigure((tag + "rescan, 10% touched").c_str(), f.touched, n, &list, opt.share ? "<= 0.4" : "<= 2.5");
        printf("  %schecks: first scan \"%s\"; no-change \"%s\"; touched %d files, last \"%s\"\n", tag.c_str(),
               f.firstSummary.c_str(), f.againSummary.c_str(), touchedCount, f.touched.lastSummary.c_str());
        ok = ok && f.first.ok && f.again.ok && f.touched.ok && (opt.share || large || f.firstOne.ok);
    }
    if (!opt.share)
        printf("  peak memory above start: %.0f bytes per song (peak RSS %ld KiB, start %ld KiB)   target <= 200%s\n",
               (peak - startKiB) * 1024.0 / n, peak, startKiB, memoryOk ? "" : "  FAILED");
    fflush(stdout);
    if (!opt.share)
        BenchDatabaseWrite(work, data, n, opt.repeats);
    fflush(stdout);
    if (opt.share)
        share.Stop();
    RemoveTree(backing);
    RemoveTree(data);
    RemoveTree(dataBefore);
    RemoveTree(work + "/linkbases");
    remove(out.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--taglib-floor") == 0)
        return TagLibFloor(argv[2]);

    std::vector<int> sizes = {20000, 100000};
    bool sizesGiven = false;
    std::string work, cli = SONGSWEEP_CLI;
    Options opt;
#ifdef TESTSHARE_PATH
    opt.testshare = TESTSHARE_PATH;
#endif
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
            sizes.clear();
            sizesGiven = true;
            for (const char* p = argv[++i]; *p;) {
                char* end;
                long v = strtol(p, &end, 10);
                if (end == p || v < 1)
                    break;
                sizes.push_back((int)v);
                p = *end == ',' ? end + 1 : end;
            }
        } else if (strcmp(argv[i], "--work") == 0 && i + 1 < argc) {
            work = argv[++i];
        } else if (strcmp(argv[i], "--cli") == 0 && i + 1 < argc) {
            cli = argv[++i];
        } else if (strcmp(argv[i], "--cli-before") == 0 && i + 1 < argc) {
            opt.cliBefore = argv[++i];
        } else if (strcmp(argv[i], "--links") == 0) {
            opt.layout.links = true;
        } else if (strcmp(argv[i], "--repeats") == 0 && i + 1 < argc) {
            opt.repeats = std::max(1, atoi(argv[++i]));
        } else if (strcmp(argv[i], "--share") == 0) {
            opt.share = true;
        } else if (strcmp(argv[i], "--delay-us") == 0 && i + 1 < argc) {
            opt.delayUs = atol(argv[++i]);
        } else if (strcmp(argv[i], "--testshare") == 0 && i + 1 < argc) {
            opt.testshare = argv[++i];
        } else {
            fprintf(stderr,
                    "Usage: scanner_bench [--sizes N[,N...]] [--work DIR] [--cli PATH] [--cli-before PATH]\n"
                    "                     [--links] [--repeats R] [--share [--delay-us N] [--testshare PATH]]\n");
            return 2;
        }
    }
    if (sizes.empty()) {
        fprintf(stderr, "scanner_bench: --sizes needs numbers above 0\n");
        return 2;
    }
    if (opt.share && !sizesGiven)
        sizes = {20000};
    if (opt.share && opt.testshare.empty()) {
        fprintf(stderr, "scanner_bench: --share needs the test share program (--testshare PATH)\n");
        return 2;
    }
    std::string base = work.empty() ? "/tmp" : work;
    std::string tmpl = base + "/scanner-bench.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        fprintf(stderr, "scanner_bench: cannot make a folder in %s\n", base.c_str());
        return 1;
    }
    const std::string dir = buf.data();
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (len <= 0)
        return 1;
    self[len] = '\0';

    printf("Scanner benchmark: %s%s%s, %ld cores, load average at start %s\n", cli.c_str(),
           opt.cliBefore.empty() ? "" : " against ", opt.cliBefore.c_str(), sysconf(_SC_NPROCESSORS_ONLN),
           LoadAverage().c_str());
    bool ok = true;
    for (int n : sizes)
        ok = BenchOneSize(dir, cli, self, n, opt) && ok;
    RemoveTree(dir);
    printf("\nLoad average at end: %s%s\n", LoadAverage().c_str(), ok ? "" : "   (some runs FAILED)");
    return ok ? 0 : 1;
}
