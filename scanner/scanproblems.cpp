#include "scanproblems.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "GenLib.h"
#include "enginelog.h"
#include "enginepath.h"
#include "musicdb.h"
#include "replacefile.h"
#include "scancache.h"
#include "scanwalk.h"
#include "sys.h"

const char* const kProblemUnreadable = "unreadable";
const char* const kProblemNoAudio = "no audio";
const char* const kProblemNameNotUtf8 = "name not UTF-8";
const char* const kProblemNameControls = "name with control characters";
const char* const kProblemNoLength = "no length";
const char* const kProblemNoTitleArtist = "no title or artist";
const char* const kProblemZeroStart = "skipped: starts with zeros";
const char* const kProblemLinkBackUp = "skipped: link back up";
const char* const kProblemPathTooLong = "skipped: path too long";
const char* const kProblemDuplicateId = "same ID as another file";
const char* const kProblemFolderUnreadable = "folder unreadable";

const char* const kProblemReportName = "scan-problems.txt";
const char* const kProblemReportHeader = "problem\tpath\tdetail";

namespace {

// Most serious first: when a path has several problems, the report keeps
// the first of these (a file the database leaves out for another's ID is
// missing whatever else is wrong with it).
const char* const* SeverityOrder() {
    static const char* const order[] = {
        kProblemDuplicateId, kProblemFolderUnreadable, kProblemPathTooLong, kProblemLinkBackUp,
        kProblemZeroStart,   kProblemUnreadable,       kProblemNoAudio,     kProblemNameNotUtf8,
        kProblemNameControls, kProblemNoLength,        kProblemNoTitleArtist, nullptr};
    return order;
}

int Severity(const std::string& kind) {
    const char* const* order = SeverityOrder();
    for (int i = 0; order[i]; ++i)
        if (kind == order[i])
            return i;
    return 100;
}

std::mutex problemLock;
std::vector<ScanProblem> problems;  // under problemLock

std::string reportCopy;
int logLines = 5;

// The song IDs the walk has counted in this scan, each with the folder it
// was first met in (an index into folders + 1; 0 marks a free slot). Open
// addressing on the ID, which is a CRC and so already well spread.
std::vector<uint32_t> idKeys;
std::vector<uint32_t> idFolders;
size_t idUsed = 0;
std::vector<std::string> folders;  // every folder a counted file was in
// IDs met again under a different path: ID -> the paths met after the first.
std::map<uint32_t, std::set<std::string>> repeats;

void ClearIds() {
    std::vector<uint32_t>().swap(idKeys);
    std::vector<uint32_t>().swap(idFolders);
    idUsed = 0;
    std::vector<std::string>().swap(folders);
    repeats.clear();
}

void GrowIds() {
    std::vector<uint32_t> keys, vals;
    keys.swap(idKeys);
    vals.swap(idFolders);
    const size_t size = keys.empty() ? 4096 : keys.size() * 2;
    idKeys.assign(size, 0);
    idFolders.assign(size, 0);
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!vals[i])
            continue;
        size_t at = keys[i] & (size - 1);
        while (idFolders[at])
            at = (at + 1) & (size - 1);
        idKeys[at] = keys[i];
        idFolders[at] = vals[i];
    }
}

std::string SysErrorText(int err) {
    return err ? strerror(err) : "unknown error";
}

void AppendAlso(std::string* detail, const std::vector<std::string>& others) {
    if (others.empty())
        return;
    *detail += "; also ";
    for (size_t i = 0; i < others.size(); ++i)
        *detail += (i ? ", " : "") + others[i];
}

// The problem text of a song from its read and its row's values.
void DescribeSong(SongRecord* rec, const char* fullPath, bool haveRead, TagReadResult result, int sysError) {
    struct Found {
        const char* kind;
        std::string detail;
    };
    std::vector<Found> found;
    if (haveRead && result == TAG_READ_FAILED)
        found.push_back({kProblemUnreadable, SysErrorText(sysError) + "; listed without tags"});
    if (haveRead && result == TAG_READ_NO_AUDIO)
        found.push_back({kProblemNoAudio, "the tag reader found no audio in it; listed without tags or length"});
    const NameCheck name = CheckName(fullPath, strlen(fullPath));
    if (name.notUtf8)
        found.push_back({kProblemNameNotUtf8,
                         "the database lists its bytes that are not UTF-8 as characters, so the bot may not find "
                         "the file; rename it"});
    if (name.controls)
        found.push_back({kProblemNameControls,
                         "the database drops the control characters of its name, so the bot cannot find the "
                         "file; rename it"});
    const bool read = !haveRead || result == TAG_READ_OK;
    if (read && rec->SongLen == 0)
        found.push_back({kProblemNoLength, "0 seconds"});
    if (read && (!rec->Title[0] || !rec->Artist[0])) {
        const char* what = !rec->Title[0] && !rec->Artist[0] ? "no title and no artist"
                           : !rec->Title[0]                   ? "no title"
                                                              : "no artist";
        found.push_back({kProblemNoTitleArtist, std::string(what) + "; the bot shows the file name"});
    }
    rec->Problem[0] = '\0';
    if (found.empty())
        return;
    std::string text = std::string(found[0].kind) + "\t" + found[0].detail;
    std::vector<std::string> others;
    for (size_t i = 1; i < found.size(); ++i)
        others.push_back(found[i].kind);
    AppendAlso(&text, others);
    // Cut where a character begins, so the cached text stays UTF-8.
    const size_t n = Utf8CutPoint(text.data(), text.size(), sizeof(rec->Problem) - 1);
    memcpy(rec->Problem, text.data(), n);
    rec->Problem[n] = '\0';
}

// The music files in folder (ends in the separator) by song ID: where the
// other files of a pair whose first was met there are found.
std::multimap<uint32_t, std::string> FilesById(const std::string& folder) {
    std::multimap<uint32_t, std::string> found;
    SysDirSearch* listing = SysDirOpen(folder.c_str());
    char name[GENLIB_MAX_PATH];
    while (SysDirNext(listing, name, sizeof(name))) {
        if (!IsMusicFile(name))
            continue;
        const std::string full = folder + name;
        found.emplace(SongIdForPath(full.c_str()), full);
    }
    SysDirClose(listing);
    return found;
}

// Adds the "same ID" problems of the files that share an ID.
void ResolveRepeats() {
    // Each folder is listed once, however many of its files were met again
    // (all of them when a folder is configured twice).
    std::map<uint32_t, std::multimap<uint32_t, std::string>> listings;
    for (auto& r : repeats) {
        const uint32_t id = r.first;
        std::set<std::string> paths = r.second;
        // The first file's folder: its files with this ID include the first.
        size_t at = id & (idKeys.size() - 1);
        while (idFolders[at] && idKeys[at] != id)
            at = (at + 1) & (idKeys.size() - 1);
        if (idFolders[at]) {
            auto listing = listings.find(idFolders[at]);
            if (listing == listings.end())
                listing = listings.emplace(idFolders[at], FilesById(folders[idFolders[at] - 1])).first;
            auto range = listing->second.equal_range(id);
            for (auto it = range.first; it != range.second; ++it)
                paths.insert(it->second);
        }
        if (paths.size() < 2)
            continue;  // one file met twice (a folder configured twice)
        SongRecord row;
        std::string held;
        if (PeekSong(id, &row))
            held = std::string(row.Path) + row.FN;
        const bool heldKnown = paths.count(held) > 0;
        for (const std::string& p : paths) {
            if (p == held)
                continue;
            std::string detail;
            if (heldKnown) {
                detail = "has the same song ID (" + std::to_string(id) + ") as " + held +
                         ", which the music database lists in its place; renaming either file lists both";
            } else {
                std::string others;
                for (const std::string& o : paths)
                    if (o != p)
                        others += (others.empty() ? "" : ", ") + o;
                detail = "has the same song ID (" + std::to_string(id) + ") as " + others +
                         "; the music database lists only one of them; renaming either file lists both";
            }
            problems.push_back({kProblemDuplicateId, p, detail});
        }
    }
}

void AppendSafe(const std::string& text, std::string* out) {
    const unsigned char* p = (const unsigned char*)text.data();
    const size_t len = text.size();
    size_t i = 0;
    while (i < len) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7F) {
            out->push_back((char)c);
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const size_t n = Utf8CharLength((const char*)p + i, len - i);
            if (n) {
                out->append((const char*)p + i, n);
                i += n;
                continue;
            }
        }
        char hex[8];
        snprintf(hex, sizeof(hex), "\\x%02X", c);
        out->append(hex);
        ++i;
    }
}

std::string ReportPath() {
    ScanSettingsLock lock;
    return std::string(g_ScanSettings.DataFolder) + kProblemReportName;
}

// Writes the report to path through the atomic writer. "" or the reason.
// A report that already holds the text is left as it is: a rescan of an
// unchanged library then costs no write and no disk flush.
std::string WriteReport(const std::string& path, const std::string& text, const char* spare) {
    if (FILE* old = fopen(path.c_str(), "rb")) {
        std::string have(text.size() + 1, '\0');
        const size_t n = fread(&have[0], 1, have.size(), old);
        fclose(old);
        if (n == text.size() && have.compare(0, n, text) == 0)
            return "";
    }
    FileReplacement file;
    FILE* fp = file.Begin(ReplaceTarget(path.c_str()), ".tmp", spare);
    if (!fp)
        return file.error().empty() ? "cannot create a temporary file" : file.error();
    const bool wrote = fwrite(text.data(), 1, text.size(), fp) == text.size();
    switch (file.Commit(!wrote)) {
    case FileReplacement::OK:
        return "";
    default:
        return file.error().empty() ? "write failed" : file.error();
    }
}

}  // namespace

void SetSongProblem(SongRecord* rec, const char* fullPath, TagReadResult result, int sysError) {
    DescribeSong(rec, fullPath, true, result, sysError);
}

void SetSongProblemFromRow(SongRecord* rec) {
    const std::string full = std::string(rec->Path) + rec->FN;
    DescribeSong(rec, full.c_str(), false, TAG_READ_OK, 0);
}

void BeginScanProblems() {
    std::lock_guard<std::mutex> hold(problemLock);
    problems.clear();
    ClearIds();
}

void NoteScanProblem(const char* kind, const std::string& path, const std::string& detail) {
    std::lock_guard<std::mutex> hold(problemLock);
    problems.push_back({kind, path, detail});
}

void NoteStoredProblem(const std::string& path, const char* stored) {
    if (!stored || !*stored)
        return;
    const char* tab = strchr(stored, '\t');
    std::lock_guard<std::mutex> hold(problemLock);
    if (tab)
        problems.push_back({std::string(stored, tab - stored), path, tab + 1});
    else
        problems.push_back({stored, path, ""});
}

void NoteSongId(uint32_t id, const std::string& fullPath, size_t nameAt) {
    if (idKeys.empty() || (idUsed + 1) * 2 > idKeys.size())
        GrowIds();
    const size_t mask = idKeys.size() - 1;
    size_t at = id & mask;
    while (idFolders[at] && idKeys[at] != id)
        at = (at + 1) & mask;
    if (!idFolders[at]) {
        // Most files are in the folder of the file before them.
        if (folders.empty() || folders.back().size() != nameAt ||
            fullPath.compare(0, nameAt, folders.back()) != 0)
            folders.push_back(fullPath.substr(0, nameAt));
        idKeys[at] = id;
        idFolders[at] = (uint32_t)folders.size();
        ++idUsed;
        return;
    }
    // Met before: the same file again (a folder configured twice) or
    // another file with this ID; FinishScanProblems tells them apart.
    repeats[id].insert(fullPath);
}

void FinishScanProblems() {
    std::lock_guard<std::mutex> hold(problemLock);
    if (!repeats.empty() && !idKeys.empty())
        ResolveRepeats();
    ClearIds();
    // One problem per path, the most serious; by path, so that a folder's
    // problems stand together.
    std::stable_sort(problems.begin(), problems.end(), [](const ScanProblem& a, const ScanProblem& b) {
        if (a.path != b.path)
            return a.path < b.path;
        return Severity(a.kind) < Severity(b.kind);
    });
    problems.erase(std::unique(problems.begin(), problems.end(),
                               [](const ScanProblem& a, const ScanProblem& b) { return a.path == b.path; }),
                   problems.end());
}

const std::vector<ScanProblem>& ScanProblems() {
    return problems;
}

void SetProblemReportCopy(const std::string& path) {
    reportCopy = path;
}

void SetProblemLogLines(int lines) {
    logLines = lines;
}

std::string ProblemReportLine(const ScanProblem& p) {
    std::string line;
    AppendSafe(p.kind, &line);
    line += '\t';
    AppendSafe(p.path, &line);
    line += '\t';
    AppendSafe(p.detail, &line);
    return line;
}

void ReportScanProblems() {
    std::string text = std::string(kProblemReportHeader) + "\n";
    for (const ScanProblem& p : problems)
        text += ProblemReportLine(p) + "\n";
    std::string spare;
    {
        ScanSettingsLock lock;
        spare = g_ScanSettings.DataFolder;
    }
    const std::string own = ReportPath();
    std::string shown = own;
    std::string why = WriteReport(own, text, spare.c_str());
    if (!why.empty())
        EngineScanLog("The problem report %s was not written: %s", own.c_str(), why.c_str());
    if (!reportCopy.empty()) {
        shown = reportCopy;
        why = WriteReport(reportCopy, text, spare.c_str());
        if (!why.empty())
            EngineScanLog("The problem report %s was not written: %s", reportCopy.c_str(), why.c_str());
    }
    const size_t n = problems.size();
    if (n == 0)
        return;
    EngineScanLog("%zu %s had problems: see %s", n, n == 1 ? "file" : "files", shown.c_str());
    const size_t show = logLines < 0 ? n : std::min(n, (size_t)logLines);
    for (size_t i = 0; i < show; ++i)
        EngineScanLog("%s: %s (%s)", problems[i].kind.c_str(), problems[i].path.c_str(),
                      problems[i].detail.c_str());
    if (show < n && show > 0)
        EngineScanLog("... and %zu more in the report.", n - show);
}
