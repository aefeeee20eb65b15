// The scan with several tag-reading threads against the one-thread scan, on
// a library made by the real encoders: the log, the cache rows (in their
// stored order) and the music database must be the same, byte for byte,
// for a first scan and for a rescan after files changed.

#include <sqlite3.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "GenLib.h"
#include "audio_fixture.h"
#include "scanner_test_util.h"
#include "share_util.h"
#include "scanwalk.h"

namespace {

// Counts the workers running while the walk logs; the scan runs on the test
// thread, so any started thread is a tag reader.
std::atomic<uint32_t> mostReaders{0};

void CountingSink(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void CountingSink(const char* fmt, ...) {
    uint32_t now = RunningThreadCount();
    uint32_t seen = mostReaders.load();
    while (now > seen && !mostReaders.compare_exchange_weak(seen, now)) {
    }
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    LogCapture::Sink("%s", buf);
}

// Every row of the cache in the order SQLite keeps them (the order the
// music database prints them in), one line each.
std::string DumpCache(const std::string& path) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open " + path;
    }
    sqlite3_exec(
        db, "SELECT rowid, ID, mTime, Path, FN, Title, Artist, Album, Genre, SongLen, Seen FROM Songs ORDER BY rowid",
        [](void* ctx, int n, char** values, char**) {
            std::string* s = static_cast<std::string*>(ctx);
            for (int i = 0; i < n; ++i)
                *s += std::string(values[i] ? values[i] : "NULL") + "|";
            *s += "\n";
            return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
}

struct ScanResult {
    std::vector<std::string> log;
    std::string cache;
    std::string database;
    uint32_t readers = 0;
};

class ThreadsTest : public ::testing::TestWithParam<std::tuple<ScanVariant, bool>> {
protected:
    void SetUp() override {
        UseHomeFolder(tmp.path());
        lib = tmp / "lib";
        out = tmp / "music.lmd";
        MakeDir(lib);
    }
    void TearDown() override {
        CloseCache();
        SetScanReaderThreads(0);
        SetZeroTestOnlyWhenRead(false);
        LogCapture::Take();
    }

    void Song(const std::string& rel, AudioFormat format, const std::string& title, int seconds = 1) {
        AudioTags tags;
        tags.title = title;
        tags.artist = "Artist of " + title;
        tags.album = "Album";
        tags.genre = "Test";
        std::string err;
        ASSERT_TRUE(MakeAudioFixture(lib + "/" + rel, format, tags, seconds, &err)) << err;
    }

    // One scan into the data folder of the given name with readers threads.
    ScanResult Scan(const std::string& dataName, int readers) {
        ScanResult r;
        const std::string data = tmp / dataName;
        MakeDir(data);
        EXPECT_TRUE(InitScannerCore(CountingSink, nullptr, std::get<0>(GetParam()), data.c_str()));
        SetScanReaderThreads(readers);
        SetZeroTestOnlyWhenRead(std::get<1>(GetParam()));
        {
            ScanSettingsLock lock;
            snprintf(g_ScanSettings.MusicFolder[0], SCAN_MAX_PATH, "%s/", lib.c_str());
            snprintf(g_ScanSettings.MusicFolder[1], SCAN_MAX_PATH, "%s/b/", lib.c_str());
            snprintf(g_ScanSettings.OutFile, SCAN_MAX_PATH, "%s", out.c_str());
        }
        LogCapture::Take();
        mostReaders = 0;
        EXPECT_TRUE(RunScanJob());
        r.readers = mostReaders;
        CloseCache();
        // The elapsed seconds are the one part of the log allowed to differ.
        static const std::regex seconds(" in [0-9]+ seconds");
        // So is the data folder, which the problem report's line names.
        for (std::string line : LogCapture::Take()) {
            const size_t at = line.find(data + "/");
            if (at != std::string::npos)
                line.replace(at, data.size(), "DATA");
            r.log.push_back(std::regex_replace(line, seconds, " in S seconds"));
        }
        r.cache = DumpCache(data + "/music.db");
        EXPECT_TRUE(ReadFile(out, &r.database));
        return r;
    }

    void ExpectSame(const ScanResult& one, const ScanResult& many) {
        EXPECT_EQ(0u, one.readers);
        // Three tag readers, and the helpers that read the listings ahead.
        EXPECT_GT(many.readers, 3u) << "the scan did not read on helper threads";
        EXPECT_EQ(one.log, many.log);
        EXPECT_EQ(one.cache, many.cache);
        EXPECT_EQ(one.database, many.database);
    }

    TempDir tmp;
    std::string lib, out;
};

TEST_P(ThreadsTest, ManyReadersGiveTheOneThreadResults) {
    // Enough files in every folder to keep three readers busy, of all three
    // encoders, with texts that the preparation changes.
    for (const char* dir : {"a", "b", "b/c", "d"})
        MakeDir(lib + "/" + dir);
    const AudioFormat formats[] = {AudioFormat::Mp3, AudioFormat::Flac, AudioFormat::Ogg};
    const char* dirs[] = {"", "a/", "b/", "b/c/", "d/"};
    int n = 0;
    for (const char* dir : dirs) {
        for (int i = 0; i < 9; ++i, ++n) {
            const AudioFormat f = formats[n % 3];
            std::string title = "Track " + std::to_string(n) + (n % 4 == 0 ? " Rock'n'Roll" : "");
            if (f != AudioFormat::Mp3 && n % 5 == 0)
                title += "\r\nsecond line";
            Song(std::string(dir) + "song" + std::to_string(n) + AudioFormatExtension(f), f, title, 1 + n % 3);
        }
    }
    // Two names that differ only in case share an ID; with the same
    // modification time the second is taken from the first one's row.
    Song("a/Twin.flac", AudioFormat::Flac, "Twin upper", 2);
    Song("a/twin.flac", AudioFormat::Flac, "Twin lower", 1);
    ASSERT_TRUE(SetFileMTime(lib + "/a/Twin.flac", 1500000000));
    ASSERT_TRUE(SetFileMTime(lib + "/a/twin.flac", 1500000000));
    ASSERT_TRUE(WriteFile(lib + "/d/zero.mp3", std::string(5000, '\0')));
    ASSERT_TRUE(WriteFile(lib + "/d/broken.ogg", "not an audio file"));

    ScanResult one = Scan("one", 1);
    ScanResult many = Scan("many", 3);
    ExpectSame(one, many);
    // The folder configured twice (b inside lib) is met twice: once read,
    // once a hit on the row just stored.
    ASSERT_FALSE(one.log.empty());
    EXPECT_TRUE(LogCapture::Contains(one.log, "files scanned in S seconds")) << one.log.back();

    // Touched, new, vanished and renamed files; the same change for both.
    for (int i : {1, 10, 20, 30})
        ASSERT_TRUE(SetFileMTime(lib + "/" + dirs[i / 9] + "song" + std::to_string(i) +
                                     AudioFormatExtension(formats[i % 3]),
                                 1600000000 + i));
    // The first twin changed: its new row must make the second one read
    // again, although the second one alone still matches the old row.
    ASSERT_TRUE(SetFileMTime(lib + "/a/Twin.flac", 1600000099));
    Song("b/c/new.ogg", AudioFormat::Ogg, "New one", 3);
    ASSERT_EQ(0, remove((lib + "/d/song39.mp3").c_str()));
    ASSERT_EQ(0, rename((lib + "/a/song9.mp3").c_str(), (lib + "/a/moved.mp3").c_str()));
    ScanResult oneAgain = Scan("one", 1);
    ScanResult manyAgain = Scan("many", 3);
    ExpectSame(oneAgain, manyAgain);
    EXPECT_NE(one.cache, oneAgain.cache);
}

// A share answers each request late; the walk keeps many in flight and
// takes the answers in its own order. What it writes must be what the
// one-thread walk of the same folder on the local disk writes: the log
// (folder by folder, line by line), the cache rows in their stored order and
// the music database, byte for byte. The share is mounted where the folder
// was, so the paths are the same.
TEST_P(ThreadsTest, ScanThroughADelayedShareWritesWhatTheFolderItselfGives) {
    if (!TestShare::Available())
        GTEST_SKIP() << "no FUSE here";
    // Folders of several sizes (one larger than a group of statuses), depth,
    // a hidden folder, files that are not music, and a folder that is also
    // configured on its own (b).
    const char* dirs[] = {"", "a/", "a/x/", "a/x/y/", "b/", "b/c/", "d/", ".hidden/"};
    for (const char* dir : dirs)
        if (*dir)
            MakeDir(lib + "/" + dir);
    const AudioFormat formats[] = {AudioFormat::Mp3, AudioFormat::Flac, AudioFormat::Ogg};
    int n = 0;
    for (const char* dir : dirs) {
        const int count = std::string(dir) == "d/" ? 40 : 4;
        for (int i = 0; i < count; ++i, ++n) {
            const AudioFormat f = formats[n % 3];
            Song(std::string(dir) + "song" + std::to_string(n) + AudioFormatExtension(f), f,
                 "Track " + std::to_string(n) + (n % 4 == 0 ? " Rock'n'Roll" : ""), 1 + n % 3);
        }
        ASSERT_TRUE(WriteFile(lib + "/" + dir + "cover.jpg", "not music"));
    }
    ASSERT_TRUE(WriteFile(lib + "/d/zero.mp3", std::string(5000, '\0')));
    ASSERT_TRUE(WriteFile(lib + "/d/broken.ogg", "not an audio file"));
    const std::string backing = tmp / "backing";

    ScanResult direct = Scan("direct", 1);
    ASSERT_EQ(0, rename(lib.c_str(), backing.c_str()));
    MakeDir(lib);
    TestShare::Options slow;
    slow.delayUs = 2000;
    {
        TestShare share(backing, lib, slow);
        ASSERT_TRUE(share.Mounted());
        ScanResult shared = Scan("shared", 0);
        EXPECT_GT(shared.readers, 1u) << "nothing was read ahead";
        EXPECT_EQ(direct.log, shared.log);
        EXPECT_EQ(direct.cache, shared.cache);
        EXPECT_EQ(direct.database, shared.database);
    }

    // Changes made behind the share, as another machine makes them: a rescan
    // through it and one of the folder itself must agree again.
    for (int i : {25, 33, 50})
        ASSERT_TRUE(SetFileMTime(backing + "/d/song" + std::to_string(i) + AudioFormatExtension(formats[i % 3]),
                                 1600000000 + i));
    ASSERT_EQ(0, remove((backing + "/a/song5.ogg").c_str()));
    ASSERT_TRUE(MakeDir(backing + "/b/c/new"));
    {
        AudioTags tags;
        tags.title = "New one";
        std::string err;
        ASSERT_TRUE(MakeAudioFixture(backing + "/b/c/new/new.flac", AudioFormat::Flac, tags, 2, &err)) << err;
    }
    ScanResult sharedAgain;
    {
        TestShare share(backing, lib, slow);
        ASSERT_TRUE(share.Mounted());
        sharedAgain = Scan("shared", 0);
    }
    ASSERT_EQ(0, rmdir(lib.c_str()));
    ASSERT_EQ(0, rename(backing.c_str(), lib.c_str()));
    ScanResult directAgain = Scan("direct", 1);
    EXPECT_EQ(directAgain.log, sharedAgain.log);
    EXPECT_EQ(directAgain.cache, sharedAgain.cache);
    EXPECT_EQ(directAgain.database, sharedAgain.database);
    EXPECT_NE(direct.cache, directAgain.cache);
}

INSTANTIATE_TEST_SUITE_P(Variants, ThreadsTest,
                         ::testing::Values(std::make_tuple(SCAN_VARIANT_SONGSWEEP, false),
                                           std::make_tuple(SCAN_VARIANT_SONGSWEEP2, false),
                                           std::make_tuple(SCAN_VARIANT_SONGSWEEP2, true)));

}  // namespace

namespace {

// The rows a rescan loads in one statement must answer as the keyed lookup
// of each file would: a row whose ID is not a song ID as an integer (hand
// edited, say) matches no file, even when its low 32 bits or its whole part
// would.
class BulkLookupTest : public EngineFixture {};

TEST_F(BulkLookupTest, RowsTheKeyedLookupCannotMatchAreNotFound) {
    const std::string lib = tmp / "lib";
    MakeDir(lib);
    AudioTags tags;
    tags.title = "Only";
    std::string err;
    ASSERT_TRUE(MakeAudioFixture(lib + "/only.flac", AudioFormat::Flac, tags, 1, &err)) << err;
    SetFolders(lib + "/");
    Scan();
    const uint32_t id = SongIdForPath((lib + "/only.flac").c_str());
    const std::string row = " WHERE ID=" + std::to_string(id);
    const struct {
        const char* what;
        std::string sql;
    } cases[] = {
        {"ID beyond 32 bits", "UPDATE Songs SET ID=ID+4294967296" + row},
        {"ID as a fraction", "UPDATE Songs SET ID=" + std::to_string(id) + ".5" + row},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scan();  // puts the row back under its own ID
        CloseCache();
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((data + "/music.db").c_str(), &db));
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, c.sql.c_str(), nullptr, nullptr, nullptr));
        sqlite3_close(db);
        ASSERT_TRUE(OpenCache((data + "/music.db").c_str()));
        std::vector<std::string> lines = Scan();
        EXPECT_TRUE(LogCapture::Contains(lines, "1 files scanned in")) << lines.size();
        EXPECT_TRUE(LogCapture::Contains(lines, "(0/1)")) << "the row was taken for the file's own";
    }
}

}  // namespace
