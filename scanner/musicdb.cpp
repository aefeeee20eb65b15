#include "musicdb.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tinyxml.h>
#include <zlib.h>

#include "GenLib.h"
#include "enginepath.h"
#include "replacefile.h"
#include "scancache.h"
#include "scanner.h"
#include "sys.h"

const char* const kMusicDbFormatUrl = "https://lumacast.example/docs/music-database-format";

namespace {

// What each byte becomes in FoldToAscii; 0 means the byte is removed.
struct FoldTable {
    unsigned char to[256];
    // A folded byte that the document prints as it is.
    bool plain[256];
    FoldTable() {
        memset(to, 0, sizeof(to));
        for (int c = 0; c < 256; ++c)
            plain[c] = c >= 0x20 && c <= 0x7E && !strchr("&<>\"'", c);
        for (int c = 0x20; c <= 0x7F; ++c)
            to[c] = (unsigned char)c;
        struct Range {
            int first, last;
            char letter;
        } ranges[] = {
            {0x8B, 0x8B, '<'}, {0x8E, 0x8E, 'Z'}, {0x91, 0x92, '\''}, {0x93, 0x94, '"'}, {0x96, 0x97, '-'},
            {0x9A, 0x9A, 's'}, {0x9B, 0x9B, '>'}, {0x9E, 0x9E, 'z'},  {0x9F, 0x9F, 'y'}, {0xA6, 0xA6, '|'},
            {0xAA, 0xAA, 'a'}, {0xB2, 0xB2, '2'}, {0xB3, 0xB3, '3'},  {0xB5, 0xB5, 'u'}, {0xBF, 0xBF, '?'},
            {0xC0, 0xC6, 'A'}, {0xC7, 0xC7, 'C'}, {0xC8, 0xCB, 'E'},  {0xCC, 0xCF, 'I'}, {0xD0, 0xD0, 'D'},
            {0xD1, 0xD1, 'N'}, {0xD2, 0xD6, 'O'}, {0xD7, 0xD7, 'X'},  {0xD8, 0xD8, 'O'}, {0xD9, 0xDC, 'U'},
            {0xDD, 0xDD, 'Y'}, {0xDE, 0xDE, 'P'}, {0xDF, 0xDF, 'B'},  {0xE0, 0xE6, 'a'}, {0xE7, 0xE7, 'c'},
            {0xE8, 0xEB, 'e'}, {0xEC, 0xEF, 'i'}, {0xF0, 0xF0, 'o'},  {0xF1, 0xF1, 'n'}, {0xF2, 0xF6, 'o'},
            {0xF8, 0xF8, 'o'}, {0xF9, 0xFC, 'u'}, {0xFD, 0xFD, 'y'},  {0xFE, 0xFE, 'p'},
        };
        for (const Range& r : ranges)
            for (int c = r.first; c <= r.last; ++c)
                to[c] = (unsigned char)r.letter;
    }
};

const FoldTable& Fold() {
    static const FoldTable table;
    return table;
}

// What a character beyond ASCII becomes in a folded tag text.
struct FoldEntry {
    uint32_t code;
    const char* text;
};
const FoldEntry kFoldEntries[] = {
#include "foldtable.inc"
};

// The ASCII letters of code point cp in a folded tag text; "" when it has
// none (it is dropped).
const char* FoldChar(uint32_t cp) {
    const FoldEntry* end = kFoldEntries + sizeof(kFoldEntries) / sizeof(kFoldEntries[0]);
    const FoldEntry* e =
        std::lower_bound(kFoldEntries, end, cp, [](const FoldEntry& f, uint32_t c) { return f.code < c; });
    return e != end && e->code == cp ? e->text : "";
}

bool HasHighBytes(const char* text, size_t len) {
    for (size_t i = 0; i < len; ++i)
        if ((unsigned char)text[i] >= 0x80)
            return true;
    return false;
}

// The length of the UTF-8 sequence at p (at most avail bytes) and its code
// point in *cp; 0 when the bytes there are not one well-formed character
// (a stray or missing continuation byte, an overlong form, a surrogate or a
// code point beyond U+10FFFF).
size_t DecodeUtf8(const unsigned char* p, size_t avail, uint32_t* cp) {
    const unsigned char c = p[0];
    size_t n;
    uint32_t code, min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2, code = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, code = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, code = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (n > avail)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    *cp = code;
    return n;
}

// Appends "&#xHEX;" for the character (or lone byte) code.
void AppendReference(uint32_t code, std::string* out) {
    char ref[16];
    out->append(ref, (size_t)snprintf(ref, sizeof(ref), "&#x%X;", (unsigned)code));
}

// EscapeText into a std::string (no tracked block per value on the hot path).
void EscapeInto(const char* text, std::string* out) {
    static const char hex[] = "0123456789ABCDEF";
    out->clear();
    const unsigned char* p = (const unsigned char*)text;
    while (*p) {
        const unsigned char* run = p;
        // The printer passes "&#x...;" through unescaped; a literal one in a
        // tag would otherwise reach the file as a (possibly invalid)
        // character reference.
        while (*p >= 0x20 && *p <= 0x7E && !(*p == '&' && p[1] == '#' && p[2] == 'x'))
            ++p;
        out->append((const char*)run, p - run);
        if (!*p)
            break;
        const unsigned c = *p++;
        char ref[7] = {'&', '#', 'x', hex[(c >> 8) & 0xF], hex[(c >> 4) & 0xF], hex[c & 0xF], ';'};
        out->append(ref, sizeof(ref));
    }
}

// Attribute text as the document printer writes it: the five special
// characters as entities, bytes below 0x20 as "&#xHH;", and a "&#x...;"
// reference (which EscapeText makes) passed through as it is. The system's
// TinyXML escapes that "&" again, which would turn every reference into
// literal text, so the printing of names and values is done here.
void EncodeXmlText(const char* text, std::string* out) {
    static const struct Entity {
        char c;
        const char* text;
    } kEntities[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}};
    static const struct Special {
        bool at[256];
        Special() {
            for (int c = 0; c < 256; ++c)
                at[c] = c < 0x20 || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'';
        }
    } special;
    const char* p = text;
    while (*p) {
        const char* run = p;
        while (*p && !special.at[(unsigned char)*p])
            ++p;
        out->append(run, p - run);
        if (!*p)
            break;
        const unsigned char c = (unsigned char)*p;
        if (c == '&' && p[1] == '#' && p[2] == 'x') {
            const char* end = strchr(p, ';');
            end = end ? end + 1 : p + strlen(p);
            out->append(p, end - p);
            p = end;
            continue;
        }
        const char* entity = nullptr;
        for (const Entity& e : kEntities)
            if (e.c == c)
                entity = e.text;
        if (entity) {
            out->append(entity);
        } else {
            char ref[8];
            snprintf(ref, sizeof(ref), "&#x%02X;", c);
            out->append(ref);
        }
        ++p;
    }
}

// name="value", or name='value' when the value holds a double quote.
void PrintAttribute(const char* name, const char* value, std::string* out) {
    EncodeXmlText(name, out);
    const char quote = strchr(value, '"') ? '\'' : '"';
    out->push_back('=');
    out->push_back(quote);
    EncodeXmlText(value, out);
    out->push_back(quote);
}

// An element without children, on one line: <Name a="1" b="2" />
std::string PrintEmptyElement(const TiXmlElement& element) {
    std::string s = "<";
    s += element.Value();
    for (const TiXmlAttribute* a = element.FirstAttribute(); a; a = a->Next()) {
        s += ' ';
        PrintAttribute(a->Name(), a->Value(), &s);
    }
    s += " />";
    return s;
}

// Where the printed document goes: a plain file, or a zlib stream into a
// file behind the 16-byte header.
class DbOutput {
public:
    explicit DbOutput(FILE* fp) : fp_(fp) {}
    virtual ~DbOutput() {}
    virtual bool Write(const char* data, size_t size) {
        if (size && fwrite(data, 1, size, fp_) != size)
            Failed();
        // The file is synced before it replaces the database; started
        // early, the disk writes go on while the rest is printed instead of
        // all waiting for that sync.
        unsynced_ += size;
        if (!writeFailed_ && unsynced_ >= kWritebackSize) {
            unsynced_ = 0;
            if (!SysStartWriteback(fp_))
                Failed();
        }
        return !writeFailed_;
    }
    virtual bool Finish() { return !writeFailed_; }
    bool writeFailed() const { return writeFailed_; }
    // The system's reason for the first failed write (0 when none).
    int writeErrno() const { return writeErrno_; }

protected:
    void Failed() {
        if (!writeFailed_)
            writeErrno_ = errno;
        writeFailed_ = true;
    }
    int writeErrno_ = 0;
    static const size_t kWritebackSize = 1 << 20;
    FILE* fp_;
    bool writeFailed_ = false;
    size_t unsynced_ = 0;
};

class DeflateOutput : public DbOutput {
public:
    explicit DeflateOutput(FILE* fp) : DbOutput(fp) {
        memset(&zs_, 0, sizeof(zs_));
        ready_ = deflateInit(&zs_, 9) == Z_OK;
        if (!ready_)
            compressFailed_ = true;
        else {
            unsigned char header[LMDZ_HEADER_SIZE] = {0};
            DbOutput::Write((const char*)header, sizeof(header));
        }
    }
    ~DeflateOutput() override {
        if (ready_)
            deflateEnd(&zs_);
    }
    bool Write(const char* data, size_t size) override {
        if (!ok())
            return false;
        zs_.next_in = (Bytef*)data;
        while (size > 0 && ok()) {
            uInt chunk = size > (1u << 30) ? (1u << 30) : (uInt)size;
            zs_.avail_in = chunk;
            size -= chunk;
            while (zs_.avail_in > 0 && ok())
                Pump(Z_NO_FLUSH);
        }
        return ok();
    }
    bool Finish() override {
        if (!ok())
            return false;
        zs_.avail_in = 0;
        int rc;
        do {
            rc = Pump(Z_FINISH);
        } while (rc == Z_OK && ok());
        if (!ok())
            return false;
        if (rc != Z_STREAM_END || zs_.total_in > 0xFFFFFFFFu || zs_.total_out > 0xFFFFFFFFu) {
            compressFailed_ = true;
            return false;
        }
        unsigned char header[LMDZ_HEADER_SIZE] = {'L', 'M', 'D', 'Z'};
        PutLe32(header + 4, (uint32_t)zs_.total_out);
        PutLe32(header + 8, (uint32_t)zs_.total_in);
        if (fseek(fp_, 0, SEEK_SET) != 0)
            Failed();
        else
            DbOutput::Write((const char*)header, sizeof(header));
        return ok();
    }
    bool compressFailed() const { return compressFailed_; }

private:
    bool ok() const { return !writeFailed_ && !compressFailed_; }
    static void PutLe32(unsigned char* p, uint32_t v) {
        p[0] = (unsigned char)v;
        p[1] = (unsigned char)(v >> 8);
        p[2] = (unsigned char)(v >> 16);
        p[3] = (unsigned char)(v >> 24);
    }
    int Pump(int flush) {
        zs_.next_out = out_;
        zs_.avail_out = sizeof(out_);
        int rc = deflate(&zs_, flush);
        if (rc == Z_STREAM_ERROR) {
            compressFailed_ = true;
            return rc;
        }
        size_t have = sizeof(out_) - zs_.avail_out;
        if (have)
            DbOutput::Write((const char*)out_, have);
        return rc;
    }

    z_stream zs_;
    bool ready_ = false;
    bool compressFailed_ = false;
    unsigned char out_[1 << 16];
};

// The decimal form of v (as printf's %d family prints it) at p; returns the
// end.
char* PutNumber(char* p, int64_t v) {
    char digits[24];
    char* end = digits + sizeof(digits);
    char* d = end;
    uint64_t u = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    do {
        *--d = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0)
        *--d = '-';
    memcpy(p, d, end - d);
    return p + (end - d);
}

char* PutText(char* p, const char* text, size_t len) {
    memcpy(p, text, len);
    return p + len;
}

// The text after the "&" at in[i] begins "#x" (looking past the bytes the
// printing drops): such an "&" is printed as "&#x026;", as the document has
// always had it.
bool StartsReference(const unsigned char* in, size_t i, size_t len, bool name) {
    const FoldTable& fold = Fold();
    unsigned char next[2] = {0, 0};
    for (size_t j = i + 1, k = 0; j < len && k < 2; ++j) {
        // A name keeps every byte but the controls; a tag text is folded.
        const unsigned char f = name ? (in[j] < 0x20 ? 0 : in[j]) : fold.to[in[j]];
        if (f)
            next[k++] = f;
    }
    return next[0] == '#' && next[1] == 'x';
}

// One tag or path text as the document holds it, written at p as
// " name=..." in one pass; returns the end.
//
// A tag text (name false) is folded to ASCII (FoldToAscii), then escaped
// (EscapeText) and printed as an attribute (EncodeXmlText between the quotes
// PrintAttribute picks). After folding only 0x20-0x7F remain, so EscapeText
// makes just two references ("&#x026;" for an "&" that begins "&#x",
// "&#x07F;"), which the printing passes through.
//
// A path or file name (name true) keeps every character: one beyond ASCII,
// or a byte that is not part of a UTF-8 character, becomes a character
// reference ("&#xE9;"), so any XML reader gets the real name back; controls
// are dropped (XML cannot hold them) and the ASCII rest is printed as for a
// tag text.
//
// The quotes depend only on whether a double quote occurs, which the text
// itself never shows (it is printed as "&quot;" between either kind), so
// the opening one is filled in at the end. scratch holds a folded tag text.
char* PutTextAttribute(char* p, const char* name, size_t nameLen, const char* text, size_t len, bool isName,
                       std::string* scratch) {
    const FoldTable& fold = Fold();
    const unsigned char* in = (const unsigned char*)text;
    if (!isName && HasHighBytes(text, len)) {
        scratch->clear();
        FoldToAsciiInto(text, len, scratch);
        in = (const unsigned char*)scratch->data();
        len = scratch->size();
    }
    *p++ = ' ';
    p = PutText(p, name, nameLen);
    *p++ = '=';
    char* open = p++;
    bool doubleQuote = false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = in[i];
        if (c >= 0x80 && isName) {
            uint32_t cp;
            const size_t n = DecodeUtf8(in + i, len - i, &cp);
            char ref[16];
            p = PutText(p, ref, (size_t)snprintf(ref, sizeof(ref), "&#x%X;", (unsigned)(n ? cp : c)));
            if (n)
                i += n - 1;
            continue;
        }
        c = isName ? (c < 0x20 ? 0 : c) : fold.to[c];
        if (fold.plain[c]) {
            *p++ = (char)c;
            continue;
        }
        switch (c) {
        case 0:  // removed by the folding
            break;
        case '&':
            p = StartsReference(in, i, len, isName) ? PutText(p, "&#x026;", 7) : PutText(p, "&amp;", 5);
            break;
        case '<':
            p = PutText(p, "&lt;", 4);
            break;
        case '>':
            p = PutText(p, "&gt;", 4);
            break;
        case '"':
            doubleQuote = true;
            p = PutText(p, "&quot;", 6);
            break;
        case '\'':
            p = PutText(p, "&apos;", 6);
            break;
        default:  // 0x7F
            p = PutText(p, "&#x07F;", 7);
            break;
        }
    }
    const char quote = doubleQuote ? '\'' : '"';
    *open = quote;
    *p++ = quote;
    return p;
}

// Prints the "Song" elements straight from the cache rows: the layout of
// PrintEmptyElement without building an element per song, gathered into
// large writes.
struct SongPrinter {
    static const size_t kWriteSize = 1 << 16;
    // Room for the largest row after kWriteSize bytes: six texts of at most
    // 259 bytes (a folded tag text has at most twice as many characters as
    // bytes; each printed character, or a name's byte, takes at most 7),
    // three numbers and the names.
    static const size_t kRowRoom = 6 * (16 + (SCAN_MAX_PATH - 1) * 2 * 7) + 256;

    DbOutput* out;
    const char* eol;
    size_t eolLen;
    bool anySong = false;
    std::vector<char> buffer = std::vector<char>(kWriteSize + kRowRoom);
    size_t used = 0;
    std::string scratch;

    bool Flush() {
        const bool ok = used == 0 || out->Write(buffer.data(), used);
        used = 0;
        return ok;
    }

    // Header and footer lines, of any length.
    bool Emit(const std::string& text) {
        if (!Flush())
            return false;
        const std::string line = text + eol;
        return out->Write(line.data(), line.size());
    }

    static bool Row(void* context, const SongRowView& row) {
        return static_cast<SongPrinter*>(context)->OnRow(row);
    }

    bool OnRow(const SongRowView& row) {
        if (ScanStopRequested())
            return false;
        if (row.id == 0)
            return true;
        if (used >= kWriteSize && !Flush())
            return false;
        char* p = buffer.data() + used;
        if (!anySong) {
            anySong = true;
            p = PutText(p, "    <Songs>", 11);
            p = PutText(p, eol, eolLen);
        }
        p = PutText(p, "        <Song ID=\"", 18);
        p = PutNumber(p, row.id);
        p = PutText(p, "\" SongLen=\"", 11);
        p = PutNumber(p, row.songLen);
        p = PutText(p, "\" mTime=\"", 9);
        p = PutNumber(p, row.mTime);
        *p++ = '"';
        static const struct {
            const char* name;
            size_t nameLen;
            SongText text;
            bool isName;
        } texts[] = {{"Path", 4, ST_PATH, true},    {"FN", 2, ST_FN, true},
                     {"Artist", 6, ST_ARTIST, false}, {"Title", 5, ST_TITLE, false},
                     {"Album", 5, ST_ALBUM, false},  {"Genre", 5, ST_GENRE, false}};
        for (const auto& t : texts)
            p = PutTextAttribute(p, t.name, t.nameLen, row.text[t.text], row.len[t.text], t.isName, &scratch);
        p = PutText(p, " />", 3);
        p = PutText(p, eol, eolLen);
        used = p - buffer.data();
        return true;
    }
};

// Prints the whole document into out; line breaks are eol.
bool PrintDocument(DbOutput* out, const char* eol, int32_t songCount, int32_t totalLength) {
    SongPrinter printer;
    printer.out = out;
    printer.eol = eol;
    printer.eolLen = strlen(eol);

    TiXmlDeclaration decl("1.0", "UTF-8", "yes");
    std::string text;
    decl.Print(nullptr, 0, &text);
    if (!printer.Emit(text))
        return false;
    std::string root = "<LMD ";
    PrintAttribute("Version", "1", &root);
    root += ' ';
    PrintAttribute("URL", kMusicDbFormatUrl, &root);
    root += '>';
    if (!printer.Emit(root))
        return false;
    TiXmlElement info("Info");
    char number[32];
    snprintf(number, sizeof(number), "%" PRId32, songCount);
    info.SetAttribute("NumSongs", number);
    snprintf(number, sizeof(number), "%" PRId32, totalLength);
    info.SetAttribute("TotalLength", number);
    if (!printer.Emit("    " + PrintEmptyElement(info)))
        return false;

    int rc = ForEachSeenSongView(SongPrinter::Row, &printer);
    if (rc == 0)
        printer.Flush();
    if (out->writeFailed())
        return false;
    if (rc != 0) {
        // The rows could not be read: a database without them would look
        // like a library that lost its songs.
        return false;
    }
    if (!printer.Emit(printer.anySong ? "    </Songs>" : "    <Songs />"))
        return false;
    return printer.Emit("</LMD>");
}

}  // namespace

std::string FoldToAscii(const char* text, size_t len) {
    std::string out;
    FoldToAsciiInto(text, len, &out);
    return out;
}

std::string FoldToAscii(const char* text) {
    return FoldToAscii(text, strlen(text));
}

void FoldToAsciiInto(const char* text, size_t len, std::string* out) {
    const FoldTable& fold = Fold();
    const unsigned char* in = (const unsigned char*)text;
    const size_t start = out->size();
    bool dropped = false;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = in[i];
        uint32_t cp;
        size_t n;
        if (c >= 0x80 && (n = DecodeUtf8(in + i, len - i, &cp)) > 0) {
            const char* letters = FoldChar(cp);
            dropped = dropped || !*letters;
            out->append(letters);
            i += n - 1;
        } else if (const unsigned char f = fold.to[c]) {
            // ASCII, or a byte that is not UTF-8: the Windows-1252 letter
            // it stands for.
            out->push_back((char)f);
        }
    }
    // "Tokyo" beside a name in a script without letters: the space between
    // them would be left at an end.
    if (dropped) {
        size_t end = out->size();
        while (end > start && (*out)[end - 1] == ' ')
            --end;
        size_t begin = start;
        while (begin < end && (*out)[begin] == ' ')
            ++begin;
        out->erase(end);
        out->erase(start, begin - start);
    }
}

std::string EscapeName(const char* name, size_t len, NameCheck* check) {
    if (check)
        *check = NameCheck();
    std::string out;
    const unsigned char* in = (const unsigned char*)name;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = in[i];
        if (c >= 0x80) {
            uint32_t cp;
            const size_t n = DecodeUtf8(in + i, len - i, &cp);
            if (!n && check)
                check->notUtf8 = true;
            AppendReference(n ? cp : c, &out);
            if (n)
                i += n - 1;
        } else if (c < 0x20) {
            if (check)
                check->controls = true;
        } else if (c == 0x7F) {
            out.append("&#x07F;");
        } else if (c == '&' && StartsReference(in, i, len, true)) {
            out.append("&#x026;");
        } else {
            out.push_back((char)c);
        }
    }
    return out;
}

size_t Utf8CharLength(const char* text, size_t avail) {
    uint32_t cp;
    return avail ? DecodeUtf8((const unsigned char*)text, avail, &cp) : 0;
}

NameCheck CheckName(const char* name, size_t len) {
    NameCheck check;
    const unsigned char* in = (const unsigned char*)name;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = in[i];
        if (c < 0x20) {
            check.controls = true;
        } else if (c >= 0x80) {
            uint32_t cp;
            const size_t n = DecodeUtf8(in + i, len - i, &cp);
            if (!n)
                check.notUtf8 = true;
            else
                i += n - 1;
        }
    }
    return check;
}

size_t Utf8CutPoint(const char* text, size_t len, size_t limit) {
    if (len <= limit)
        return len;
    size_t cut = limit;
    // Back to the start of the character that the limit splits, if any.
    size_t back = 0;
    while (cut > 0 && back < 3 && ((unsigned char)text[cut] & 0xC0) == 0x80) {
        --cut;
        ++back;
    }
    uint32_t cp;
    if (back > 0 && DecodeUtf8((const unsigned char*)text + cut, len - cut, &cp) > back)
        return cut;
    return limit;
}

char* EscapeText(const char* text) {
    std::string escaped;
    EscapeInto(text, &escaped);
    char* result = (char*)ZMALLOC(escaped.size() + 1);
    if (result)
        memcpy(result, escaped.c_str(), escaped.size() + 1);
    return result;
}

const char* WriteMusicDatabaseTo(const char* outFile, bool compress, int32_t songCount, int32_t totalLength,
                                 std::string* cause) {
    std::string ignored;
    if (!cause)
        cause = &ignored;
    cause->clear();
    const char* failOpen = compress ? kStatusOpenOutput : kStatusSaveFailed;
    const char* failWrite = compress ? kStatusWriteOutput : kStatusSaveFailed;
    const char* failReplace = compress ? kStatusReplaceOutput : kStatusSaveFailed;
    if (!outFile || !*outFile) {
        *cause = "no file name given";
        return failOpen;
    }

    // When the output is a link (to where the bot reads it), the file it
    // names is the one to replace; renaming over the link would leave that
    // file as it was.
    const std::string target = ReplaceTarget(outFile);
    std::string spare;
    {
        ScanSettingsLock lock;
        spare = g_ScanSettings.DataFolder;
    }

    // The database is made in a file of this writer's own and swapped in
    // only when it is complete, so a full disk, a crash or a second scan
    // writing the same file never leaves the bot a broken file.
    FileReplacement file;
    FILE* fp = file.Begin(target, ".scanner.tmp", spare.c_str());
    if (!fp) {
        *cause = target + ": " + file.error();
        return failOpen;
    }

    bool failed = false;
    bool compressFailed = false;
    int writeErrno = 0;
    if (compress) {
        DeflateOutput out(fp);
        failed = !PrintDocument(&out, "\n", songCount, totalLength) || !out.Finish();
        compressFailed = failed && out.compressFailed();
        writeErrno = out.writeErrno();
    } else {
        DbOutput out(fp);
        failed = !PrintDocument(&out, "\r\n", songCount, totalLength) || !out.Finish();
        writeErrno = out.writeErrno();
    }
    if (compressFailed) {
        file.Abandon();
        return kStatusCompressFailed;
    }
    // Asked to stop while writing: the previous database stays.
    if (ScanStopRequested()) {
        file.Abandon();
        return kStatusStopped;
    }
    // Not a write that failed: the cache could not hand over its rows.
    if (failed && writeErrno == 0)
        *cause = "the songs could not be read from the scan cache";
    else if (failed)
        *cause = target + ": " + strerror(writeErrno);
    const FileReplacement::Result result = file.Commit(failed);
    if (result != FileReplacement::OK && cause->empty())
        *cause = target + ": " + file.error();
    switch (result) {
    case FileReplacement::OK:
        return nullptr;
    case FileReplacement::FAILED_REPLACE:
        return failReplace;
    default:
        return failWrite;
    }
}

void WriteMusicDatabase(int32_t songCount, int32_t totalLength) {
    char outFile[SCAN_MAX_PATH];
    bool compress;
    {
        ScanSettingsLock lock;
        quill::strlcpy(outFile, g_ScanSettings.OutFile, sizeof(outFile));
        compress = g_ScanSettings.Compress;
    }
    quill::strlcpy(g_ScanJob.outFile, outFile, sizeof(g_ScanJob.outFile));
    std::string cause;
    const char* result = WriteMusicDatabaseTo(outFile, compress, songCount, totalLength, &cause);
    if (result) {
        quill::strlcpy(g_ScanJob.statusText, result, sizeof(g_ScanJob.statusText));
        quill::strlcpy(g_ScanJob.statusCause, cause.c_str(), sizeof(g_ScanJob.statusCause));
    }
}
