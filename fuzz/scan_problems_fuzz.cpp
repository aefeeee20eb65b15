// The scan's problem report: problems of any paths and details (odd bytes,
// tabs, line breaks, invalid UTF-8), as the walk, the cache and the tag
// reader note them, with song IDs met twice, go through the collection and
// the report writer (the data folder's report and a copy).
// Besides crashes and sanitizer reports it stops on:
//  - a collection that is not one problem per path sorted by path, loses a
//    path that had a problem, or holds a path that had none;
//  - a song's problem field whose kind is not a known kind;
//  - a report (either file) that is not the header line and one line per
//    problem, each of three tab-separated fields with no control byte and
//    only UTF-8, each field giving back its text when the "\xHH" escapes
//    are read (for texts without a backslash, which the report leaves as
//    it is).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "scancache.h"
#include "scanner.h"
#include "scanproblems.h"

namespace {

char g_dir[64];

void RemoveFiles() {
    CloseCache();
    const char* names[] = {"scan-problems.txt", "copy.txt", "music.db", "music.db-wal", "music.db-shm",
                           "scanner.lock", "scanner.conf"};
    for (const char* n : names)
        unlink(n);
    if (chdir("/") == 0)
        rmdir(g_dir);
}

void Quiet(const char*, ...) {}

void Fail(const char* what) {
    fprintf(stderr, "%s\n", what);
    abort();
}

const char* const kKinds[] = {kProblemUnreadable,   kProblemNoAudio,       kProblemNameNotUtf8,
                              kProblemNameControls, kProblemNoLength,      kProblemNoTitleArtist,
                              kProblemZeroStart,    kProblemLinkBackUp,    kProblemPathTooLong,
                              kProblemDuplicateId,  kProblemFolderUnreadable};

bool KnownKind(const std::string& kind) {
    for (const char* k : kKinds)
        if (kind == k)
            return true;
    return false;
}

// A path as the walk gives them: a folder of a few, and any name.
std::string SongPath(FuzzedDataProvider& in, size_t* nameAt) {
    static const char* const folders[] = {"/music/", "/music/a/", "/music/b/", "/other/"};
    std::string path = folders[in.ConsumeIntegralInRange<int>(0, 3)];
    *nameAt = path.size();
    path += in.ConsumeRandomLengthString(80);
    return path;
}

int Hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] == 'x' && Hex(field[i + 2]) >= 0 &&
            Hex(field[i + 3]) >= 0) {
            out += (char)(Hex(field[i + 2]) * 16 + Hex(field[i + 3]));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::string ReadAll(const char* name) {
    std::string out;
    FILE* f = fopen(name, "rb");
    if (!f)
        Fail("the report was not written");
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

void CheckReport(const char* name, const std::vector<ScanProblem>& problems) {
    const std::string text = ReadAll(name);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            Fail("the report's last line has no line feed");
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    if (lines.empty() || lines[0] != kProblemReportHeader)
        Fail("the report does not start with its header");
    if (lines.size() != problems.size() + 1) {
        fprintf(stderr, "%zu problems, %zu report lines\n", problems.size(), lines.size() - 1);
        abort();
    }
    for (size_t i = 0; i < problems.size(); ++i) {
        const std::string& line = lines[i + 1];
        std::vector<std::string> fields;
        size_t at = 0;
        while (true) {
            const size_t tab = line.find('\t', at);
            fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos)
                break;
            at = tab + 1;
        }
        if (fields.size() != 3)
            Fail("a report line without three fields");
        const std::string* texts[] = {&problems[i].kind, &problems[i].path, &problems[i].detail};
        for (int f = 0; f < 3; ++f) {
            const std::string& field = fields[f];
            for (size_t k = 0; k < field.size(); ++k) {
                const unsigned char c = (unsigned char)field[k];
                if (c < 0x20 || c == 0x7F)
                    Fail("a control byte in the report");
                if (c >= 0x80) {
                    // A whole UTF-8 sequence: lead, then continuation bytes.
                    const int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
                    if (n == 0 || c > 0xF4 || k + n > field.size())
                        Fail("a byte that is not UTF-8 in the report");
                    for (int j = 1; j < n; ++j)
                        if (((unsigned char)field[k + j] & 0xC0) != 0x80)
                            Fail("a byte that is not UTF-8 in the report");
                    k += n - 1;
                }
            }
            if (texts[f]->find('\\') == std::string::npos && Unescape(field) != *texts[f])
                Fail("a report field does not give back its text");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    strcpy(g_dir, "/dev/shm/scan_problems_fuzz_XXXXXX");
    if (!mkdtemp(g_dir)) {
        strcpy(g_dir, "/tmp/scan_problems_fuzz_XXXXXX");
        if (!mkdtemp(g_dir))
            abort();
    }
    if (chdir(g_dir) != 0)
        abort();
    atexit(RemoveFiles);
    if (!InitScannerCore(Quiet, Quiet, SCAN_VARIANT_SONGSWEEP, g_dir))
        abort();
    if (EnsureSongsTable() != 0)
        abort();
    SetProblemReportCopy(std::string(g_dir) + "/copy.txt");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    SetProblemLogLines(in.ConsumeIntegralInRange<int>(-1, 6));
    BeginScanProblems();
    std::set<std::string> noted;  // paths with a problem noted
    std::set<std::string> ids;    // paths whose song ID was noted
    const int steps = in.ConsumeIntegralInRange<int>(0, 16);
    for (int s = 0; s < steps; ++s) {
        size_t nameAt = 0;
        const std::string path = SongPath(in, &nameAt);
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: {
                // Kinds are the engine's own; any detail.
                const char* kind = kKinds[in.ConsumeIntegralInRange<size_t>(0, 10)];
                NoteScanProblem(kind, path, in.ConsumeRandomLengthString(120));
                noted.insert(path);
                break;
            }
            case 1: {
                const std::string stored = in.ConsumeRandomLengthString(120);
                NoteStoredProblem(path, stored.c_str());
                if (!stored.empty() && stored[0] != '\0')
                    noted.insert(path);
                break;
            }
            case 2: {
                // A few IDs, so that files share them.
                NoteSongId(in.ConsumeIntegralInRange<uint32_t>(1, 4), path, nameAt);
                ids.insert(path);
                break;
            }
            case 3: {
                // A song just read: its problem field, noted as the cache keeps it.
                SongRecord rec;
                memset(&rec, 0, sizeof rec);
                snprintf(rec.Path, sizeof rec.Path, "%s", path.substr(0, nameAt).c_str());
                snprintf(rec.FN, sizeof rec.FN, "%s", path.substr(nameAt).c_str());
                snprintf(rec.Title, sizeof rec.Title, "%s", in.ConsumeRandomLengthString(40).c_str());
                snprintf(rec.Artist, sizeof rec.Artist, "%s", in.ConsumeRandomLengthString(40).c_str());
                rec.SongLen = in.ConsumeIntegralInRange<int32_t>(-1, 600);
                if (in.ConsumeBool())
                    SetSongProblem(&rec, path.c_str(), (TagReadResult)in.ConsumeIntegralInRange<int>(0, 2),
                                   in.ConsumeIntegralInRange<int>(0, 140));
                else
                    SetSongProblemFromRow(&rec);
                if (rec.Problem[0]) {
                    const char* tab = strchr(rec.Problem, '\t');
                    if (!tab || !KnownKind(std::string(rec.Problem, tab - rec.Problem))) {
                        fprintf(stderr, "a song's problem of an unknown kind: %s\n", rec.Problem);
                        abort();
                    }
                    const std::string full = std::string(rec.Path) + rec.FN;
                    NoteStoredProblem(full, rec.Problem);
                    noted.insert(full);
                }
                break;
            }
        }
    }
    FinishScanProblems();
    const std::vector<ScanProblem>& problems = ScanProblems();
    std::set<std::string> listed;
    for (size_t i = 0; i < problems.size(); ++i) {
        if (i > 0 && !(problems[i - 1].path < problems[i].path))
            Fail("the problems are not one per path, by path");
        listed.insert(problems[i].path);
        if (!noted.count(problems[i].path) && !ids.count(problems[i].path))
            Fail("a problem of a path that had none");
    }
    for (const std::string& p : noted)
        if (!listed.count(p))
            Fail("a path's problem was lost");
    ReportScanProblems();
    CheckReport("scan-problems.txt", problems);
    CheckReport("copy.txt", problems);
    return 0;
}
