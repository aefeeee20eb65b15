// Scanner benchmark: songsweep-cli as a whole process against two floors
// measured in the same run, on libraries the benchmark makes itself.
//
// For each library size N (default 20,000 and 100,000 files; 60% mp3, 20%
// Ogg Vorbis, 20% flac, 20 files per folder, page cache warm):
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
// "songsweep-cli --help" (the program's start), per song. GNU time reports
// the peaks: a child forked from this program would count this program's
// own pages until it execs.
//
// Usage: scanner_bench [--sizes N[,N...]] [--work DIR] [--cli PATH]
//        scanner_bench --taglib-floor DIR
// The libraries are made under a new folder in /tmp (or in DIR) and removed
// at the end.

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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

#ifndef SONGSWEEP_CLI
#define SONGSWEEP_CLI "songsweep-cli"
#endif

namespace {

const int kFilesPerFolder = 20;
const int kFoldersPerArtist = 10;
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

// Makes n files in lib: every fifth file an Ogg, every fifth a flac, the rest
// mp3, each a copy of one encoded base file per format.
bool MakeLibrary(const std::string& work, const std::string& lib, int n, std::vector<std::string>* files) {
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
    mkdir(lib.c_str(), 0777);
    for (int i = 0; i < n; ++i) {
        const int f = i % 5;
        const int folder = i / kFilesPerFolder;
        char dir[256], path[320];
        snprintf(dir, sizeof(dir), "%s/Artist %04d", lib.c_str(), folder / kFoldersPerArtist);
        if (folder % kFoldersPerArtist == 0 && i % kFilesPerFolder == 0)
            mkdir(dir, 0777);
        snprintf(dir + strlen(dir), sizeof(dir) - strlen(dir), "/Album %05d", folder);
        if (i % kFilesPerFolder == 0)
            mkdir(dir, 0777);
        snprintf(path, sizeof(path), "%s/Track %06d%s", dir, i, AudioFormatExtension(formats[f]));
        files->push_back(path);
        FILE* fp = fopen(path, "wb");
        if (!fp || fwrite(content[f].data(), 1, content[f].size(), fp) != content[f].size()) {
            fprintf(stderr, "cannot write %s\n", path);
            if (fp)
                fclose(fp);
            return false;
        }
        fclose(fp);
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

void PrintFigure(const char* name, const Figure& f, int n, const Figure* floor, const char* target) {
    printf("  %-34s %8.3f s %9.0f files/s", name, f.seconds, n / f.seconds);
    if (floor)
        printf("  %5.2fx %-7s", f.seconds / floor->seconds, target);
    else
        printf("  %14s", "");
    printf("  load %s%s\n", f.load.c_str(), f.ok ? "" : "  FAILED");
}

bool BenchOneSize(const std::string& work, const std::string& cli, const std::string& self, int n) {
    const std::string lib = work + "/library-" + std::to_string(n);
    const std::string data = work + "/data-" + std::to_string(n);
    const std::string out = work + "/out-" + std::to_string(n) + ".txt";
    printf("\nN = %d: making the library ...\n", n);
    fflush(stdout);
    std::vector<std::string> files;
    if (!MakeLibrary(work, lib, n, &files))
        return false;
    mkdir(data.c_str(), 0777);
    const std::vector<std::string> find = {"find", lib, "-printf", "%T@ %s %p\\n"};
    // Warms the page cache for the listing and for the files' contents.
    Run(find);
    Run({self, "--taglib-floor", lib});

    const std::vector<std::string> scan = {cli, "--data-dir", data, "--folder", lib, "--out", data + "/music.lmd"};
    std::vector<std::string> oneThread = scan;
    oneThread.push_back("--threads");
    oneThread.push_back("1");
    auto wipe = [&] {
        for (const char* f : {"/music.db", "/music.db-wal", "/music.db-shm"})
            remove((data + f).c_str());
    };
    // Round by round, every figure once per round: a burst of other work on
    // the shared machine then hits all figures alike, not one of them.
    Figure list, taglib, firstOne, first, again, touched;
    std::string firstSummary, againSummary;
    long long later = (long long)time(nullptr) + 1000;
    int touchedCount = 0;
    for (int round = 0; round < kRepeats; ++round) {
        list.Add(Run(find));
        taglib.Add(Run({self, "--taglib-floor", lib}));
        wipe();
        firstOne.Add(Run(oneThread, out));
        wipe();
        first.Add(Run(scan, out));
        firstSummary = first.lastSummary;
        again.Add(Run(scan, out));
        againSummary = again.lastSummary;
        touchedCount = 0;
        ++later;
        for (size_t i = 0; i < files.size(); i += 10) {
            struct utimbuf t = {(time_t)later, (time_t)later};
            touchedCount += utime(files[i].c_str(), &t) == 0;
        }
        touched.Add(Run(scan, out));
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
    const long startKiB = peakOf({cli, "--help"});
    wipe();
    long peak = peakOf(scan);
    peak = std::max(peak, peakOf(scan));
    ++later;
    for (size_t i = 0; i < files.size(); i += 10) {
        struct utimbuf t = {(time_t)later, (time_t)later};
        utime(files[i].c_str(), &t);
    }
    peak = std::max(peak, peakOf(scan));
    const bool memoryOk = startKiB > 0 && peak > 0;

    printf("N = %d files (%d per folder), fastest of %d runs each:\n", n, kFilesPerFolder, kRepeats);
    PrintFigure("floor: find -printf (list + stat)", list, n, nullptr, "");
    PrintFigure("floor: TagLib read, one thread", taglib, n, nullptr, "");
    PrintFigure("first scan (empty cache)", first, n, &taglib, "<= 0.75");
    PrintFigure("first scan, --threads 1", firstOne, n, &taglib, "");
    PrintFigure("no-change rescan", again, n, &list, "<= 1.5");
    PrintFigure("rescan, 10% touched", touched, n, &list, "<= 2.5");
    printf("  peak memory above start: %.0f bytes per song (peak RSS %ld KiB, start %ld KiB)   target <= 512%s\n",
           (peak - startKiB) * 1024.0 / n, peak, startKiB, memoryOk ? "" : "  FAILED");
    printf("  checks: first scan \"%s\"; no-change \"%s\"; touched %d files, last \"%s\"\n", firstSummary.c_str(),
           againSummary.c_str(), touchedCount, touched.lastSummary.c_str());
    fflush(stdout);
    RemoveTree(lib);
    RemoveTree(data);
    remove(out.c_str());
    return list.ok && taglib.ok && first.ok && firstOne.ok && again.ok && touched.ok && memoryOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--taglib-floor") == 0)
        return TagLibFloor(argv[2]);

    std::vector<int> sizes = {20000, 100000};
    std::string work, cli = SONGSWEEP_CLI;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
            sizes.clear();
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
        } else {
            fprintf(stderr, "Usage: scanner_bench [--sizes N[,N...]] [--work DIR] [--cli PATH]\n");
            return 2;
        }
    }
    if (sizes.empty()) {
        fprintf(stderr, "scanner_bench: --sizes needs numbers above 0\n");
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

    printf("Scanner benchmark: %s, %ld cores, load average at start %s\n", cli.c_str(),
           sysconf(_SC_NPROCESSORS_ONLN), LoadAverage().c_str());
    bool ok = true;
    for (int n : sizes)
        ok = BenchOneSize(dir, cli, self, n) && ok;
    RemoveTree(dir);
    printf("\nLoad average at end: %s%s\n", LoadAverage().c_str(), ok ? "" : "   (some runs FAILED)");
    return ok ? 0 : 1;
}
