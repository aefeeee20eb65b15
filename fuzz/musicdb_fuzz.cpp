// Feeds arbitrary song texts through the scanner's music database writer:
// the text shaping (FoldToAscii, EscapeText) on its own, and whole
// databases, plain and compressed, from cache rows made of the input.
// Besides crashes and sanitizer reports it stops on:
//  - an escaped text holding a byte outside 0x20-0x7E, or one whose
//    character references ("&#xHHH;"; a lone "&" is itself) do not give
//    back the folded text exactly;
//  - a folded text that grew or holds a control byte;
//  - a database that is not well-formed XML (as the tag library's XML
//    reader, TinyXML, reads it), a compressed one whose header or zlib
//    stream does not match, or a "Song" count other than the rows stored.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <tinyxml.h>
#include <zlib.h>

#include "GenLib.h"
#include "musicdb.h"
#include "scancache.h"
#include "scanner.h"

namespace {

char g_dir[64];

void RemoveFiles() {
    CloseCache();
    const char* names[] = {"out.lmd", "out.lmz", "music.db", "music.db-wal", "music.db-shm", "scanner.lock",
                           "scanner.conf"};
    for (const char* n : names) unlink(n);
    if (chdir("/") == 0) rmdir(g_dir);
}

void Quiet(const char*, ...) {}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void CheckShaping(const std::string& text) {
    std::vector<char> folded(text.begin(), text.end());
    folded.push_back('\0');
    FoldToAscii(folded.data());
    const std::string f(folded.data());
    if (f.size() > strlen(text.c_str())) abort();
    for (unsigned char c : f)
        if (c < 0x20) abort();
    char* escaped = EscapeText(f.c_str());
    if (!escaped) abort();
    std::string back;
    for (const char* p = escaped; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20 || c > 0x7E) abort();
        // A plain "&" stays; one that would begin "&#x" is itself escaped,
        // so every "&#x" in the output is a reference.
        if (strncmp(p, "&#x", 3) == 0) {
            int value = 0;
            const char* q = p + 3;
            for (int i = 0; i < 3; ++i, ++q) {
                int h = HexValue(*q);
                if (h < 0) abort();
                value = value * 16 + h;
            }
            if (*q != ';' || value > 0xFF) abort();
            back += (char)value;
            p = q;
        } else {
            back += (char)c;
        }
    }
    ZFREE(escaped);
    if (back != f) {
        fprintf(stderr, "escaped text does not give back the folded text\n");
        abort();
    }
}

void Copy(char* field, size_t size, const std::string& text) {
    snprintf(field, size, "%s", text.c_str());
}

void CheckDatabase(const std::string& text, size_t songs) {
    TiXmlDocument doc;
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (doc.Error()) {
        fprintf(stderr, "not well-formed: %s\n", doc.ErrorDesc());
        abort();
    }
    TiXmlElement* root = doc.RootElement();
    if (!root || strcmp(root->Value(), "LMD") != 0) abort();
    TiXmlElement* list = root->FirstChildElement("Songs");
    if (!list) abort();
    size_t count = 0;
    for (TiXmlElement* s = list->FirstChildElement("Song"); s; s = s->NextSiblingElement("Song")) ++count;
    if (count != songs) {
        fprintf(stderr, "%zu songs printed, %zu stored\n", count, songs);
        abort();
    }
}

std::string ReadAll(const char* name) {
    std::string out;
    FILE* f = fopen(name, "rb");
    if (!f) abort();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

uint32_t Le32(const std::string& s, size_t at) {
    return (uint32_t)(unsigned char)s[at] | (uint32_t)(unsigned char)s[at + 1] << 8 |
           (uint32_t)(unsigned char)s[at + 2] << 16 | (uint32_t)(unsigned char)s[at + 3] << 24;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    strcpy(g_dir, "/dev/shm/musicdb_fuzz_XXXXXX");
    if (!mkdtemp(g_dir)) {
        strcpy(g_dir, "/tmp/musicdb_fuzz_XXXXXX");
        if (!mkdtemp(g_dir)) abort();
    }
    if (chdir(g_dir) != 0) abort();
    atexit(RemoveFiles);
    if (!InitScannerCore(Quiet, Quiet, SCAN_VARIANT_SONGSWEEP, g_dir)) abort();
    if (EnsureSongsTable() != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool compress = in.ConsumeBool();
    if (RunQuery("DELETE FROM Songs") != 0) abort();
    std::set<uint32_t> ids;
    const int rows = in.ConsumeIntegralInRange<int>(0, 6);
    for (int r = 0; r < rows; ++r) {
        SongRecord rec;
        memset(&rec, 0, sizeof rec);
        const uint32_t id = in.ConsumeIntegral<uint32_t>();
        rec.mTime = in.ConsumeIntegral<int64_t>();
        rec.SongLen = in.ConsumeIntegral<int32_t>();
        std::string texts[6];
        for (std::string& t : texts) {
            t = in.ConsumeRandomLengthString(300);
            CheckShaping(t);
        }
        Copy(rec.Path, sizeof rec.Path, texts[0]);
        Copy(rec.FN, sizeof rec.FN, texts[1]);
        Copy(rec.Artist, sizeof rec.Artist, texts[2]);
        Copy(rec.Title, sizeof rec.Title, texts[3]);
        Copy(rec.Album, sizeof rec.Album, texts[4]);
        Copy(rec.Genre, sizeof rec.Genre, texts[5]);
        if (StoreSong(id, &rec) != 0) abort();
        ids.insert(id);
    }
    // A row with ID 0 is counted but never printed.
    ids.erase(0);
    const char* out = compress ? "out.lmz" : "out.lmd";
    if (WriteMusicDatabaseTo(out, compress, rows, 0) != nullptr) abort();
    std::string file = ReadAll(out);
    if (compress) {
        if (file.size() < 16 || file.compare(0, 4, "LMDZ") != 0 || Le32(file, 4) != file.size() - 16 ||
            Le32(file, 12) != 0)
            abort();
        std::string text(Le32(file, 8), '\0');
        uLongf length = text.size();
        if (uncompress((Bytef*)&text[0], &length, (const Bytef*)file.data() + 16, file.size() - 16) != Z_OK ||
            length != text.size())
            abort();
        file.swap(text);
    }
    CheckDatabase(file, ids.size());
    return 0;
}
