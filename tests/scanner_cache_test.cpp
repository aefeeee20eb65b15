// Scan cache: the table in a real SQLite file, hits and misses across
// rescans, touched, moved and vanished files, WipeCache, bound parameters,
// and a cache that cannot be opened or used.
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_fixture.h"
#include "scancache.h"
#include "scanner.h"
#include "scanner_test_util.h"
#include "scanwalk.h"

namespace {

// One Songs row as read back from the cache, with only the columns these tests check; the ID is
// narrowed to uint32_t so it compares directly with SongIdForPath.
struct Row {
    uint32_t id;
    int64_t mTime;
    std::string path, fn, title;
    int seen;
};

// Reads music.db through a second, independent connection.
std::vector<Row> ReadRows(const std::string& dbPath) {
    // Uses EXPECT rather than ASSERT because ASSERT can only be used in functions returning void.
    // A second read-only connection sees only what the scanner has committed.
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // When the Songs table does not exist, as after WipeCache, prepare fails and the function
    // returns an empty vector. The wipe test relies on that to see that the table is gone.
    if (sqlite3_prepare_v2(db, "SELECT ID, mTime, Path, FN, Title, Seen FROM Songs ORDER BY FN", -1, &st,
                           nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            Row r;
            r.id = (uint32_t)sqlite3_column_int64(st, 0);
            r.mTime = sqlite3_column_int64(st, 1);
            r.path = (const char*)sqlite3_column_text(st, 2);
            r.fn = (const char*)sqlite3_column_text(st, 3);
            r.title = (const char*)sqlite3_column_text(st, 4);
            r.seen = sqlite3_column_int(st, 5);
            rows.push_back(r);
        }
    }
    // Finalize and close also run when opening or preparing failed; SQLite accepts a null handle
    // for both.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// Returns the first row with that file name, as a pointer into rows that is valid only while rows
// lives. A moved file leaves two rows with one name, so callers count those rows instead.
const Row* FindRow(const std::vector<Row>& rows, const std::string& fn) {
    for (const Row& r : rows)
        if (r.fn == fn)
            return &r;
    return nullptr;
}

// Parses the music database the last scan wrote. The map is keyed by the name the tests look up,
// so songs with the same key collapse into one entry.
std::map<std::string, XmlElement> WrittenSongs() {
    std::map<std::string, XmlElement> songs;
    std::string err;
    EXPECT_TRUE(ReadMusicDb(g_ScanSettings.OutFile, &songs, nullptr, &err)) << err;
    return songs;
}

// Each test gets a music folder with a sub folder as the only scan root. Song writes a real FLAC
// file and pins its modification time, which is what decides whether a cached row is reused.
class CacheTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        music = tmp / "music";
        ASSERT_TRUE(MakeDir(music));
        ASSERT_TRUE(MakeDir(music + "/sub"));
        SetFolders(music);
    }
    // The time is set after writing because writing moves it. With the default time, rewriting a
    // file leaves its time unchanged, so a later scan keeps using the cached row.
    void Song(const std::string& rel, const std::string& title, long long mtime = 1600000000) {
        AudioTags tags;
        tags.title = title;
        std::string err;
        ASSERT_TRUE(MakeAudioFixture(music + "/" + rel, AudioFormat::Flac, tags, 1, &err)) << err;
        ASSERT_TRUE(SetFileMTime(music + "/" + rel, mtime));
    }
    // Finds the scan summary line; returns an empty string when there is none, so every find()
    // check on it then fails.
    std::string FinalLine(const std::vector<std::string>& lines) {
        for (const auto& l : lines)
            if (l.find(" files scanned in ") != std::string::npos)
                return l;
        return "";
    }
    std::string music;
};

// sqlite_master keeps the CREATE statement's text as executed, so this pins the schema letter for
// letter, column order and defaults included.
TEST_F(CacheTest, TableIsCreatedWithTheExactStatement) {
    Song("a.flac", "A");
    Scan();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(g_ScanSettings.CachePath, &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name='Songs'", -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ((const char*)sqlite3_column_text(st, 0),
                 "CREATE TABLE Songs (`ID` INTEGER UNSIGNED PRIMARY KEY NOT NULL, `mTime` INTEGER NOT NULL, "
                 "`Path` varchar(255) NOT NULL, `FN` varchar(255) NOT NULL, `Title` varchar(255) NOT NULL, "
                 "`Artist` varchar(255) NOT NULL, `Album` varchar(255) NOT NULL, `Genre` varchar(255) NOT NULL, "
                 "`SongLen` INTEGER NOT NULL, `Seen` INTEGER NOT NULL, `Problem` varchar(255) NOT NULL DEFAULT '')");
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST_F(CacheTest, RescanUsesTheCacheUntilAFileIsTouched) {
    Song("a.flac", "Old A");
    Song("sub/b.flac", "Old B");
    Song("c.flac", "Old C");
    auto lines = Scan();
    // On the first scan all three lookups find no row, giving "(0/3)".
    EXPECT_TRUE(FinalLine(lines).find("3 files scanned in ") == 0) << FinalLine(lines);
    EXPECT_NE(FinalLine(lines).find("... (0/3)"), std::string::npos) << FinalLine(lines);

    // New content with the old modification time: the cache wins, proving
    // the file was not read again.
    Song("a.flac", "New A", 1600000000);
    // New content and a new time: read again, row replaced.
    Song("sub/b.flac", "New B", 1600000500);
    // b's newer time makes it be read again, yet its row was found, so the pair reads "(3/0)": the
    // first number counts lookups that found a row, the second those that found none.
    lines = Scan();
    EXPECT_NE(FinalLine(lines).find("... (3/0)"), std::string::npos) << FinalLine(lines);
    auto songs = WrittenSongs();
    EXPECT_EQ(songs["a.flac"].attrs["Title"], "Old A");
    EXPECT_EQ(songs["b.flac"].attrs["Title"], "New B");
    EXPECT_EQ(songs["b.flac"].attrs["mTime"], "1600000500");
    EXPECT_EQ(songs["c.flac"].attrs["Title"], "Old C");

    auto rows = ReadRows(g_ScanSettings.CachePath);
    ASSERT_EQ(rows.size(), 3u);
    for (const Row& r : rows) {
        EXPECT_EQ(r.seen, 1) << r.fn;
        // The row ID is SongIdForPath of the folder path, which ends in "/", joined with the file
        // name.
        EXPECT_EQ(r.id, SongIdForPath((r.path + r.fn).c_str())) << r.fn;
    }
}

TEST_F(CacheTest, MovedAndVanishedFilesKeepTheirRowsButLeaveTheDatabase) {
    Song("a.flac", "A");
    Song("b.flac", "B");
    Song("gone.flac", "Gone");
    Scan();
    // Under its new path b gets a new ID, so its old row no longer matches.
    ASSERT_EQ(rename((music + "/b.flac").c_str(), (music + "/sub/b.flac").c_str()), 0);
    ASSERT_EQ(remove((music + "/gone.flac").c_str()), 0);

    auto lines = Scan();
    // a is a hit; b under its new path has a new ID: a miss.
    EXPECT_NE(FinalLine(lines).find("2 files scanned"), std::string::npos);
    // a is found and the moved b is not, giving "(1/1)".
    EXPECT_NE(FinalLine(lines).find("(1/1)"), std::string::npos) << FinalLine(lines);

    auto songs = WrittenSongs();
    ASSERT_EQ(songs.size(), 2u);
    EXPECT_EQ(songs["b.flac"].attrs["Path"], music + "/sub/");
    EXPECT_FALSE(songs.count("gone.flac"));

    auto rows = ReadRows(g_ScanSettings.CachePath);
    // Rows are never deleted: a, both b rows and gone.flac remain, and only the Seen flag tells
    // current rows from stale ones.
    ASSERT_EQ(rows.size(), 4u);
    int seenB = 0, unseenB = 0;
    for (const Row& r : rows)
        if (r.fn == "b.flac")
            (r.seen ? seenB : unseenB)++;
    EXPECT_EQ(seenB, 1);
    EXPECT_EQ(unseenB, 1);
    ASSERT_NE(FindRow(rows, "gone.flac"), nullptr);
    EXPECT_EQ(FindRow(rows, "gone.flac")->seen, 0);

    // Moved back unchanged: its old row is found again and printed again.
    ASSERT_EQ(rename((music + "/sub/b.flac").c_str(), (music + "/b.flac").c_str()), 0);
    // b's original row is found again, so both lookups hit: "(2/0)".
    lines = Scan();
    EXPECT_NE(FinalLine(lines).find("(2/0)"), std::string::npos) << FinalLine(lines);
    songs = WrittenSongs();
    ASSERT_EQ(songs.size(), 2u);
    EXPECT_EQ(songs["b.flac"].attrs["Path"], music + "/");
    // Only a and b under the top-level folder were met by this scan.
    for (const Row& r : ReadRows(g_ScanSettings.CachePath))
        EXPECT_EQ(r.seen, r.fn == "a.flac" || (r.fn == "b.flac" && r.path == music + "/") ? 1 : 0)
            << r.path << r.fn;
}

// Listing one root twice means four visits: the first two store rows that the next two find,
// giving "(2/2)" with only two rows stored.
TEST_F(CacheTest, NewFilesAreFoundAgainWithinTheSameScan) {
    Song("a.flac", "A");
    Song("sub/b.flac", "B");
    // The same new folder twice: the second visit finds the rows the first
    // one stored.
    SetFolders(music, music);
    auto lines = Scan();
    EXPECT_NE(FinalLine(lines).find("4 files scanned"), std::string::npos);
    EXPECT_NE(FinalLine(lines).find("(2/2)"), std::string::npos) << FinalLine(lines);
    EXPECT_EQ(ReadRows(g_ScanSettings.CachePath).size(), 2u);
}

// 2346 new files in one scan must all be stored and flagged as seen, and must all be found by the
// next scan, giving "(2346/0)".
TEST_F(CacheTest, AFolderWithMoreNewFilesThanOneWriteHolds) {
    Song("first.flac", "First");
    const int n = 2345;
    std::string content;
    ASSERT_TRUE(ReadFile(music + "/first.flac", &content));
    // The copies share first.flac's bytes, so each differs from the others only by path and ID.
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(WriteFile(music + "/sub/" + std::to_string(i) + ".flac", content));
    auto lines = Scan();
    EXPECT_EQ(g_ScanJob.songCount.load(), n + 1);
    auto rows = ReadRows(g_ScanSettings.CachePath);
    ASSERT_EQ(rows.size(), (size_t)n + 1);
    for (const Row& r : rows)
        ASSERT_EQ(r.seen, 1) << r.fn;
    EXPECT_EQ(WrittenSongs().size(), (size_t)n + 1);
    lines = Scan();
    EXPECT_NE(FinalLine(lines).find("(" + std::to_string(n + 1) + "/0)"), std::string::npos) << FinalLine(lines);
}

TEST_F(CacheTest, WipeCacheMakesEveryFileAMissAgain) {
    Song("a.flac", "A");
    Song("sub/b.flac", "B");
    Scan();
    Scan();
    WipeCache();
    auto wipeLines = LogCapture::Take();
    // A wipe logs exactly these two lines.
    EXPECT_EQ(wipeLines, (std::vector<std::string>{"Wiping data cache...", "...done."}));
    EXPECT_TRUE(ReadRows(g_ScanSettings.CachePath).empty());
    auto lines = Scan();
    // With the table gone, both files are lookups that find no row again.
    EXPECT_NE(FinalLine(lines).find("(0/2)"), std::string::npos) << FinalLine(lines);
    EXPECT_EQ(ReadRows(g_ScanSettings.CachePath).size(), 2u);
    // A second wipe in a row (no table) is harmless.
    WipeCache();
    WipeCache();
    EXPECT_NE(FinalLine(Scan()).find("(0/2)"), std::string::npos);
}

// Same.flac and same.flac are both scanned but end in a single cache row.
TEST_F(CacheTest, PathsDifferingOnlyInCaseShareOneRow) {
    Song("Same.flac", "Upper", 1600000000);
    Song("same.flac", "Lower", 1600000100);
    auto lines = Scan();
    EXPECT_EQ(g_ScanJob.songCount.load(), 2);
    auto rows = ReadRows(g_ScanSettings.CachePath);
    ASSERT_EQ(rows.size(), 1u);
    // Their times differ, so every scan reads whichever it meets second again.
    lines = Scan();
    EXPECT_EQ(g_ScanJob.cacheHits.load(), 2);
    EXPECT_EQ(ReadRows(g_ScanSettings.CachePath).size(), 1u);
    EXPECT_EQ(WrittenSongs().size(), 1u);
}

// Quotes, SQL fragments, placeholder characters, invalid UTF-8 and a full 255-byte text must come
// back unchanged. Text pasted into the SQL instead of bound as a parameter would fail or change
// the table.
TEST_F(CacheTest, StoreBindsTextsAndLookupReadsThemBack) {
    ASSERT_EQ(EnsureSongsTable(), 0);
    SongRecord rec;
    memset(&rec, 0, sizeof(rec));
    rec.mTime = 1234567890123LL;
    rec.SongLen = 321;
    strcpy(rec.Path, "/m/it's \"here\"/");
    strcpy(rec.FN, "x'); DROP TABLE Songs; --.mp3");
    strcpy(rec.Title, "100% \\ ; '' \" ?1 :a @b $c");
    strcpy(rec.Artist, "\xC3\xA9\xFF\x01");
    // This fits only because Album holds at least 256 bytes: 255 letters plus the terminator.
    strcpy(rec.Album, std::string(255, 'z').c_str());
    strcpy(rec.Genre, "");
    // 4000000000 is above INT32_MAX, so a signed 32-bit conversion of the ID would not round-trip.
    ASSERT_EQ(StoreSong(4000000000u, &rec), 0);

    SongRecord back;
    ASSERT_TRUE(LookupSong(4000000000u, &back));
    EXPECT_EQ(back.mTime, rec.mTime);
    EXPECT_EQ(back.SongLen, 321);
    EXPECT_STREQ(back.Path, rec.Path);
    EXPECT_STREQ(back.FN, rec.FN);
    EXPECT_STREQ(back.Title, rec.Title);
    EXPECT_STREQ(back.Artist, rec.Artist);
    EXPECT_STREQ(back.Album, rec.Album);
    EXPECT_FALSE(LookupSong(4000000001u, &back));

    // A row with mTime 0 counts as absent.
    rec.mTime = 0;
    ASSERT_EQ(StoreSong(77, &rec), 0);
    g_ScanJob.cacheHits = 0;
    g_ScanJob.cacheMisses = 0;
    EXPECT_FALSE(LookupSong(77, &back));
    EXPECT_EQ(g_ScanJob.cacheMisses.load(), 1);
    EXPECT_EQ(g_ScanJob.cacheHits.load(), 0);
}

TEST_F(CacheTest, FailedStoreIsLoggedAndKeepsThePreviousDatabase) {
    Song("a.flac", "A");
    Scan();
    std::string before;
    ASSERT_TRUE(ReadFile(g_ScanSettings.OutFile, &before));
    // A trigger that refuses every insert stands in for a full disk.
    ASSERT_EQ(RunQuery("CREATE TRIGGER refuse BEFORE INSERT ON Songs BEGIN SELECT RAISE(FAIL, 'refused'); END"),
              0);
    Song("b.flac", "B");
    auto lines = Scan();
    EXPECT_EQ(g_ScanJob.songCount.load(), 2);
    EXPECT_TRUE(LogCapture::Contains(lines, "SQL Error: 19")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(LogCapture::Contains(lines, "SQL ErrorStr: refused"));
    // A database without b would tell the bot that b is gone.
    const std::string refused =
        "Songs not stored in the scan cache: 1 (refused); the music database was not written.";
    EXPECT_EQ(std::string(g_ScanJob.statusText), refused);
    EXPECT_EQ(ResultLine(lines), refused + " (" + g_ScanSettings.CachePath + ")");
    std::string after;
    ASSERT_TRUE(ReadFile(g_ScanSettings.OutFile, &after));
    // The output file is byte-for-byte the one from the first scan.
    EXPECT_EQ(after, before);

    // A touched file met twice while every write fails: no visit could store
    // its new row, so its old row must not look current either.
    Song("a.flac", "A changed", 1600000900);
    SetFolders(music, music);
    lines = Scan();
    EXPECT_EQ(g_ScanJob.songCount.load(), 4);
    // The failure counter counts failed store attempts; with the same root listed twice, each song
    // is visited twice.
    EXPECT_EQ(g_ScanJob.storeFailures.load(), 2);  // two songs, each met twice
    ASSERT_TRUE(ReadFile(g_ScanSettings.OutFile, &after));
    EXPECT_EQ(after, before);
    auto rows = ReadRows(g_ScanSettings.CachePath);
    const Row* a = FindRow(rows, "a.flac");
    ASSERT_NE(a, nullptr);
    // The failed store leaves a's old row with Seen 0, so it does not look current.
    EXPECT_EQ(a->seen, 0);
}

TEST_F(CacheTest, NewRowsRefusedAtCommitAreLoggedWithTheCommitsError) {
    Song("a.flac", "A");
    Scan();
    // Every new row adds an orphan under a deferred foreign key, so the
    // group of new rows fails only when it is committed.
    for (const char* sql : {"PRAGMA foreign_keys=ON", "CREATE TABLE parent (id INTEGER PRIMARY KEY)",
                            "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)",
                            "CREATE TRIGGER orphan AFTER INSERT ON Songs BEGIN INSERT INTO child VALUES (NEW.ID); END"})
        ASSERT_EQ(RunQuery(sql), 0) << sql;
    Song("b.flac", "B");
    auto lines = Scan();
    EXPECT_EQ(g_ScanJob.songCount.load(), 2);
    EXPECT_TRUE(LogCapture::Contains(lines, "SQL Error: 19")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(LogCapture::Contains(lines, "SQL ErrorStr: FOREIGN KEY constraint failed"))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(ResultLine(lines), "Songs not stored in the scan cache: 1 (FOREIGN KEY constraint failed); the music "
                                 "database was not written. (" +
                                     std::string(g_ScanSettings.CachePath) + ")");
    auto songs = WrittenSongs();
    // a is present only because the file from the earlier scan was left in place; b is neither in
    // that file nor in the cache.
    EXPECT_TRUE(songs.count("a.flac"));
    EXPECT_FALSE(songs.count("b.flac"));
    auto rows = ReadRows(g_ScanSettings.CachePath);
    EXPECT_EQ(FindRow(rows, "b.flac"), nullptr);
}

TEST_F(CacheTest, CacheThatIsNotADatabaseIsMovedAsideByAWipe) {
    Song("a.flac", "A");
    CloseCache();
    const std::string cache = g_ScanSettings.CachePath;
    const std::string junk(4096, 'j');
    // 4096 bytes that are not an SQLite header.
    ASSERT_TRUE(WriteFile(cache, junk));
    // Opening still succeeds; the damage shows only when the first statement runs, in the scan.
    ASSERT_TRUE(OpenCache(cache.c_str()));
    // Clears earlier log lines, so lines[0] is the scan's first message.
    LogCapture::Take();
    auto lines = Scan();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "SQL error while creating table: file is not a database");
    EXPECT_EQ(lines[1], "The scan cache " + cache +
                            " is damaged or is not a scan cache: wipe the cache (Delete Scan Cache, or "
                            "songsweep-cli --wipe-cache) to start a new one.");
    EXPECT_EQ(lines.back(), "The scan cache is damaged! Wipe the cache to start a new one.");
    EXPECT_STREQ(g_ScanJob.statusText, "The scan cache is damaged! Wipe the cache to start a new one.");
    // A damaged cache stops the scan before any music database is written.
    EXPECT_FALSE(FileExists(g_ScanSettings.OutFile));

    // The wipe keeps the damaged file under a dated name and starts afresh.
    WipeCache();
    lines = LogCapture::Take();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Wiping data cache...");
    const std::string prefix = "The damaged scan cache was moved to " + cache + ".damaged-";
    ASSERT_EQ(lines[1].rfind(prefix, 0), 0u) << lines[1];
    // The moved-aside path lies between the fixed prefix and the first ';' of the message.
    const std::string asidePath = lines[1].substr(strlen("The damaged scan cache was moved to "),
                                                  lines[1].find(';') - strlen("The damaged scan cache was moved to "));
    EXPECT_EQ(lines[2], "...done.");
    std::string kept;
    ASSERT_TRUE(ReadFile(asidePath, &kept)) << asidePath;
    // The damaged file is renamed, not rewritten: its bytes are kept unchanged.
    EXPECT_EQ(kept, junk);
    EXPECT_TRUE(IsCacheOpen());
    Scan();
    // A clean scan clears the damage status text.
    EXPECT_STREQ(g_ScanJob.statusText, "");
    EXPECT_EQ(WrittenSongs().count("a.flac"), 1u);
    EXPECT_EQ(ReadRows(cache).size(), 1u);
}

// The seen pass sets each row's flag to whether the scan met it, whatever
// the flag held before (0, 1, another number, a text): by keyed writes when
// few flags change, by one statement over the table when many do or when
// a row's ID is not a song ID.
TEST_F(CacheTest, SeenFlagsEndAsTheRowsTheScanMet) {
    struct Case {
        const char* name;
        int rows;
        // Zero means no row is met; a value n meets rows n, 2n, … and, in addition, row 7.
        int metEvery;  // every n-th row is met (0: none)
        bool oddRow;   // a row whose ID is a text
    } cases[] = {
        {"all met", 60, 1, false},
        {"every third row met", 60, 3, false},
        {"an odd ID", 60, 1, true},
        {"a large table, all met", 3000, 1, false},
        {"a large table, none met", 3000, 0, false},
    };
    // Old Seen values of several SQLite types: integers, texts and a real. Row i, when i is a
    // multiple of 10, gets oldFlags[i/10 % 6]: row 10 gets "1", row 30 gets "'1'", row 60 gets
    // "0".
    const char* const oldFlags[] = {"0", "1", "2", "'1'", "'x'", "0.5"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WipeCache();
        ASSERT_EQ(EnsureSongsTable(), 0);
        // One transaction around the inserts, so the 3000 rows are not each committed separately.
        ASSERT_EQ(RunQuery("BEGIN"), 0);
        for (int i = 1; i <= c.rows; ++i) {
            const std::string sql = "INSERT INTO Songs (ID, mTime, Path, FN, Title, Artist, Album, Genre, SongLen, Seen) VALUES (" + std::to_string(i) + ", 5, '/m/', 'f" +
                                    std::to_string(i) + "', 't', 'a', 'b', 'g', 1, " +
                                    (i % 10 == 0 ? oldFlags[i / 10 % 6] : "1") + ")";
            ASSERT_EQ(RunQuery(sql.c_str()), 0);
        }
        if (c.oddRow) {
            // ID is declared INTEGER UNSIGNED rather than exactly INTEGER, so it is not a rowid
            // alias and the text 'abc' is stored as text.
            ASSERT_EQ(RunQuery("INSERT INTO Songs (ID, mTime, Path, FN, Title, Artist, Album, Genre, SongLen, Seen) VALUES ('abc', 5, '/m/', 'odd', 't', 'a', 'b', 'g', 1, 1)"), 0);
        }
        ASSERT_EQ(RunQuery("COMMIT"), 0);

        std::map<std::string, int> expected;  // by FN
        BeginSeenPass();
        for (int i = 1; i <= c.rows; ++i) {
            // For example, with every third row met, rows 3, 6, 7, 9, 12, … are met; with metEvery
            // 0, row 7 is not met either.
            const bool met = c.metEvery > 0 && (i % c.metEvery == 0 || i == 7);
            expected["f" + std::to_string(i)] = met ? 1 : 0;
            // Row 7 comes back changed; the rest as they were.
            if (i == 7 && met) {
                SongRecord rec;
                memset(&rec, 0, sizeof(rec));
                rec.mTime = 9;
                strcpy(rec.Path, "/m/");
                strcpy(rec.FN, "f7");
                ASSERT_EQ(StoreSong(7, &rec), 0);
            } else if (met) {
                ASSERT_EQ(MarkSongSeen((uint32_t)i), 0);
            }
        }
        SongRecord added;
        memset(&added, 0, sizeof(added));
        added.mTime = 3;
        strcpy(added.Path, "/m/");
        strcpy(added.FN, "new");
        // A brand-new ID stored during the pass must also end with Seen 1.
        ASSERT_EQ(StoreSong(100000, &added), 0);
        expected["new"] = 1;
        if (c.oddRow)
            expected["odd"] = 0;
        ASSERT_EQ(FinishSeenPass(), 0);

        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(g_ScanSettings.CachePath, &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        // typeof(Seen) must read "integer" for every row, so text and real flags must have been
        // rewritten, not left in place.
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT FN, typeof(Seen), Seen FROM Songs", -1, &st, nullptr), SQLITE_OK);
        std::map<std::string, int> found;
        while (sqlite3_step(st) == SQLITE_ROW) {
            const std::string fn = (const char*)sqlite3_column_text(st, 0);
            EXPECT_STREQ((const char*)sqlite3_column_text(st, 1), "integer") << fn;
            found[fn] = sqlite3_column_int(st, 2);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        EXPECT_EQ(found, expected);
    }
}

TEST(CacheOpen, FailureLeavesNoHandle) {
    TempDir tmp;
    UseHomeFolder(tmp.path());
    std::string data = tmp / "data";
    ASSERT_TRUE(MakeDir(data));
    // music.db is a folder: SQLite cannot open it.
    ASSERT_TRUE(MakeDir(data + "/music.db"));
    // A folder named music.db cannot be opened as a database, so the core does not start and no
    // handle is left behind.
    EXPECT_FALSE(InitScannerCore(nullptr, nullptr, SCAN_VARIANT_SONGSWEEP2, data.c_str()));
    EXPECT_FALSE(IsCacheOpen());
    CloseCache();
    // Closing with no open handle is harmless, and so is closing twice.
    CloseCache();
    // Opening fails when the parent folder does not exist.
    EXPECT_FALSE(OpenCache((tmp / "missing-folder/music.db").c_str()));
    EXPECT_FALSE(IsCacheOpen());
    ASSERT_TRUE(OpenCache((tmp / "fresh.db").c_str()));
    EXPECT_TRUE(IsCacheOpen());
    CloseCache();
    EXPECT_FALSE(IsCacheOpen());
}

}  // namespace
