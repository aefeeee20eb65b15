// The scan's problem report and names beyond ASCII: every kind of problem on
// real files (made by the real encoders, and broken ones), a real CRC-32
// collision and case-only duplicates, a rescan that lists the problems
// again without reading a file, an old cache upgraded, and a database whose
// every Path + FN a plain XML reader (Python's) can open.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "audio_fixture.h"
#include "cache_rows.h"
#include "scanner_test_util.h"
#include "scanproblems.h"
#include "scanwalk.h"

namespace {

// One report line split into its three columns.
struct ReportLine {
    std::string kind, path, detail;
};

// Reads a report: false when the header is wrong. Lines by path.
bool ReadReport(const std::string& file, std::map<std::string, ReportLine>* lines, size_t* count = nullptr) {
    std::string text;
    if (!ReadFile(file, &text))
        return false;
    lines->clear();
    size_t at = 0, n = 0;
    bool header = true;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return false;  // every line ends in a line feed
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (header) {
            if (line != kProblemReportHeader)
                return false;
            header = false;
            continue;
        }
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        if (t1 == std::string::npos || t2 == std::string::npos || line.find('\t', t2 + 1) != std::string::npos)
            return false;
        ReportLine r{line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)};
        (*lines)[r.path] = r;
        ++n;
    }
    if (count)
        *count = n;
    return !header;
}

// Two names in folder (ends in "/") of ten letters and ".ogg" whose full
// paths have one song ID: found by a birthday search (a pair turns up after
// about 80,000 names on average). The names are spread over all ten
// letters: names that differ only in a short stretch never collide (CRC-32
// tells every such pair apart).
bool FindCollision(const std::string& folder, std::string* a, std::string* b) {
    std::unordered_map<uint32_t, std::string> seen;
    seen.reserve(1 << 20);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int n = 0; n < 2000000; ++n) {
        std::string name;
        for (int k = 0; k < 10; ++k) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            name += (char)('a' + (state >> 33) % 26);
        }
        name += ".ogg";
        const uint32_t id = SongIdForPath((folder + name).c_str());
        auto it = seen.find(id);
        if (it != seen.end() && it->second != name) {
            *a = it->second;
            *b = name;
            return true;
        }
        seen[id] = name;
    }
    return false;
}

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseHomeFolder(tmp.path());
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        data = tmp / "data";
        music = tmp / "music";
        ASSERT_TRUE(MakeDir(data));
        ASSERT_TRUE(MakeDir(music));
        ASSERT_TRUE(GiveToUnprivileged(data));
    }
    void Song(const std::string& rel, AudioFormat format, const std::string& title, const std::string& artist,
              int seconds = 1) {
        AudioTags tags;
        tags.title = title;
        tags.artist = artist;
        std::string err;
        ASSERT_TRUE(MakeAudioFixture(music + "/" + rel, format, tags, seconds, &err)) << err;
    }
    RunResult Run(const std::vector<std::string>& args, bool unprivileged, const std::string& name) {
        ProgramOptions opts;
        opts.unprivileged = unprivileged;
        std::vector<std::string> all = {SONGSWEEP_CLI};
        all.insert(all.end(), args.begin(), args.end());
        return RunToEnd(all, tmp / (name + ".out"), tmp / (name + ".err"), opts);
    }

    TempDir tmp;
    std::string data, music;
};

// Each kind of problem once, from real files, scanned by songsweep-cli as
// a user that file permissions apply to; then a rescan that reads nothing
// lists the same problems.
TEST_F(ReportTest, EveryKindIsListedOncePerFileAndARescanListsThemWithoutReading) {
    Song("fine.flac", AudioFormat::Flac, "Fine", "Band");
    Song("locked.flac", AudioFormat::Flac, "Locked", "Band");
    ASSERT_EQ(chmod((music + "/locked.flac").c_str(), 0), 0);
    ASSERT_TRUE(WriteFile(music + "/noaudio.flac", "this is a text file, not a song\n"));
    Song("untitled.ogg", AudioFormat::Ogg, "", "Band");
    // Shorter than a second: the tag reader gives 0 seconds.
    ASSERT_TRUE(RunAudioTool({"sox", "-n", "-r", "8000", "-c", "1", music + "/short.flac", "synth", "0.3", "sine",
                              "440"}));
    ASSERT_TRUE(WriteFile(music + "/zero.mp3", std::string(5000, '\0') + "ID3"));
    ASSERT_TRUE(MakeDir(music + "/sub"));
    ASSERT_EQ(symlink("..", (music + "/sub/up").c_str()), 0);
    const std::string deep = music + "/" + std::string(100, 'a') + "/" + std::string(100, 'b');
    ASSERT_TRUE(MakeDir(music + "/" + std::string(100, 'a')));
    ASSERT_TRUE(MakeDir(deep));
    Song(deep.substr(music.size() + 1) + "/" + std::string(40, 'x') + ".flac", AudioFormat::Flac, "Deep", "Band");
    ASSERT_TRUE(MakeDir(music + "/closed"));
    Song("closed/hidden.flac", AudioFormat::Flac, "Hidden", "Band");
    ASSERT_EQ(chmod((music + "/closed").c_str(), 0), 0);
    Song("caf\xE9.flac", AudioFormat::Flac, "Latin-1 Name", "Band");
    ASSERT_TRUE(MakeDir(music + "/dup"));
    Song("dup/Song.flac", AudioFormat::Flac, "Upper", "Band");
    Song("dup/song.flac", AudioFormat::Flac, "Lower", "Band");
    std::string c1, c2;
    ASSERT_TRUE(MakeDir(music + "/crc"));
    ASSERT_TRUE(FindCollision(music + "/crc/", &c1, &c2));
    ASSERT_EQ(SongIdForPath((music + "/crc/" + c1).c_str()), SongIdForPath((music + "/crc/" + c2).c_str()));
    Song("crc/" + c1, AudioFormat::Ogg, "First", "Band");
    Song("crc/" + c2, AudioFormat::Ogg, "Second", "Band");
    // One modification time for each pair, so the rescan finds both current.
    for (const std::string& f : {std::string("dup/Song.flac"), std::string("dup/song.flac"), "crc/" + c1, "crc/" + c2})
        ASSERT_TRUE(SetFileMTime(music + "/" + f, 1600000000));

    const std::string out = data + "/db.lmd", copy = data + "/problems.tsv";
    auto r = Run({"--data-dir", data, "--folder", music, "--out", out, "--report", copy}, true, "first");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::map<std::string, std::string> expected = {
        {music + "/locked.flac", kProblemUnreadable},
        {music + "/noaudio.flac", kProblemNoAudio},
        {music + "/untitled.ogg", kProblemNoTitleArtist},
        {music + "/short.flac", kProblemNoLength},
        {music + "/zero.mp3", kProblemZeroStart},
        {music + "/sub/up/", kProblemLinkBackUp},
        {deep + "/" + std::string(40, 'x') + ".flac", kProblemPathTooLong},
        {music + "/closed/", kProblemFolderUnreadable},
        {music + "/caf\\xE9.flac", kProblemNameNotUtf8},
    };
    std::map<std::string, ReportLine> lines;
    size_t count = 0;
    ASSERT_TRUE(ReadReport(data + "/scan-problems.txt", &lines, &count));
    std::string text, copyText;
    ASSERT_TRUE(ReadFile(data + "/scan-problems.txt", &text));
    ASSERT_TRUE(ReadFile(copy, &copyText));
    EXPECT_EQ(text, copyText);
    for (const auto& e : expected) {
        ASSERT_EQ(lines.count(e.first), 1u) << e.first << "\n" << text;
        EXPECT_EQ(lines[e.first].kind, e.second) << e.first;
    }
    EXPECT_NE(lines[music + "/locked.flac"].detail.find("Permission denied"), std::string::npos);
    EXPECT_NE(lines[music + "/closed/"].detail.find("Permission denied"), std::string::npos);
    EXPECT_NE(lines[music + "/untitled.ogg"].detail.find("no title"), std::string::npos);
    EXPECT_NE(lines[music + "/short.flac"].detail.find("0 seconds"), std::string::npos);

    // Each pair: the file the database does not hold is listed, naming the
    // one it holds.
    auto songs = std::map<std::string, XmlElement>();
    ASSERT_TRUE(ReadMusicDb(out, &songs));
    for (auto pair : {std::make_pair(music + "/dup/Song.flac", music + "/dup/song.flac"),
                      std::make_pair(music + "/crc/" + c1, music + "/crc/" + c2)}) {
        const bool firstListed = lines.count(pair.first) == 1;
        ASSERT_NE(firstListed, lines.count(pair.second) == 1) << text;
        const std::string missing = firstListed ? pair.first : pair.second;
        const std::string held = firstListed ? pair.second : pair.first;
        EXPECT_EQ(lines[missing].kind, kProblemDuplicateId);
        EXPECT_NE(lines[missing].detail.find(held + ", which the music database lists"), std::string::npos)
            << lines[missing].detail;
        const std::string heldName = held.substr(held.rfind('/') + 1);
        ASSERT_EQ(songs.count(heldName), 1u) << heldName;
        EXPECT_EQ(songs[heldName].attrs["Path"] + heldName, held);
    }
    EXPECT_EQ(count, expected.size() + 2) << text;
    EXPECT_EQ(lines.count(music + "/fine.flac"), 0u);
    // The summary line follows the database line and names the copy.
    const std::string written = "Music database written to " + out;
    const std::string summary = std::to_string(count) + " files had problems: see " + copy + "\n";
    ASSERT_NE(r.out.find(written), std::string::npos) << r.out;
    EXPECT_GT(r.out.find(summary), r.out.find(written)) << r.out;
    EXPECT_NE(r.out.find("unreadable: " + music + "/locked.flac (Permission denied"), std::string::npos) << r.out;

    // The rescan reads nothing (even a file it can no longer open) and
    // --quiet prints only the report.
    ASSERT_EQ(chmod((music + "/untitled.ogg").c_str(), 0), 0);
    r = Run({"--data-dir", data, "--folder", music, "--out", out, "--quiet"}, true, "rescan");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string again;
    ASSERT_TRUE(ReadFile(data + "/scan-problems.txt", &again));
    EXPECT_EQ(again, text);
    EXPECT_EQ(r.out.find("ScanDir:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Music database written"), std::string::npos) << r.out;
    ASSERT_EQ(r.out.find(std::to_string(count) + " files had problems: see " + data + "/scan-problems.txt\n"), 0u)
        << r.out;
    size_t outLines = 0;
    for (char c : r.out)
        outLines += c == '\n';
    EXPECT_EQ(outLines, count + 1) << r.out;
    // Hits only: nothing was read again. The file that could not be read
    // has no row (it is tried again at each scan, its last row kept), so the
    // four rows with problems are the readable files'.
    EXPECT_EQ(CountRows(data + "/music.db", "SELECT COUNT(*) FROM Songs WHERE Problem != ''"), 4);
    r = Run({"--data-dir", data, "--folder", music, "--out", out}, true, "third");
    EXPECT_NE(r.out.find("/0)\n"), std::string::npos) << r.out;
}

// Windows show the summary and the first few problems; a scan without
// problems shows nothing and leaves a report with only its header.
TEST_F(ReportTest, TheLogShowsTheFirstFewAndACleanScanNone) {
    for (int i = 0; i < 7; ++i)
        Song("s" + std::to_string(i) + ".ogg", AudioFormat::Ogg, "", "");
    ASSERT_TRUE(InitScannerCore(LogCapture::Sink, nullptr, SCAN_VARIANT_SONGSWEEP, data.c_str()));
    {
        ScanSettingsLock lock;
        snprintf(g_ScanSettings.MusicFolder[0], SCAN_MAX_PATH, "%s", music.c_str());
    }
    LogCapture::Take();
    ASSERT_TRUE(RunScanJob());
    auto lines = LogCapture::Take();
    ASSERT_GE(lines.size(), 7u);
    const size_t at = lines.size() - 7;
    EXPECT_EQ(lines[at - 1].find("Music database written to "), 0u);
    EXPECT_EQ(lines[at], "7 files had problems: see " + data + "/scan-problems.txt");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(lines[at + 1 + i], "no title or artist: " + music + "/s" + std::to_string(i) +
                                         ".ogg (no title and no artist; the bot shows the file name)");
    EXPECT_EQ(lines.back(), "... and 2 more in the report.");

    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(unlink((music + "/s" + std::to_string(i) + ".ogg").c_str()), 0);
    Song("whole.ogg", AudioFormat::Ogg, "Title", "Artist");
    ASSERT_TRUE(RunScanJob());
    lines = LogCapture::Take();
    EXPECT_EQ(lines.back().find("Music database written to "), 0u) << lines.back();
    std::string text;
    ASSERT_TRUE(ReadFile(data + "/scan-problems.txt", &text));
    EXPECT_EQ(text, std::string(kProblemReportHeader) + "\n");
    CloseCache();
}

// A cache made before the Problem column: its rows are used as before (no
// file read again) and their problems come from what the rows show.
TEST_F(ReportTest, AnOldCacheIsReadAsBeforeAndUpgraded) {
    Song("old.flac", AudioFormat::Flac, "Old", "");
    Song("good.flac", AudioFormat::Flac, "Good", "Band");
    struct stat st;
    ASSERT_EQ(stat((music + "/old.flac").c_str(), &st), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data + "/music.db").c_str(), &db), SQLITE_OK);
    const std::string create =
        "CREATE TABLE Songs (`ID` INTEGER UNSIGNED PRIMARY KEY NOT NULL, `mTime` INTEGER NOT NULL, `Path` "
        "varchar(255) NOT NULL, `FN` varchar(255) NOT NULL, `Title` varchar(255) NOT NULL, `Artist` varchar(255) "
        "NOT NULL, `Album` varchar(255) NOT NULL, `Genre` varchar(255) NOT NULL, `SongLen` INTEGER NOT NULL, "
        "`Seen` INTEGER NOT NULL);";
    ASSERT_EQ(sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string insert = "INSERT INTO Songs VALUES (" +
                               std::to_string(SongIdForPath((music + "/old.flac").c_str())) + ", " +
                               std::to_string((long long)st.st_mtime) + ", '" + music +
                               "/', 'old.flac', 'Old', '', '', '', 1, 0)";
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    ASSERT_TRUE(InitScannerCore(LogCapture::Sink, nullptr, SCAN_VARIANT_SONGSWEEP, data.c_str()));
    {
        ScanSettingsLock lock;
        snprintf(g_ScanSettings.MusicFolder[0], SCAN_MAX_PATH, "%s", music.c_str());
    }
    ASSERT_TRUE(RunScanJob());
    EXPECT_EQ(g_ScanJob.cacheHits, 1);
    EXPECT_EQ(g_ScanJob.cacheMisses, 1);
    CloseCache();
    std::map<std::string, ReportLine> lines;
    ASSERT_TRUE(ReadReport(data + "/scan-problems.txt", &lines));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[music + "/old.flac"].kind, kProblemNoTitleArtist);
    EXPECT_EQ(CountRows(data + "/music.db", "SELECT COUNT(*) FROM Songs WHERE Problem LIKE 'no title%'"), 1);
}

// Names and tags in four scripts: Python's XML parser reads the database,
// plain and compressed, and opens every Path + FN it lists; the tags come
// out as ASCII letters.
TEST_F(ReportTest, AnXmlReaderOpensEveryListedFile) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"\xC3\x9Cn\xC3\xAF" "code F\xC3\xB6lder/\xC3\xA7" "af\xC3\xA9-\xC3\xB1o\xC3\xB1o-\xE6\x97\xA5\xE6\x9C\xAC.flac",
         "Beyonc\xC3\xA9"},
        {"\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE/\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.ogg",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1/\xCE\xBA\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1.flac",
         "\xCE\xBA\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1"},
        {"\xE9\x9F\xB3\xE6\xA5\xBD/\xE6\x9D\xB1\xE4\xBA\xAC & <more>.ogg", "\xE6\x9D\xB1\xE4\xBA\xAC Tokyo"},
    };
    const char* const folded[] = {"Beyonce", "Privet", "kalimera", "Tokyo"};
    for (const auto& f : files) {
        const std::string dir = music + "/" + f.first.substr(0, f.first.find('/'));
        MakeDir(dir);
        const AudioFormat format = f.first.compare(f.first.size() - 4, 4, ".ogg") == 0 ? AudioFormat::Ogg
                                                                                        : AudioFormat::Flac;
        Song(f.first, format, f.second, "Artist");
    }
    const char* const script =
        "import sys, zlib, xml.etree.ElementTree as ET\n"
        "raw = open(sys.argv[1], 'rb').read()\n"
        "if raw[:4] == b'LMDZ': raw = zlib.decompress(raw[16:])\n"
        "raw.decode('ascii')\n"
        "for s in ET.fromstring(raw).iter('Song'):\n"
        "    open(s.get('Path') + s.get('FN'), 'rb').close()\n"
        "    print(s.get('Title'))\n";
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        const std::string out = tmp / (compress ? "db.lmz" : "db.lmd");
        std::vector<std::string> args = {"--data-dir", data, "--folder", music, "--out", out};
        if (compress)
            args.push_back("--compress");
        auto r = Run(args, false, "scan");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("had problems"), std::string::npos) << r.out;
        ChildProgram py;
        ASSERT_TRUE(py.Start({"/usr/bin/python3", "-c", script, out}, tmp / "py.out", tmp / "py.err"));
        ASSERT_EQ(py.Wait(), 0) << py.Err();
        std::multiset<std::string> titles;
        std::string text = py.Out();
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            titles.insert(text.substr(at, end - at));
        EXPECT_EQ(titles, std::multiset<std::string>(folded, folded + 4)) << text;
    }
}

}  // namespace
