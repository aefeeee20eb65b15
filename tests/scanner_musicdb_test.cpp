// Music database writer: the folding and escaping of texts, the printed
// layout against TinyXML's own printer, well-formed XML whatever the tags
// hold, the compressed form, and failures that must keep the old file.
#include <signal.h>
#include <sys/resource.h>
#include <tinyxml.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_fixture.h"
#include "memleak.h"
#include "musicdb.h"
#include "scancache.h"
#include "scanner.h"
#include "scanner_test_util.h"

namespace {

// A text and what the function under test makes of it.
struct TextCase {
    const char* in;
    const char* out;
};

// Passes the string's own length rather than relying on a terminator, so the fold covers exactly
// the bytes of s.
std::string Folded(const std::string& s) {
    return FoldToAscii(s.data(), s.size());
}

// The check is optional and defaults to null; the EscapeName test passes one so it can read the
// notUtf8 and controls flags that escaping reports.
std::string Named(const std::string& s, NameCheck* check = nullptr) {
    return EscapeName(s.data(), s.size(), check);
}

// EscapeText hands back a C string that the caller owns, so it is copied into a std::string and
// released with ZFREE before returning.
std::string Escaped(const std::string& s) {
    char* e = EscapeText(s.c_str());
    std::string out = e;
    ZFREE(e);
    return out;
}

// Each case runs through Folded and must match exactly; the raw input is streamed on a mismatch so
// a failing case can be told apart from the others.
TEST(FoldToAscii, LettersBecomePlainAndTheRestGoes) {
    const TextCase cases[] = {
        {"plain text 0-9 ~", "plain text 0-9 ~"},
        {"caf\xE9", "cafe"},                       // not UTF-8: the Windows-1252 e acute
        {"caf\xC3\xA9", "cafe"},                   // UTF-8 e acute
        {"\x93quoted\x94", "\"quoted\""},
        {"\x91it\x92s", "'it's"},
        {"a\x96" "b\x97" "c", "a-b-c"},
        {"\x8B\x9B", "<>"},
        {"\xC0\xC6\xC7\xC8\xCB\xCC\xCF\xD0\xD1\xD2\xD6\xD7\xD8\xD9\xDC\xDD\xDE\xDF",
         "AACEEIIDNOOXOUUYPB"},
        {"\xE0\xE6\xE7\xE8\xEB\xEC\xEF\xF0\xF1\xF2\xF6\xF8\xF9\xFC\xFD\xFE", "aaceeiionooouuyp"},
        {"\x8E\x9A\x9E\x9F\xA6\xAA\xB2\xB3\xB5\xBF", "Zszy|a23u?"},
        {"x\x01\x1F\ty\r\nz", "xyz"},              // controls removed
        {"a\x80\x81\xFF\xF7\xA9" "b", "ab"},       // consecutive removed bytes all go
        {"\x7F", "\x7F"},                          // DEL stays
        {"\xE2\x99\xAB", ""},                   // a note sign has no letters
        // Characters, not bytes: what a new user's library holds.
        {"Beyonc\xC3\xA9", "Beyonce"},
        {"\xC3\x9Cn\xC3\xAF" "code F\xC3\xB6lder", "Unicode Folder"},
        {"\xC3\xA7" "af\xC3\xA9-\xC3\xB1o\xC3\xB1o-\xE6\x97\xA5\xE6\x9C\xAC", "cafe-nono-"},
        {"Stra\xC3\x9F" "e \xE1\xBA\x9E", "Strasse SS"},       // sharp s, capital too
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80", "Privet, mir"},
        {"\xD0\xA9\xD1\x83\xD0\xBA\xD0\xB0 \xD0\xB6\xD1\x8A", "Shchuka zh"},  // grows; hard sign goes
        {"\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1 \xCE\xB8\xCE\xB5\xCF\x8C\xCF\x82",
         "Kalimera theos"},
        {"\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x80\x98s\xE2\x80\x99 a\xE2\x80\x93" "b\xE2\x80\x94" "c", "\"q\" 's' a-b-c"},
        {"\xC5\x93uvre \xC5\x81\xC3\xB3" "d\xC5\xBA \xC4\x90\xE1\xBB\x93ng", "oeuvre Lodz Dong"},
        {"e\xCC\x81t\xC3\xA9", "ete"},              // a combining accent goes
        {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\x91", "AB1"},  // full-width forms
        {"\xEF\xBB\xBF" "x\xF0\x9F\x8E\xB5y", "xy"},      // byte-order mark, emoji
        {"\xC3\xA9\xC3", "eA"},                 // a cut sequence: its byte as Windows-1252
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(Folded(c.in), c.out) << c.in;
}

// Each case also states the two flags EscapeName should report: notUtf8 for bytes that do not form
// valid UTF-8, and controls for control bytes, which the "a\x01\tb\x7F" case shows are dropped
// from the name.
TEST(EscapeName, CharactersBeyondAsciiBecomeReferences) {
    struct NameCase {
        const char* in;
        const char* out;
        bool notUtf8, controls;
    } cases[] = {
        {"plain/Name (1).mp3", "plain/Name (1).mp3", false, false},
        {"\xC3\x9Cn\xC3\xAF" "code F\xC3\xB6lder/", "&#xDC;n&#xEF;code F&#xF6;lder/", false, false},
        {"\xE6\x97\xA5\xE6\x9C\xAC.mp3", "&#x65E5;&#x672C;.mp3", false, false},
        {"\xF0\x9F\x8E\xB5", "&#x1F3B5;", false, false},
        {"caf\xE9.mp3", "caf&#xE9;.mp3", true, false},             // Latin-1 bytes: kept, reported
        {"\xC3(\xED\xA0\x80)", "&#xC3;(&#xED;&#xA0;&#x80;)", true, false},  // surrogate: bytes
        {"a\x01\tb\x7F", "ab&#x07F;", false, true},
        {"&#x41; & &", "&#x026;#x41; & &", false, false},
    };
    for (const NameCase& c : cases) {
        // A fresh check is made for every case, so flags from one case cannot be read in the next.
        NameCheck check;
        EXPECT_EQ(Named(c.in, &check), c.out) << c.in;
        EXPECT_EQ(check.notUtf8, c.notUtf8) << c.in;
        EXPECT_EQ(check.controls, c.controls) << c.in;
        // CheckName reports the same flags without building the escaped name, and it must agree
        // with EscapeName on every case.
        const NameCheck quick = CheckName(c.in, strlen(c.in));
        EXPECT_EQ(quick.notUtf8, c.notUtf8) << c.in;
        EXPECT_EQ(quick.controls, c.controls) << c.in;
    }
}

// As these cases use it, Utf8CutPoint(text, length, limit) gives a cut at or below limit that does
// not fall inside a multi-byte character. "a" plus the two-byte e acute is 3 bytes; a limit of 2
// lands between that letter's bytes, so the cut backs up to 1. With the three-byte character,
// limit 3 also gives 1, while limit 4 equals the length and is kept.
TEST(Utf8CutPoint, NeverSplitsACharacter) {
    const std::string e = "\xC3\xA9", yen = "\xE6\x97\xA5";
    EXPECT_EQ(Utf8CutPoint("abc", 3, 2), 2u);
    EXPECT_EQ(Utf8CutPoint(("a" + e).c_str(), 3, 2), 1u);
    EXPECT_EQ(Utf8CutPoint(("a" + yen).c_str(), 4, 3), 1u);
    EXPECT_EQ(Utf8CutPoint(("a" + yen).c_str(), 4, 4), 4u);
    // Continuation bytes with no lead byte form no character, so there is nothing to keep whole
    // and the cut stays at 3.
    EXPECT_EQ(Utf8CutPoint("a\x80\x80\x80\x80", 5, 3), 3u);  // not UTF-8: cut where asked
}

// XML's special characters pass through unchanged, leaving their escaping to the printer. DEL and
// bytes outside printable ASCII become three-digit hex references. An "&#x" that is already in the
// text has its "&" turned into a reference, so it cannot be read back as a reference. A lone "&#"
// or "&x" stays as it is.
TEST(EscapeText, NonPrintableBytesAndReferenceLookalikes) {
    const TextCase cases[] = {
        {"Rock & Roll <\"'>", "Rock & Roll <\"'>"},
        {"a\x7F" "b", "a&#x07F;b"},
        {"\x01\xFF", "&#x001;&#x0FF;"},
        {"&#x41;", "&#x026;#x41;"},
        {"&#", "&#"},
        {"&x", "&x"},
        {"", ""},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(Escaped(c.in), c.out) << c.in;
}

// The fixture builds on EngineFixture, which supplies tmp and data. It makes sure the songs table
// exists and clears the seen flags, so only rows this test stores get written out.
class MusicDbTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        ASSERT_EQ(EnsureSongsTable(), 0);
        ASSERT_EQ(ResetSeenFlags(), 0);
        // out is the database path that every MusicDbTest writes and reads back.
        out = tmp / "out.lmd";
    }
    // Stores one song through StoreSong. Path is fixed to "/music/" and Artist is derived from the
    // id. snprintf cuts any text that is longer than its field.
    void Store(uint32_t id, const std::string& fn, const std::string& title, int len = 100,
               int64_t mtime = 1600000000) {
        SongRecord rec;
        // Zeroing the record first leaves Album, Genre and any unset field as empty strings rather
        // than stack garbage.
        memset(&rec, 0, sizeof(rec));
        rec.mTime = mtime;
        rec.SongLen = len;
        snprintf(rec.Path, sizeof(rec.Path), "/music/");
        snprintf(rec.FN, sizeof(rec.FN), "%s", fn.c_str());
        snprintf(rec.Title, sizeof(rec.Title), "%s", title.c_str());
        snprintf(rec.Artist, sizeof(rec.Artist), "Artist %u", id);
        ASSERT_EQ(StoreSong(id, &rec), 0);
    }
    // The document built whole with TinyXML, the way a straightforward
    // writer would, printed by TinyXML, with CR LF line ends.
    std::string ReferenceDocument(int32_t count, int32_t total) {
        // NumSongs and TotalLength come from the caller, not from counting rows. The first test
        // passes 7 while printing only four songs, and expects the writer to do the same.
        TiXmlDocument doc;
        doc.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", "yes"));
        auto* root = new TiXmlElement("LMD");
        root->SetAttribute("Version", "1");
        root->SetAttribute("URL", kMusicDbFormatUrl);
        doc.LinkEndChild(root);
        auto* info = new TiXmlElement("Info");
        info->SetAttribute("NumSongs", count);
        info->SetAttribute("TotalLength", total);
        root->LinkEndChild(info);
        auto* songs = new TiXmlElement("Songs");
        // The callback runs once for each seen row, with the column count, values and names. ctx
        // is the Songs element that each new Song is linked into.
        ForEachSeenSong(
            [](void* ctx, int n, char** values, char** names) {
                SongRecord rec;
                memset(&rec, 0, sizeof(rec));
                uint32_t id = 0;
                DecodeSongRow(n, values, names, &rec, &id);
                // A row with ID 0 is left out, which the first test checks with its "never
                // printed" song.
                if (id == 0)
                    return 0;
                auto* song = new TiXmlElement("Song");
                // ID and mTime go in as text, because TinyXML's numeric SetAttribute takes an int,
                // and an ID such as 4000000000 or a 64-bit time would not fit.
                song->SetAttribute("ID", std::to_string(id).c_str());
                song->SetAttribute("SongLen", rec.SongLen);
                song->SetAttribute("mTime", std::to_string(rec.mTime).c_str());
                // The attribute order here must match the writer's exactly, because the documents
                // are compared byte for byte.
                for (auto [name, text] : {std::pair<const char*, char*>{"Path", rec.Path}, {"FN", rec.FN},
                                          {"Artist", rec.Artist}, {"Title", rec.Title}, {"Album", rec.Album},
                                          {"Genre", rec.Genre}}) {
                    // The pointer test picks out the Path and FN fields. File names keep their
                    // characters as references from EscapeName, while tag texts are folded to
                    // ASCII.
                    if (text == rec.Path || text == rec.FN) {
                        song->SetAttribute(name, EscapeName(text, strlen(text)).c_str());
                        continue;
                    }
                    // Folding comes before escaping, so a reference that only appears once curly
                    // quotes or dashes are folded still gets neutralised, as one hostile case
                    // expects.
                    char* e = EscapeText(FoldToAscii(text).c_str());
                    song->SetAttribute(name, e);
                    ZFREE(e);
                }
                // ctx is the Songs element passed as the last argument below.
                static_cast<TiXmlElement*>(ctx)->LinkEndChild(song);
                return 0;
            },
            songs);
        root->LinkEndChild(songs);
        // TinyXML's Print writes to a FILE*, so the reference is printed to a file in tmp and then
        // read back as text.
        std::string ref = tmp / "reference.xml";
        FILE* fp = fopen(ref.c_str(), "wb");
        doc.Print(fp);
        fclose(fp);
        std::string text, crlf;
        ReadFile(ref, &text);
        // This TinyXML escapes the "&" of a character reference again; the
        // file keeps the references EscapeText made.
        for (size_t at; (at = text.find("&amp;#x")) != std::string::npos;)
            text.replace(at, 7, "&#x");
        // A CR is put in front of each LF, giving the CR LF line ends that the plain form is
        // expected to have.
        for (char c : text) {
            if (c == '\n')
                crlf += '\r';
            crlf += c;
        }
        return crlf;
    }
    // Set in SetUp to tmp/out.lmd.
    std::string out;
};

// Five rows are stored and four are printed, because ID 0 is skipped.
TEST_F(MusicDbTest, PlainFormIsTinyXmlsPrintWithCrLf) {
    Store(1, "one.mp3", "Rock & Roll");
    Store(2, "two.mp3", "Say \x93Hi\x94");        // becomes a double quote
    Store(3, "three.mp3", "<tag> & \"both\" 'kinds'");
    // This ID is above the signed 32-bit range and the length is negative; both must come out as
    // given, and the DEL byte must become a reference.
    Store(4000000000u, "big-id.mp3", "caf\xC3\xA9 \x7F", -5, 4102444800LL);
    Store(0, "zero-id.mp3", "never printed");
    // WriteMusicDatabaseTo returns null on success, or a message otherwise. Its arguments are the
    // path, whether to compress, and the NumSongs and TotalLength values.
    ASSERT_EQ(WriteMusicDatabaseTo(out.c_str(), false, 7, 1234), nullptr);
    std::string text;
    ASSERT_TRUE(ReadFile(out, &text));
    EXPECT_EQ(text, ReferenceDocument(7, 1234));

    std::vector<XmlElement> elements;
    std::string err;
    // The output is parsed back with the test's own parser to check the attribute values after
    // unescaping.
    ASSERT_TRUE(ParseXml(text, &elements, &err)) << err;
    auto songs = SongsByName(elements);
    ASSERT_EQ(songs.size(), 4u);
    EXPECT_EQ(songs["one.mp3"].attrs["Title"], "Rock & Roll");
    EXPECT_EQ(songs["two.mp3"].attrs["Title"], "Say \"Hi\"");
    EXPECT_EQ(songs["three.mp3"].attrs["Title"], "<tag> & \"both\" 'kinds'");
    EXPECT_EQ(songs["big-id.mp3"].attrs["Title"], "cafe \x7F");
    EXPECT_EQ(songs["big-id.mp3"].attrs["ID"], "4000000000");
    EXPECT_EQ(songs["big-id.mp3"].attrs["SongLen"], "-5");
    EXPECT_EQ(songs["big-id.mp3"].attrs["mTime"], "4102444800");
    // A value with a double quote is printed between single quotes.
    EXPECT_NE(text.find("Title='Say &quot;Hi&quot;'"), std::string::npos);
    EXPECT_NE(text.find("Title=\"cafe &#x07F;\""), std::string::npos);
    // elements[1] is the element that carries NumSongs and TotalLength, and the values must equal
    // the numbers passed in, not the four rows printed.
    EXPECT_EQ(elements[1].attrs["NumSongs"], "7");
    EXPECT_EQ(elements[1].attrs["TotalLength"], "1234");
    // The first LF must come straight after a CR. Since find returns npos when there is no match,
    // a file without CR LF fails this check unless it has no LF at all.
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
    // The writer's old fixed temporary name must not be left beside the output.
    EXPECT_FALSE(FileExists(out + ".scanner.tmp"));
}

// The row is stored, then its seen flag is cleared, so Songs is printed empty while Info still
// carries the 1 and 3 passed in.
TEST_F(MusicDbTest, NoSeenRowsGivesAnEmptySongsElement) {
    Store(5, "a.mp3", "A");
    ASSERT_EQ(ResetSeenFlags(), 0);
    ASSERT_EQ(WriteMusicDatabaseTo(out.c_str(), false, 1, 3), nullptr);
    std::string text;
    ASSERT_TRUE(ReadFile(out, &text));
    EXPECT_EQ(text, ReferenceDocument(1, 3));
    // TinyXML prints an empty element as "<Songs />" with four spaces of indent, and the writer
    // must match that.
    EXPECT_NE(text.find("\r\n    <Songs />\r\n</LMD>\r\n"), std::string::npos);
}

// Every field of every row holds the same hostile text, and both the plain and the compressed form
// must still parse.
TEST_F(MusicDbTest, EveryByteInEveryTextStillGivesWellFormedXml) {
    std::string all;
    // Byte 0 is left out because snprintf would stop there.
    for (int c = 1; c < 256; ++c)
        all += (char)c;
    const std::string hostile[] = {
        all,
        "&#x1;",
        "&#x;",
        "&#xZZ",
        "&#xD800;",
        "]]> <!-- --> <?pi?> <![CDATA[ x",
        "&amp; &lt; &#65; &",
        std::string(255, '&'),
        "",
        "ends in &#",
        "ends in &#x",
        "\x96&\x93#x\x94 \x91&\x92 &\x01#\x02x",  // references that appear only once folded
        std::string(254, 'a') + "\xC3\xA9",         // a UTF-8 letter cut by the field
        "\xEF\xBB\xBF" "BOM \xE2\x80\x9C \xF0\x9F\x8E\xB5 \x7F\x7F",
    };
    const int hostileCount = (int)(sizeof(hostile) / sizeof(hostile[0]));
    // IDs start at 10, so the second hostile text, "&#x1;", is stored under ID 11, which the check
    // at the end looks up.
    uint32_t id = 10;
    for (const std::string& h : hostile) {
        SongRecord rec;
        memset(&rec, 0, sizeof(rec));
        rec.mTime = 1;
        // snprintf writes at most 255 bytes plus the terminator. The 254 a's followed by a
        // two-byte letter therefore keep only the letter's first byte, and the 255 ampersands just
        // fit.
        for (char* f : {rec.Path, rec.FN, rec.Artist, rec.Album, rec.Title, rec.Genre})
            snprintf(f, 256, "%s", h.c_str());
        ASSERT_EQ(StoreSong(id++, &rec), 0);
    }
    // Rows another program could have left: texts longer than their fields,
    // a NUL inside a text, numbers where texts belong, texts where numbers
    // belong.
    ASSERT_EQ(RunQuery(("INSERT INTO Songs (ID, Seen, mTime, SongLen, Path, FN, Artist, Album, Title, Genre) "
                        "VALUES (900, 1, -4, 2147483647, '" + std::string(300, 'p') + "', '" +
                        std::string(300, '\'') + "', CAST(X'41264200433C' AS TEXT), 12345, 1.5, '')")
                           .c_str()),
              0);
    // Here the numeric columns hold text, '77' and '-3', which the reader must still turn into the
    // numbers the reference prints.
    ASSERT_EQ(RunQuery("INSERT INTO Songs (ID, Seen, mTime, SongLen, Path, FN, Artist, Album, Title, Genre) "
                       "VALUES (901, 1, '77', '-3', 'P', 'F', 'A', 'B', 'T', 'G')"),
              0);
    // Two rows come from the raw inserts. Every row is seen, so all of them must print, including
    // IDs 900 and 901.
    const int rows = hostileCount + 2;
    for (bool compress : {false, true}) {
        ASSERT_EQ(WriteMusicDatabaseTo(out.c_str(), compress, rows, 8), nullptr);
        std::string text;
        ASSERT_TRUE(ReadFile(out, &text));
        std::string reference = ReferenceDocument(rows, 8);
        // The compressed output must be exactly the zlib stream of the reference with LF line
        // ends, made in one call at level 9, placed after a 16-byte header.
        if (compress) {
            // The same bytes as the whole reference text (LF line ends)
            // compressed in one go.
            std::string lf;
            for (char c : reference)
                if (c != '\r')
                    lf += c;
            // compressBound gives a buffer that compress2 is guaranteed not to overflow.
            // packedSize carries the capacity in and the length out.
            std::vector<unsigned char> packed(compressBound(lf.size()));
            uLongf packedSize = packed.size();
            ASSERT_EQ(compress2(packed.data(), &packedSize, (const Bytef*)lf.data(), lf.size(), 9), Z_OK);
            ASSERT_GT(text.size(), 16u);
            EXPECT_EQ(text.substr(0, 4), "LMDZ");
            EXPECT_TRUE(text.compare(16, std::string::npos, (const char*)packed.data(), packedSize) == 0)
                << "the compressed stream differs from the reference's";
            // The 1 MiB buffer must hold the inflated text; zlib's uncompress fails rather than
            // truncating if it does not fit.
            std::vector<unsigned char> inflated(1 << 20);
            uLongf size = inflated.size();
            ASSERT_EQ(uncompress(inflated.data(), &size, (const Bytef*)text.data() + 16, text.size() - 16), Z_OK);
            text.assign((const char*)inflated.data(), size);
            EXPECT_EQ(text, lf);
        } else {
            EXPECT_EQ(text, reference);
        }
        std::vector<XmlElement> elements;
        std::string err;
        ASSERT_TRUE(ParseXml(text, &elements, &err)) << err;
        // Counting Song elements checks that no row was dropped or split, whatever its texts hold.
        EXPECT_EQ(std::count_if(elements.begin(), elements.end(), [](const XmlElement& e) { return e.name == "Song"; }),
                  rows);
        // ID 11 holds "&#x1;". After parsing, it must read as those five characters, which is only
        // possible because the writer escaped the "&".
        for (const auto& e : elements)
            if (e.name == "Song" && e.attrs.at("ID") == "11") {
                // The literal text survives as text, not as a reference.
                EXPECT_EQ(e.attrs.at("Title"), "&#x1;");
            }
    }
}

// The same 50 songs are written in both forms, so the compressed stream can be checked against the
// plain text.
TEST_F(MusicDbTest, CompressedFormHeaderAndStream) {
    for (uint32_t i = 1; i <= 50; ++i)
        Store(i, "song" + std::to_string(i) + ".mp3", "Title " + std::to_string(i));
    std::string plainPath = tmp / "plain.lmd";
    // The plain copy goes to its own file, so it is not overwritten by the compressed write to out
    // below.
    ASSERT_EQ(WriteMusicDatabaseTo(plainPath.c_str(), false, 50, 5000), nullptr);
    // The extension is the user's business: ".lmd" holds the compressed form
    // when asked for.
    ASSERT_EQ(WriteMusicDatabaseTo(out.c_str(), true, 50, 5000), nullptr);

    std::string plain, packed;
    ASSERT_TRUE(ReadFile(plainPath, &plain));
    ASSERT_TRUE(ReadFile(out, &packed));
    ASSERT_GT(packed.size(), 16u);
    // le32 reads a little-endian 32-bit field at the given offset. Per the checks below, the
    // header has the magic at offset 0, the stream length at 4, the inflated length at 8 and a
    // zero at 12.
    auto le32 = [&](size_t at) {
        const unsigned char* p = (const unsigned char*)packed.data() + at;
        return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    };
    EXPECT_EQ(packed.substr(0, 4), "LMDZ");
    // The stream length equals the file size minus the 16-byte header, so nothing follows the
    // stream.
    EXPECT_EQ(le32(4), packed.size() - 16);
    EXPECT_EQ(le32(12), 0u);
    // Level 9 zlib header.
    EXPECT_EQ((unsigned char)packed[16], 0x78);
    EXPECT_EQ((unsigned char)packed[17], 0xDA);

    // The compressed form holds the text with LF line ends, so the CRs are removed from the plain
    // file before comparing.
    std::string expected;
    for (char c : plain)
        if (c != '\r')
            expected += c;
    EXPECT_EQ(le32(8), expected.size());
    // The 100 spare bytes let an over-long inflation show up as a length mismatch rather than a
    // buffer error.
    std::vector<unsigned char> inflated(expected.size() + 100);
    uLongf size = inflated.size();
    ASSERT_EQ(uncompress(inflated.data(), &size, (const Bytef*)packed.data() + 16, le32(4)), Z_OK);
    EXPECT_EQ(std::string((const char*)inflated.data(), size), expected);
    EXPECT_FALSE(FileExists(out + ".scanner.tmp"));
}

// Runs fn with the process' file size limit at limit bytes, so writes past it
// fail the way they do on a full disk.
template <typename Fn>
void WithFileSizeLimit(rlim_t limit, Fn fn) {
    // The old limit is kept so it can be restored after fn runs.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = limit;
    // Once the limit is passed, SIGXFSZ would end the test process. Ignoring it makes the write
    // itself fail, which is the failure the writer must handle.
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    fn();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
}

// With 200 songs and 200-byte titles, the output is far past the 1024-byte limit, so the write
// fails part-way through.
TEST_F(MusicDbTest, FailuresKeepThePreviousDatabaseAndLeaveNoTempFile) {
    for (uint32_t i = 1; i <= 200; ++i)
        Store(i, "song" + std::to_string(i) + ".mp3", std::string(200, 'a' + i % 26));
    const std::string previous = "previous database, must survive";

    struct Case {
        const char* what;
        bool compress;
        const char* expected;
    } cases[] = {
        {"plain, write fails", false, "Error saving file! Make sure it is not in use..."},
        {"compressed, write fails", true, "Error writing output file!"},
    };
    // Each form reports its own message. Either way the previous contents must be intact and no
    // temporary file may remain in tmp.
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteFile(out, previous));
        const char* result = nullptr;
        WithFileSizeLimit(1024, [&] { result = WriteMusicDatabaseTo(out.c_str(), c.compress, 200, 1); });
        ASSERT_NE(result, nullptr) << c.what;
        EXPECT_STREQ(result, c.expected) << c.what;
        std::string now;
        ASSERT_TRUE(ReadFile(out, &now));
        EXPECT_EQ(now, previous) << c.what;
        EXPECT_EQ(TempFilesIn(tmp.path()), std::vector<std::string>()) << c.what;
    }

    // The output cannot be created at all.
    std::string nowhere = tmp / "no-such-folder/out.lmd";
    // With no folder to create the file in, the plain and compressed paths report different
    // messages, and an empty path counts as unopenable.
    EXPECT_STREQ(WriteMusicDatabaseTo(nowhere.c_str(), false, 1, 1), "Error saving file! Make sure it is not in use...");
    EXPECT_STREQ(WriteMusicDatabaseTo(nowhere.c_str(), true, 1, 1), "Error opening output file!");
    EXPECT_STREQ(WriteMusicDatabaseTo("", true, 1, 1), "Error opening output file!");

    // The output name is taken by a folder: the finished file cannot replace it.
    std::string folder = tmp / "taken";
    // The folder holds a file, so it cannot be replaced by a rename, and the file inside must
    // survive the attempt.
    ASSERT_TRUE(MakeDir(folder));
    ASSERT_TRUE(WriteFile(folder + "/keep", "x"));
    EXPECT_STREQ(WriteMusicDatabaseTo(folder.c_str(), false, 1, 1), "Error saving file! Make sure it is not in use...");
    EXPECT_STREQ(WriteMusicDatabaseTo(folder.c_str(), true, 1, 1), "Error replacing output file!");
    EXPECT_TRUE(FileExists(folder + "/keep"));
    EXPECT_EQ(TempFilesIn(tmp.path()), std::vector<std::string>());
}

// A database of several megabytes is handed to the disk in pieces while it
// is printed; a write refused at any point around those pieces still fails
// the whole write and keeps the previous file.
TEST_F(MusicDbTest, AWriteRefusedAroundTheEarlyDiskWritesStillFails) {
    // One transaction around the 6000 stores commits them all at once.
    ASSERT_EQ(RunQuery("BEGIN"), 0);
    for (uint32_t i = 1; i <= 6000; ++i)
        Store(i, "song" + std::to_string(i) + ".mp3", std::string(250, 'a' + i % 26));
    ASSERT_EQ(RunQuery("COMMIT"), 0);
    std::string full;
    ASSERT_EQ(WriteMusicDatabaseTo(out.c_str(), false, 6000, 1), nullptr);
    ASSERT_TRUE(ReadFile(out, &full));
    // 2 << 20 is 2 MiB, so the output is large enough to be written in several pieces.
    ASSERT_GT(full.size(), (size_t)(2 << 20));
    const std::string previous = "previous database, must survive";
    const rlim_t mb = 1 << 20;
    // The limits sit on and around the 1 MiB and 2 MiB marks, plus one byte short of the full
    // size, where only the last byte is refused.
    for (rlim_t limit : {mb - 1, mb, mb + 1, mb + 4095, mb + 65536, 2 * mb + 7, (rlim_t)full.size() - 1}) {
        ASSERT_TRUE(WriteFile(out, previous));
        const char* result = nullptr;
        WithFileSizeLimit(limit, [&] { result = WriteMusicDatabaseTo(out.c_str(), false, 6000, 1); });
        EXPECT_STREQ(result, "Error saving file! Make sure it is not in use...") << limit;
        std::string now;
        ASSERT_TRUE(ReadFile(out, &now));
        EXPECT_EQ(now, previous) << limit;
        EXPECT_EQ(TempFilesIn(tmp.path()), std::vector<std::string>()) << limit;
    }
    // With room for all of it, the same bytes as without the limit.
    const char* result = nullptr;
    // A limit equal to the file size allows every byte, so this write must succeed.
    WithFileSizeLimit((rlim_t)full.size(), [&] { result = WriteMusicDatabaseTo(out.c_str(), false, 6000, 1); });
    EXPECT_EQ(result, nullptr);
    std::string again;
    ASSERT_TRUE(ReadFile(out, &again));
    // EXPECT_TRUE is used rather than EXPECT_EQ, so a mismatch does not print megabytes of text.
    EXPECT_TRUE(again == full);
}

TEST_F(MusicDbTest, AnOutputThatIsALinkUpdatesTheFileItNames) {
    // The bot may read the database where a link points; replacing the link
    // by a new file would leave the bot yesterday's songs.
    Store(1, "one.mp3", "One");
    ASSERT_TRUE(MakeDir(tmp / "bot"));
    const std::string target = tmp / "bot/music.lmd";
    const std::string link = tmp / "link.lmd";
    // The link is created before the target exists. The loop's WriteFile then gives the target its
    // "yesterday" contents.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    for (bool compress : {false, true}) {
        ASSERT_TRUE(WriteFile(target, "yesterday"));
        ASSERT_EQ(WriteMusicDatabaseTo(link.c_str(), compress, 1, 100), nullptr) << compress;
        struct stat st;
        // lstat looks at the link itself, which must still be a link and not a regular file put in
        // its place.
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << compress;
        std::string text;
        ASSERT_TRUE(ReadFile(target, &text));
        // Only the first 4 or 5 bytes are checked, enough to tell the compressed magic from the
        // XML declaration.
        EXPECT_EQ(text.substr(0, compress ? 4 : 5), compress ? "LMDZ" : "<?xml") << compress;
        // No temporary file may be left in either the link's folder or the target's folder.
        EXPECT_EQ(TempFilesIn(tmp / "bot"), std::vector<std::string>());
        EXPECT_EQ(TempFilesIn(tmp.path()), std::vector<std::string>());
    }
}

TEST_F(MusicDbTest, AWriterLeavesOtherWritersTemporaryFilesAlone) {
    // Another scan writing the same database is half-way through its own
    // temporary file, under the name this writer once used for every write.
    Store(1, "one.mp3", "One");
    const std::string theirs = out + ".scanner.tmp";
    // The NUL bytes make the partial file unlike anything the writer produces, so any overwrite
    // would show.
    const std::string partial = std::string(64, '\0') + "half of another writer's database";
    for (bool compress : {false, true}) {
        ASSERT_TRUE(WriteFile(theirs, partial));
        ASSERT_EQ(WriteMusicDatabaseTo(out.c_str(), compress, 1, 100), nullptr) << compress;
        std::string text;
        ASSERT_TRUE(ReadFile(theirs, &text));
        EXPECT_EQ(text, partial) << compress;
        ASSERT_TRUE(ReadFile(out, &text));
        EXPECT_EQ(text.substr(0, compress ? 4 : 5), compress ? "LMDZ" : "<?xml") << compress;
        // Only the other writer's file may remain, unchanged, in tmp.
        EXPECT_EQ(TempFilesIn(tmp.path()), std::vector<std::string>{"out.lmd.scanner.tmp"}) << compress;
    }
}

// A rename would give the output a new inode. Both names must keep sharing one inode with the new
// contents.
TEST_F(MusicDbTest, AnOutputWithASecondHardLinkIsRewrittenInPlace) {
    // The bot reads the database under a second name: a rename would leave
    // that name on yesterday's file.
    Store(1, "one.mp3", "One");
    ASSERT_TRUE(MakeDir(tmp / "bot"));
    const std::string botName = tmp / "bot/music.lmd";
    for (bool compress : {false, true}) {
        // The second name from the last round is removed first, because link fails if the new name
        // already exists.
        remove(botName.c_str());
        ASSERT_TRUE(WriteFile(out, "yesterday"));
        ASSERT_EQ(link(out.c_str(), botName.c_str()), 0);
        struct stat before, after;
        ASSERT_EQ(stat(out.c_str(), &before), 0);
        ASSERT_EQ(WriteMusicDatabaseTo(out.c_str(), compress, 1, 100), nullptr) << compress;
        ASSERT_EQ(stat(out.c_str(), &after), 0);
        // The same inode and a link count of 2 show the file was rewritten in place rather than
        // replaced.
        EXPECT_EQ(after.st_ino, before.st_ino) << compress;
        EXPECT_EQ(after.st_nlink, 2u) << compress;
        std::string mine, bots;
        ASSERT_TRUE(ReadFile(out, &mine));
        ASSERT_TRUE(ReadFile(botName, &bots));
        EXPECT_EQ(bots, mine) << compress;
        EXPECT_EQ(bots.substr(0, compress ? 4 : 5), compress ? "LMDZ" : "<?xml") << compress;
        EXPECT_EQ(TempFilesIn(tmp.path()), std::vector<std::string>()) << compress;
        // No temporary file may be left in the data folder either.
        EXPECT_EQ(TempFilesIn(data), std::vector<std::string>()) << compress;
    }
    // Once the second name is gone, a plain write must still produce a database that ReadMusicDb
    // reads as one song.
    std::map<std::string, XmlElement> songs;
    remove(botName.c_str());
    ASSERT_EQ(WriteMusicDatabaseTo(out.c_str(), false, 1, 100), nullptr);
    ASSERT_TRUE(ReadMusicDb(out, &songs));
    EXPECT_EQ(songs.size(), 1u);
}

// Real files are scanned with each variant. The expected Title shows how each variant treats
// apostrophes, line ends, non-ASCII letters and texts over 255 bytes.
TEST_F(MusicDbTest, RealTagsReachTheDatabaseAsTheBotReadsThem) {
    struct Case {
        const char* file;
        std::string title;
        std::string songsweep2;  // Title attribute as a strict parser reads it
        std::string songsweep;
    } cases[] = {
        {"amp.flac", "Rock & Roll <live>", "Rock & Roll <live>", "Rock & Roll <live>"},
        {"apos.flac", "Don't Stop", "Don`t Stop", "Don`t Stop"},
        {"quote.flac", "Say \"Hi\"", "Say \"Hi\"", "Say \"Hi\""},
        {"utf8.flac", "Caf\xC3\xA9 \xE2\x99\xAB", "Cafe", "Cafe"},
        {"lf.flac", "Line one\nLine two", "Line one Line two", "Line oneLine two"},
        {"crlf.flac", "Dos\r\nline", "Dos line", "Dosline"},
        {"long.flac", std::string(300, 'x'), std::string(255, 'x'), std::string(255, 'x')},
        {"ref.flac", "&#x41; &#x0;", "&#x41; &#x0;", "&#x41; &#x0;"},
    };
    // The folder name holds an apostrophe, which is expected to appear as a backquote in the Path
    // attribute.
    std::string music = tmp / "it's music";
    ASSERT_TRUE(MakeDir(music));
    for (const Case& c : cases) {
        AudioTags tags;
        tags.title = c.title;
        tags.artist = "AC/DC & \"Friends\"";
        std::string err;
        ASSERT_TRUE(MakeAudioFixture(music + "/" + c.file, AudioFormat::Flac, tags, 1, &err)) << err;
    }
    SetFolders(music);
    // WipeCache before each scan makes the second variant re-read every file instead of reusing
    // the first scan's rows.
    for (ScanVariant variant : {SCAN_VARIANT_SONGSWEEP2, SCAN_VARIANT_SONGSWEEP}) {
        SetScanVariant(variant);
        WipeCache();
        Scan();
        // An empty status text means the scan and the write both succeeded.
        ASSERT_STREQ(g_ScanJob.statusText, "");
        std::map<std::string, XmlElement> songs;
        std::string err;
        ASSERT_TRUE(ReadMusicDb(g_ScanSettings.OutFile, &songs, nullptr, &err)) << err;
        ASSERT_EQ(songs.size(), sizeof(cases) / sizeof(cases[0]));
        for (const Case& c : cases) {
            const auto& attrs = songs[c.file].attrs;
            // In the cases here, the variants differ only in line ends: SONGSWEEP2 turns each line
            // break into one space, while SONGSWEEP drops it.
            EXPECT_EQ(attrs.at("Title"), variant == SCAN_VARIANT_SONGSWEEP2 ? c.songsweep2 : c.songsweep)
                << c.file << " variant " << variant;
            EXPECT_EQ(attrs.at("Artist"), "AC/DC & \"Friends\"") << c.file;
            EXPECT_EQ(attrs.at("Path"), tmp.path() + "/it`s music/") << c.file;
            // The fixtures are made with the 1 passed to MakeAudioFixture, and the scanned length
            // is expected to be 1.
            EXPECT_EQ(attrs.at("SongLen"), "1") << c.file;
        }
    }
}

TEST_F(MusicDbTest, JobReportsTheWriteFailureAsItsLastLine) {
    std::string music = tmp / "music";
    ASSERT_TRUE(MakeDir(music));
    std::string err;
    ASSERT_TRUE(MakeAudioFixture(music + "/a.ogg", AudioFormat::Ogg, AudioTags(), 1, &err)) << err;
    SetFolders(music);
    {
        // The lock is held only inside this block while the settings change, and it is released
        // before Scan runs.
        ScanSettingsLock lock;
        // The folder does not exist, so the compressed write fails when it tries to open its
        // output.
        snprintf(g_ScanSettings.OutFile, SCAN_MAX_PATH, "%s", (tmp / "missing/x.lmz").c_str());
        g_ScanSettings.Compress = true;
    }
    // The last returned line must carry the writer's message followed by the path and the system's
    // reason.
    auto lines = Scan();
    EXPECT_STREQ(g_ScanJob.statusText, "Error opening output file!");
    ASSERT_FALSE(lines.empty());
    // The program's own text, then which file and why.
    EXPECT_EQ(ResultLine(lines), "Error opening output file! (" + (tmp / "missing/x.lmz") + ": No such file or directory)");
}

}  // namespace
