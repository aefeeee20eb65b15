#include "scanwalk.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <unordered_set>

#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tstring.h>

#include "GenLib.h"
#include "enginelog.h"
#include "sys.h"
#include "sysfile.h"
#include "scancache.h"

namespace {

const char* const kMusicExtensions[] = {".mp3", ".ogg", ".mpc", ".flac", ".cm3", ".speex"};

// New rows are written in groups of this many, between folders (or inside a
// folder that has more new files than that).
const size_t kRowsPerWrite = 1000;

struct CrcTable {
    uint32_t entry[256];
    CrcTable() {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[n] = c;
        }
    }
};

// Reading the ID3 tag of an mp3 that starts with a long run of zero bytes
// has been seen to hang the tag library; such files are skipped.
bool BeginsWithZeros(const char* path, bool* opened) {
    FILE* fp = fopen(path, "rb");
    *opened = fp != nullptr;
    if (!fp)
        return false;
    // One read straight into buf; the stream's own buffer would only be
    // filled and copied.
    setvbuf(fp, nullptr, _IONBF, 0);
    unsigned char buf[4096];
    size_t n = fread(buf, 1, sizeof(buf), fp);
    fclose(fp);
    for (size_t i = 0; i < n; ++i)
        if (buf[i] != 0)
            return false;
    return true;
}

// True when folder, an entry of dir, resolves to dir itself or to a folder
// above it: a link like that would make the walk go round without end.
// *realDir caches the resolved dir ("" until first needed).
bool LeadsBackUp(const char* dir, const std::string& folder, std::string* realDir) {
    if (realDir->empty() && !SysResolvePath(dir, realDir))
        return false;
    std::string real;
    if (!SysResolvePath(folder.c_str(), &real))
        return false;
    if (realDir->compare(0, real.size(), real) != 0)
        return false;
    return real.size() == realDir->size() || (*realDir)[real.size()] == '/' || real == "/";
}

// The folders each music folder slot's walk has entered in this scan, by
// device and inode: links between sibling folders would otherwise lead the
// walk into the same folders again and again, without end. Each slot has its
// own set, so a folder configured twice (or inside another configured one) is
// still listed once per slot.
struct FolderKey {
    uint64_t device, inode;
    bool operator==(const FolderKey& o) const { return device == o.device && inode == o.inode; }
};
struct FolderKeyHash {
    size_t operator()(const FolderKey& k) const { return std::hash<uint64_t>()(k.inode * 31 + k.device); }
};
std::unordered_set<FolderKey, FolderKeyHash> enteredFolders[3];

// Records that root's walk enters folder. False when it has already entered
// it in this scan; true also when the folder's identity cannot be read (the
// listing then decides).
bool EnterFolderOnce(const std::string& folder, int root) {
    SysFileId id;
    if (!SysGetFileId(folder.c_str(), &id))
        return true;
    if (root < 0 || root > 2)
        root = 0;
    return enteredFolders[root].insert(FolderKey{id.device, id.inode}).second;
}

void QueueFolder(const std::string& folder, int root) {
    g_ScanJob.dirQueue.push_back(folder);
    g_ScanJob.dirRoot.push_back(root);
}

void CopyTag(char* field, size_t size, const TagLib::String& text) {
    quill::strlcpy(field, text.toCString(true), size);
}

}  // namespace

bool IsMusicFile(const char* name, const char** extension) {
    const char* dot = strrchr(name, '.');
    if (!dot)
        return false;
    for (const char* ext : kMusicExtensions) {
        if (strcasecmp(dot, ext) == 0) {
            if (extension)
                *extension = dot;
            return true;
        }
    }
    return false;
}

uint32_t SongIdForPath(const char* path) {
    static const CrcTable table;
    uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char* p = (const unsigned char*)path; *p; ++p) {
        unsigned char c = *p;
        if (c >= 'A' && c <= 'Z')
            c = (unsigned char)(c - 'A' + 'a');
        crc = table.entry[(crc ^ c) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

void ReadSongTags(const char* path, SongRecord* rec) {
    TagLib::FileRef ref(TagLib::FileName(path), true, TagLib::AudioProperties::Average);
    if (ref.isNull())
        return;
    if (TagLib::AudioProperties* props = ref.audioProperties())
        rec->SongLen = props->length();
    TagLib::Tag* tag = ref.tag();
    if (tag && !tag->isEmpty()) {
        CopyTag(rec->Title, sizeof(rec->Title), tag->title());
        CopyTag(rec->Album, sizeof(rec->Album), tag->album());
        CopyTag(rec->Artist, sizeof(rec->Artist), tag->artist());
        CopyTag(rec->Genre, sizeof(rec->Genre), tag->genre());
    }
    const char* blanks = "\r\n\t ";
    strtrim(rec->Title, blanks);
    strtrim(rec->Album, blanks);
    strtrim(rec->Artist, blanks);
    strtrim(rec->Genre, blanks);
}

void PrepareSongTexts(SongRecord* rec, ScanVariant variant) {
    struct Field {
        char* text;
        size_t size;
    } fields[] = {
        {rec->Path, sizeof(rec->Path)},     {rec->FN, sizeof(rec->FN)},
        {rec->Artist, sizeof(rec->Artist)}, {rec->Album, sizeof(rec->Album)},
        {rec->Title, sizeof(rec->Title)},   {rec->Genre, sizeof(rec->Genre)},
    };
    // The bot's request system quotes texts with apostrophes.
    for (auto& f : fields)
        strreplace(f.text, f.size, "'", "`");
    if (variant == SCAN_VARIANT_SONGSWEEP2) {
        for (int i = 2; i < 6; ++i)
            strreplace(fields[i].text, fields[i].size, "\r", "");
        for (int i = 2; i < 6; ++i)
            strreplace(fields[i].text, fields[i].size, "\n", " ");
    }
}

void BeginWalk() {
    for (auto& set : enteredFolders)
        set.clear();
}

void QueueMusicFolder(const std::string& folder, int slot) {
    EnterFolderOnce(folder, slot);
    QueueFolder(folder, slot);
}

void ScanDir(const char* dirPath, int root) {
    ScanLog("ScanDir: %s", dirPath);
    g_ScanJob.dirCount.fetch_add(1, std::memory_order_relaxed);

    const ScanVariant variant = GetScanVariant();
    const size_t dirLen = strlen(dirPath);
    DirReader reader;
    if (!reader.Open(dirPath))
        return;

    char name[GENLIB_MAX_PATH];
    std::string full;
    full.reserve(SCAN_MAX_PATH * 2);
    std::string realDir;
    bool inBatch = false;

    while (reader.Read(name)) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        const size_t nameLen = strlen(name);
        full.assign(dirPath, dirLen);
        full.append(name, nameLen);
        SysFileStatus st;
        if (full.size() > SCAN_MAX_PATH - 1) {
            // The cache and the database keep paths in 260-byte fields. Only
            // what the scan would have used is worth a line.
            if (SysFileStat(full.c_str(), &st) &&
                (st.isFolder ? name[0] != '.' : st.isRegular && IsMusicFile(name))) {
                g_ScanJob.skipCount.fetch_add(1, std::memory_order_relaxed);
                EngineScanLog("Skipping '%s': path longer than %d characters\n", full.c_str(), SCAN_MAX_PATH - 1);
            }
            continue;
        }
        if (!SysFileStat(full.c_str(), &st))
            continue;
        if (st.isFolder) {
            if (name[0] == '.')
                continue;
            if (full.size() + 1 > SCAN_MAX_PATH - 1) {
                g_ScanJob.skipCount.fetch_add(1, std::memory_order_relaxed);
                EngineScanLog("Skipping '%s%c': path longer than %d characters\n", full.c_str(), kSysPathSepChar,
                              SCAN_MAX_PATH - 1);
                continue;
            }
            if (LeadsBackUp(dirPath, full, &realDir)) {
                EngineScanLog("Skipping '%s%c': it leads back to a folder above it\n", full.c_str(), kSysPathSepChar);
                continue;
            }
            if (!EnterFolderOnce(full, root)) {
                EngineScanLog("Skipping '%s%c': it leads to a folder this scan has already entered\n", full.c_str(),
                              kSysPathSepChar);
                continue;
            }
            QueueFolder(full + kSysPathSepChar, root);
            continue;
        }
        // Only plain files: opening a pipe or device named like a song would
        // block the scan or read without end.
        if (!st.isRegular)
            continue;
        const char* ext = nullptr;
        if (!IsMusicFile(name, &ext))
            continue;
        if (variant == SCAN_VARIANT_SONGSWEEP2 && strcasecmp(ext, ".mp3") == 0) {
            bool opened;
            if (BeginsWithZeros(full.c_str(), &opened)) {
                EngineScanLog("'%s' begins with all zeros!\n", full.c_str());
                EngineScanLog("Skipping ID3 read since it can cause a deadlock in taglib...\n");
                continue;
            }
        }

        if (!inBatch) {
            BeginCacheBatch();
            inBatch = true;
        }
        const uint32_t id = SongIdForPath(full.c_str());
        SongRecord rec;
        if (LookupSong(id, &rec) && rec.mTime == st.mtime) {
            MarkSongSeen(id);
            g_ScanJob.totalLength.fetch_add(rec.SongLen, std::memory_order_relaxed);
        } else {
            memset(&rec, 0, sizeof(rec));
            rec.mTime = st.mtime;
            quill::strlcpy(rec.Path, dirPath, sizeof(rec.Path));
            quill::strlcpy(rec.FN, name, sizeof(rec.FN));
            ReadSongTags(full.c_str(), &rec);
            g_ScanJob.totalLength.fetch_add(rec.SongLen, std::memory_order_relaxed);
            PrepareSongTexts(&rec, variant);
            StoreSong(id, &rec);
        }
        g_ScanJob.songCount.fetch_add(1, std::memory_order_relaxed);
        if (PendingSongCount() >= kRowsPerWrite) {
            EndCacheBatch();
            inBatch = false;
            FlushPendingSongs();
        }
    }
    if (inBatch)
        EndCacheBatch();
    reader.Close();
    if (PendingSongCount() >= kRowsPerWrite)
        FlushPendingSongs();
}
