// Folder walk and tag reading: music file names, song IDs, TagLib on real
// encoded files, the breadth-first order, the all-zero mp3 rule, and entries
// whose paths do not fit.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_fixture.h"
#include "musicdb.h"
#include "scancache.h"
#include "scanner.h"
#include "scanner_test_util.h"
#include "scanwalk.h"

namespace {

// Writes one encoded fixture. The ASSERT_TRUE inside this void helper returns from the helper
// only, so the calling test records the failure, with the encoder's error text, and then goes on.
void Make(const std::string& path, AudioFormat f = AudioFormat::Flac, const AudioTags& tags = AudioTags(),
          int seconds = 1) {
    std::string err;
    ASSERT_TRUE(MakeAudioFixture(path, f, tags, seconds, &err)) << err;
}

// Keeps only the lines that begin with "ScanDir: " (rfind at position 0 is a prefix test) and
// strips those 9 characters. What is left is the folder paths in the order the walk entered them.
std::vector<std::string> ScanDirLines(const std::vector<std::string>& lines) {
    std::vector<std::string> dirs;
    for (const auto& l : lines)
        if (l.rfind("ScanDir: ", 0) == 0)
            dirs.push_back(l.substr(9));
    return dirs;
}

// The extension match ignores case and takes the last dot. A trailing dot, an added suffix or an
// unknown extension is not music. A bare ".mp3" or a hidden name still counts as music.
TEST(IsMusicFile, NamesAndExtensions) {
    struct Case {
        const char* name;
        bool music;
        const char* ext;
    } cases[] = {
        {"Song.MP3", true, ".MP3"},       {"a.FlAc", true, ".FlAc"},   {"x.ogg", true, ".ogg"},
        {"y.mpc", true, ".mpc"},          {"z.cm3", true, ".cm3"},     {"w.speex", true, ".speex"},
        {"two.dots.mp3", true, ".mp3"},   {".mp3", true, ".mp3"},      {".hidden.ogg", true, ".ogg"},
        {"song.mp3.bak", false, nullptr}, {"mp3", false, nullptr},     {"noext", false, nullptr},
        {"a.mp3.", false, nullptr},       {"a.wav", false, nullptr},   {"a.mp", false, nullptr},
        {"a.mp33", false, nullptr},       {"", false, nullptr},
    };
    for (const Case& c : cases) {
        const char* ext = nullptr;
        EXPECT_EQ(IsMusicFile(c.name, &ext), c.music) << c.name;
        if (c.music) {
            ASSERT_NE(ext, nullptr) << c.name;
            EXPECT_STREQ(ext, c.ext) << c.name;
            // Pointer equality: the reported extension points into the caller's name at its last
            // dot.
            EXPECT_EQ(ext, strrchr(c.name, '.')) << c.name;
        }
    }
}

// The expected ID is recomputed here with zlib, seeded by crc32(0, Z_NULL, 0), over the path with
// only A-Z lowered. The empty path and bytes that are not valid UTF-8 are included.
TEST(SongIdForPath, IsCrc32OfThePathWithAsciiLettersLowered) {
    // Longer than the pieces the ID is computed in, with capitals across
    // their edges.
    std::string longPath;
    // Alternates an 11-byte and a 4-byte segment until the path reaches at least 700 bytes. The
    // second entry starts 444 bytes in, so the pieces' edges fall on other letters.
    for (int i = 0; longPath.size() < 700; ++i)
        longPath += i % 2 ? "/Folder ABC" : "/xyZ";
    const char* paths[] = {
        "/music/a.mp3", "/Music/Rock/Song Title.FLAC", "", "/m/\xC3\x89t\xC3\xA9.ogg", "/x/\xFF\x80\x01.mp3",
        longPath.c_str(), longPath.c_str() + 444,
    };
    for (const char* p : paths) {
        std::string lowered(p);
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z')
                c = (char)(c - 'A' + 'a');
        uLong expected = crc32(0L, Z_NULL, 0);
        expected = crc32(expected, (const Bytef*)lowered.data(), (uInt)lowered.size());
        EXPECT_EQ(SongIdForPath(p), (uint32_t)expected) << p;
    }
    EXPECT_EQ(SongIdForPath("/MUSIC/A.MP3"), SongIdForPath("/music/a.mp3"));
    // Only A-Z are folded: an upper-case letter outside ASCII keeps its ID.
    EXPECT_NE(SongIdForPath("/m/\xC3\x89"), SongIdForPath("/m/\xC3\xA9"));
    EXPECT_NE(SongIdForPath("/m/a.mp3"), SongIdForPath("/m/b.mp3"));
}

class TagTest : public ::testing::Test {
protected:
    TempDir tmp;
};

TEST_F(TagTest, ReadsTagsAndLengthFromEachEncoder) {
    AudioTags tags;
    tags.title = "The Title";
    tags.artist = "An Artist";
    tags.album = "An Album";
    tags.genre = "Rock";
    for (AudioFormat f : {AudioFormat::Mp3, AudioFormat::Flac, AudioFormat::Ogg}) {
        std::string path = tmp / (std::string("song") + AudioFormatExtension(f));
        Make(path, f, tags, 2);
        SongRecord rec;
        // Zeroing first makes any text the reader does not set compare as an empty string.
        memset(&rec, 0, sizeof(rec));
        ReadSongTags(path.c_str(), &rec);
        EXPECT_EQ(rec.SongLen, 2) << path;
        EXPECT_STREQ(rec.Title, "The Title") << path;
        EXPECT_STREQ(rec.Artist, "An Artist") << path;
        EXPECT_STREQ(rec.Album, "An Album") << path;
        EXPECT_STREQ(rec.Genre, "Rock") << path;
    }
}

// Whitespace, including tabs and line breaks, is trimmed only at the ends. Inner quotes, '&' and
// the album's newline survive reading. The 304-byte artist is cut to its first 255 bytes, so
// "TAIL" is lost.
TEST_F(TagTest, TextsAreUtf8TrimmedAndCut) {
    AudioTags tags;
    tags.title = " \t\r\nCaf\xC3\xA9 \"Quoted\" & more\r\n ";
    tags.artist = std::string(300, 'x') + "TAIL";
    tags.album = "Line one\nLine two";
    tags.genre = "\xE2\x99\xAB";
    std::string path = tmp / "tags.flac";
    Make(path, AudioFormat::Flac, tags);
    SongRecord rec;
    memset(&rec, 0, sizeof(rec));
    ReadSongTags(path.c_str(), &rec);
    EXPECT_STREQ(rec.Title, "Caf\xC3\xA9 \"Quoted\" & more");
    EXPECT_EQ(std::string(rec.Artist), std::string(255, 'x'));
    EXPECT_STREQ(rec.Album, "Line one\nLine two");
    EXPECT_STREQ(rec.Genre, "\xE2\x99\xAB");
}

// A file with no valid stream gives length 0 and empty texts. The second call, on a path that does
// not exist, reuses the record and checks only that the length stays 0.
TEST_F(TagTest, UnreadableFileGivesZeroLengthAndNoTexts) {
    std::string path = tmp / "broken.ogg";
    ASSERT_TRUE(WriteFile(path, "this is not an ogg stream at all"));
    SongRecord rec;
    memset(&rec, 0, sizeof(rec));
    ReadSongTags(path.c_str(), &rec);
    EXPECT_EQ(rec.SongLen, 0);
    EXPECT_STREQ(rec.Title, "");
    EXPECT_STREQ(rec.Artist, "");
    ReadSongTags((tmp / "missing.mp3").c_str(), &rec);
    EXPECT_EQ(rec.SongLen, 0);
}

// SONGSWEEP2 turns each apostrophe into a backtick in every field. It turns "\r\n" or "\n" into
// one space and drops a lone "\r" ("x\ry" becomes "xy"). SONGSWEEP changes only the apostrophes.
TEST(PrepareSongTexts, ApostrophesEverywhereLineBreaksByVariant) {
    SongRecord base;
    memset(&base, 0, sizeof(base));
    strcpy(base.Path, "/it's/");
    strcpy(base.FN, "don't.mp3");
    strcpy(base.Title, "a\r\nb'c\nd");
    strcpy(base.Artist, "x\ry");
    strcpy(base.Album, "'");
    strcpy(base.Genre, "g\n");

    // Each variant works on its own copy of the same base record.
    SongRecord two = base;
    PrepareSongTexts(&two, SCAN_VARIANT_SONGSWEEP2);
    EXPECT_STREQ(two.Path, "/it`s/");
    EXPECT_STREQ(two.FN, "don`t.mp3");
    EXPECT_STREQ(two.Title, "a b`c d");
    EXPECT_STREQ(two.Artist, "xy");
    EXPECT_STREQ(two.Album, "`");
    EXPECT_STREQ(two.Genre, "g ");

    SongRecord one = base;
    PrepareSongTexts(&one, SCAN_VARIANT_SONGSWEEP);
    EXPECT_STREQ(one.Title, "a\r\nb`c\nd");
    EXPECT_STREQ(one.Artist, "x\ry");
}

class WalkTest : public EngineFixture {};

// All three configured folders are listed before any subfolder, then each level in turn. A folder
// given with or without a trailing slash walks the same. Six 1-second songs give a total length of
// 6, and the six ScanDir lines match dirCount.
TEST_F(WalkTest, BreadthFirstAcrossTheThreeFolders) {
    std::string f1 = tmp / "f1", f2 = tmp / "f2", f3 = tmp / "f3";
    for (const std::string& d : {f1, f1 + "/sub1", f1 + "/sub1/deep", f1 + "/.hidden", f2, f2 + "/sub2", f3})
        ASSERT_TRUE(MakeDir(d)) << d;
    Make(f1 + "/a.flac");
    Make(f1 + "/sub1/b.flac");
    Make(f1 + "/sub1/deep/c.flac");
    Make(f1 + "/.hidden/never.flac");
    Make(f1 + "/.dotfile.flac");
    Make(f2 + "/sub2/d.flac");
    Make(f3 + "/e.flac");
    ASSERT_TRUE(WriteFile(f1 + "/cover.jpg", "not music"));
    // A FIFO with a music extension is not a regular file, and the test expects it to be left out.
    ASSERT_EQ(mkfifo((f1 + "/pipe.mp3").c_str(), 0600), 0);

    SetFolders(f1, f2, f3 + "/");
    auto lines = Scan();
    std::vector<std::string> expected = {f1 + "/", f2 + "/", f3 + "/", f1 + "/sub1/", f2 + "/sub2/",
                                         f1 + "/sub1/deep/"};
    EXPECT_EQ(ScanDirLines(lines), expected);
    EXPECT_EQ(g_ScanJob.songCount.load(), 6);
    EXPECT_EQ(g_ScanJob.totalLength.load(), 6);
    EXPECT_EQ(g_ScanJob.dirCount.load(), 6);

    // ReadMusicDb keys songs by file name, so count() checks what was written.
    std::map<std::string, XmlElement> songs;
    ASSERT_TRUE(ReadMusicDb(g_ScanSettings.OutFile, &songs));
    EXPECT_EQ(songs.size(), 6u);
    EXPECT_TRUE(songs.count(".dotfile.flac"));
    EXPECT_FALSE(songs.count("never.flac"));
    EXPECT_FALSE(songs.count("pipe.mp3"));
}

// Slot three works without the first two. With the same folder in slots one and three, its two
// 2-second songs count twice (4 songs, 8 seconds). The database still holds two entries, and its
// Info element reports the doubled counts.
TEST_F(WalkTest, SlotThreeAloneAndTheSameFolderTwice) {
    std::string f = tmp / "music";
    ASSERT_TRUE(MakeDir(f));
    Make(f + "/one.flac", AudioFormat::Flac, AudioTags(), 2);
    Make(f + "/two.ogg", AudioFormat::Ogg, AudioTags(), 2);

    SetFolders("", "", f);
    Scan();
    EXPECT_EQ(g_ScanJob.songCount.load(), 2);

    SetFolders(f, "", f);
    auto lines = Scan();
    // Counted twice, the second visit as cache hits, but printed once.
    EXPECT_EQ(g_ScanJob.songCount.load(), 4);
    EXPECT_EQ(g_ScanJob.totalLength.load(), 8);
    EXPECT_TRUE(LogCapture::Contains(lines, "4 files scanned in ")) << lines.back();
    EXPECT_TRUE(LogCapture::Contains(lines, "seconds... (4/0)"));
    std::vector<XmlElement> elements;
    std::map<std::string, XmlElement> songs;
    ASSERT_TRUE(ReadMusicDb(g_ScanSettings.OutFile, &songs, &elements));
    EXPECT_EQ(songs.size(), 2u);
    // Element 1 in file order is the Info element carrying the totals.
    EXPECT_EQ(elements[1].name, "Info");
    EXPECT_EQ(elements[1].attrs["NumSongs"], "4");
    EXPECT_EQ(elements[1].attrs["TotalLength"], "8");
}

// Three folders are entered: music, sub, and extra (other reached through the link). sub/up leads
// to music, and extra/here leads to extra itself; both are above the linking folder, so each is
// logged and skipped.
TEST_F(WalkTest, LinkedFoldersAreFollowedUnlessTheyLeadBackUp) {
    std::string music = tmp / "music", other = tmp / "other";
    for (const std::string& d : {music, music + "/sub", other})
        ASSERT_TRUE(MakeDir(d)) << d;
    Make(music + "/a.flac");
    Make(music + "/sub/b.flac");
    Make(other + "/c.flac");
    // A link to a folder elsewhere is walked like a folder; one back up to
    // the music folder would make the walk count every file again and again.
    ASSERT_EQ(symlink("../other", (music + "/extra").c_str()), 0);
    ASSERT_EQ(symlink("..", (music + "/sub/up").c_str()), 0);
    ASSERT_EQ(symlink(".", (other + "/here").c_str()), 0);

    SetFolders(music);
    auto lines = Scan();
    EXPECT_EQ(g_ScanJob.songCount.load(), 3) << ::testing::PrintToString(lines);
    EXPECT_EQ(g_ScanJob.dirCount.load(), 3);
    for (const char* link : {"/sub/up/", "/extra/here/"})
        EXPECT_TRUE(LogCapture::Contains(lines, "Skipping '" + music + link + "': it leads back to a folder above it"))
            << link;
    std::map<std::string, XmlElement> songs;
    ASSERT_TRUE(ReadMusicDb(g_ScanSettings.OutFile, &songs));
    ASSERT_EQ(songs.size(), 3u);
    // The song keeps the path through the link, not other's real path.
    EXPECT_EQ(songs["c.flac"].attrs["Path"], music + "/extra/");
}

TEST_F(WalkTest, LinksBetweenSiblingFoldersAreEnteredOncePerMusicFolder) {
    // A/toB and B/toA lead into each other; a second pair multiplied the
    // ways round until the scan never ended.
    std::string music = tmp / "music", a = music + "/A", b = music + "/B";
    for (const std::string& d : {music, a, b})
        ASSERT_TRUE(MakeDir(d)) << d;
    Make(a + "/one.flac");
    Make(b + "/two.flac");
    for (const char* link : {"A/toB", "A/toB2"})
        ASSERT_EQ(symlink("../B", (music + "/" + link).c_str()), 0);
    for (const char* link : {"B/toA", "B/toA2"})
        ASSERT_EQ(symlink("../A", (music + "/" + link).c_str()), 0);

    struct Case {
        const char* what;
        std::vector<std::string> slots;
        int songs;
    } cases[] = {
        {"one music folder", {music}, 2},
        // Each slot walks its folder once, as a folder configured twice is
        // listed twice.
        {"the same music folder in two slots", {music, music}, 4},
    };
    for (const Case& c : cases) {
        // Picks the SetFolders call with as many arguments as the case has slots.
        c.slots.size() == 1 ? SetFolders(c.slots[0]) : SetFolders(c.slots[0], c.slots[1]);
        auto lines = Scan();
        EXPECT_EQ(g_ScanJob.songCount.load(), c.songs) << c.what << ::testing::PrintToString(lines);
        // The status text is empty after each case.
        EXPECT_STREQ(g_ScanJob.statusText, "") << c.what;
        std::map<std::string, XmlElement> songs;
        ASSERT_TRUE(ReadMusicDb(g_ScanSettings.OutFile, &songs)) << c.what;
        ASSERT_EQ(songs.size(), 2u) << c.what;
        EXPECT_EQ(songs["one.flac"].attrs["Path"], a + "/") << c.what;
        EXPECT_EQ(songs["two.flac"].attrs["Path"], b + "/") << c.what;
        for (const char* link : {"A/toB", "A/toB2", "B/toA", "B/toA2"}) {
            const std::string line =
                "Skipping '" + music + "/" + link + "/': it leads to a folder this scan has already entered";
            // Each of the four links is refused once per slot, so each walk enters A and B by
            // their real paths only. The count is cast to long to match std::count's result type.
            EXPECT_EQ(std::count(lines.begin(), lines.end(), line), (long)c.slots.size()) << c.what << " " << link;
        }
    }
}

// SONGSWEEP reads all five files. SONGSWEEP2 drops every .mp3 file, in any letter case, whose
// first 4096 bytes are all zero; an empty file counts as all zero. Each dropped file gives the two
// log lines checked below.
TEST_F(WalkTest, AllZeroMp3IsSkippedOnlyBySongsweep2) {
    std::string f = tmp / "music";
    ASSERT_TRUE(MakeDir(f));
    Make(f + "/real.mp3", AudioFormat::Mp3);
    ASSERT_TRUE(WriteFile(f + "/zeros.mp3", std::string(6000, '\0')));
    ASSERT_TRUE(WriteFile(f + "/empty.MP3", ""));
    // Zeros only in the first 4096 bytes still count as all zero.
    ASSERT_TRUE(WriteFile(f + "/late.mp3", std::string(4096, '\0') + "ID3"));
    // Other extensions are not tested for zeros.
    ASSERT_TRUE(WriteFile(f + "/zeros.ogg", std::string(100, '\0')));
    SetFolders(f);

    SetScanVariant(SCAN_VARIANT_SONGSWEEP);
    Scan();
    EXPECT_EQ(g_ScanJob.songCount.load(), 5);

    SetScanVariant(SCAN_VARIANT_SONGSWEEP2);
    auto lines = Scan();
    EXPECT_EQ(g_ScanJob.songCount.load(), 2);
    for (const char* name : {"zeros.mp3", "empty.MP3", "late.mp3"}) {
        std::string path = f + "/" + name;
        auto it = std::find(lines.begin(), lines.end(), "'" + path + "' begins with all zeros!");
        ASSERT_NE(it, lines.end()) << name;
        ASSERT_NE(it + 1, lines.end());
        EXPECT_EQ(*(it + 1), "Skipping ID3 read since it can cause a deadlock in taglib...");
    }
    // Rows cached by the first scan drop out of the database.
    std::map<std::string, XmlElement> songs;
    ASSERT_TRUE(ReadMusicDb(g_ScanSettings.OutFile, &songs));
    EXPECT_EQ(songs.size(), 2u);
    EXPECT_TRUE(songs.count("real.mp3"));
    EXPECT_TRUE(songs.count("zeros.ogg"));
}

// The limit is 259 bytes inclusive. Here the file of exactly 259 bytes is scanned, and the
// 260-byte file and the 260-byte folder are each skipped and counted once in skipCount.
TEST_F(WalkTest, PathsThatDoNotFitAreSkippedAndLogged) {
    // Build a folder whose path is exactly 250 bytes, then entries around
    // the 259-byte limit.
    std::string base = tmp.path();
    std::string dir = base;
    while (dir.size() < 250) {
        // Room left after the slash. For example, a 200-byte dir gives room 49, and a part of 49
        // 'd's brings it to exactly 250.
        size_t room = 250 - dir.size() - 1;
        std::string part(std::min<size_t>(room, 60), 'd');
        if (part.empty())
            break;
        dir += "/" + part;
        ASSERT_TRUE(MakeDir(dir));
    }
    // Checks that the loop landed on exactly 250 bytes, the base the byte counts below rely on.
    ASSERT_EQ(dir.size(), 250u);
    std::string fits = dir + "/" + std::string(3, 'a') + ".mp3";        // 258 bytes
    std::string exact = dir + "/" + std::string(4, 'b') + ".mp3";       // 259 bytes
    std::string tooLong = dir + "/" + std::string(5, 'c') + ".mp3";     // 260 bytes
    // A folder is measured with the trailing slash the walk adds to it, so 7 letters make 259
    // bytes and 8 letters make 260.
    std::string subFits = dir + "/" + std::string(7, 's');              // 258 + "/" = 259
    std::string subTooLong = dir + "/" + std::string(8, 't');           // 259 + "/" = 260
    Make(fits, AudioFormat::Mp3);
    Make(exact, AudioFormat::Mp3);
    Make(tooLong, AudioFormat::Mp3);
    ASSERT_TRUE(MakeDir(subFits));
    ASSERT_TRUE(MakeDir(subTooLong));
    // Entries the scan would pass over anyway are not reported.
    ASSERT_TRUE(WriteFile(dir + "/" + std::string(9, 'j') + ".jpg", "not music"));
    ASSERT_TRUE(MakeDir(dir + "/." + std::string(9, 'h')));

    SetFolders(dir);
    auto lines = Scan();
    EXPECT_EQ(g_ScanJob.songCount.load(), 2);
    EXPECT_EQ(g_ScanJob.skipCount.load(), 2);
    EXPECT_TRUE(LogCapture::Contains(lines, "Skipping '" + tooLong + "': path longer than 259 characters"));
    EXPECT_TRUE(LogCapture::Contains(lines, "Skipping '" + subTooLong + "/': path longer than 259 characters"));
    EXPECT_TRUE(LogCapture::Contains(lines, "ScanDir: " + subFits + "/"));
    EXPECT_FALSE(LogCapture::Contains(lines, ".jpg")) << ::testing::PrintToString(lines);
    // The hidden folder's name is absent from the log, so it was passed over without a report.
    EXPECT_FALSE(LogCapture::Contains(lines, "/.hhh")) << ::testing::PrintToString(lines);

    std::map<std::string, XmlElement> songs;
    ASSERT_TRUE(ReadMusicDb(g_ScanSettings.OutFile, &songs));
    ASSERT_EQ(songs.size(), 2u);
    // Both songs sit directly in dir, so the first map entry stands for either.
    EXPECT_EQ(songs.begin()->second.attrs["Path"], dir + "/");
}

}  // namespace
