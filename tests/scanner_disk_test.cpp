// The scanner on full disks: a data folder that is full before a scan, a
// first scan that fills it, and a music database whose disk is full or whose
// folder is missing. Each time the message names the file and the system's
// reason, the previous files stay as they were, no temporary file is left,
// and the next scan after room is made completes. The disks are small tmpfs
// mounts of the test's own.
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_fixture.h"
#include "disk_util.h"
#include "musicdb.h"
#include "scancache.h"
#include "scanner.h"
#include "scanner_test_util.h"
#include "share_util.h"

namespace {

std::string IntegrityOf(const std::string& dbPath) {
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            result = (const char*)sqlite3_column_text(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return result;
}

// The engine's data folder on a small disk of its own; the music and the
// output elsewhere unless a test moves them.
class DiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseHomeFolder(tmp.path());
        music = tmp / "music";
        ASSERT_TRUE(MakeDir(music));
    }
    void TearDown() override {
        CloseCache();
        LogCapture::Take();
    }
    // Starts the engine on folder, as a program starting anew would.
    void Start(const std::string& folder) {
        CloseCache();
        ASSERT_TRUE(InitScannerCore(LogCapture::Sink, nullptr, SCAN_VARIANT_SONGSWEEP2, folder.c_str()));
        ScanSettingsLock lock;
        snprintf(g_ScanSettings.MusicFolder[0], SCAN_MAX_PATH, "%s", music.c_str());
        g_ScanSettings.MusicFolder[1][0] = g_ScanSettings.MusicFolder[2][0] = '\0';
        LogCapture::Take();
    }
    // count songs in folders of perFolder songs each.
    void Songs(int count, int perFolder, const std::string& prefix = "s") {
        AudioTags tags;
        tags.title = "A song title long enough to take some room in the cache";
        tags.artist = "Some artist";
        std::string err;
        const std::string first = tmp / "first.mp3";
        if (!FileExists(first)) {
            ASSERT_TRUE(MakeAudioFixture(first, AudioFormat::Mp3, tags, 1, &err)) << err;
        }
        std::string bytes;
        ASSERT_TRUE(ReadFile(first, &bytes));
        for (int i = 0; i < count; ++i) {
            const std::string dir = music + "/" + prefix + std::to_string(i / perFolder);
            MakeDir(dir);
            ASSERT_TRUE(WriteFile(dir + "/" + prefix + std::to_string(i) + ".mp3", bytes));
        }
    }
    std::vector<std::string> Scan() {
        RunScanJob();
        return LogCapture::Take();
    }

    TempDir tmp;
    std::string music;
};

// The issue as a new user met it: the data folder's disk is full when a
// rescan starts. The scan must say that the cache cannot be written, with
// its path and the reason, not send the user to check the music folders.
TEST_F(DiskTest, AFullDataFolderIsReportedAsTheCacheAndItsCauseNotAsMissingFiles) {
    SmallDisk disk(2048);
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here";
    Songs(20, 20);
    Start(disk.path());
    Scan();
    ASSERT_STREQ(g_ScanJob.statusText, "");
    const std::string db = disk.File("music.lmd");
    std::string before;
    ASSERT_TRUE(ReadFile(db, &before));

    // Closed first, as by a program that ended: closing folds the journal
    // into music.db and frees its room.
    CloseCache();
    disk.Fill("filler");
    Songs(5, 5, "new");
    Start(disk.path());
    auto lines = Scan();
    ASSERT_FALSE(lines.empty());
    const std::string last = lines.back();
    EXPECT_EQ(last.find("No files found"), std::string::npos) << last;
    EXPECT_NE(last.find(disk.File("music.db")), std::string::npos) << last;
    EXPECT_NE(last.find("No space left on device"), std::string::npos) << ::testing::PrintToString(lines);
    std::string after;
    ASSERT_TRUE(ReadFile(db, &after));
    EXPECT_EQ(after, before);
    EXPECT_EQ(TempFilesIn(disk.path()), std::vector<std::string>());

    // Room again: the next scan completes and takes the new songs.
    ASSERT_EQ(unlink(disk.File("filler").c_str()), 0);
    lines = Scan();
    EXPECT_STREQ(g_ScanJob.statusText, "") << ::testing::PrintToString(lines);
    EXPECT_EQ(g_ScanJob.songCount.load(), 25);
    CloseCache();
    EXPECT_EQ(IntegrityOf(disk.File("music.db")), "ok");
}

// A first scan whose cache fills the disk: the walk stops (every further
// song would fail alike) with a line naming the cache, the cache stays a
// sound database, and once there is room the next scan completes.
TEST_F(DiskTest, AFirstScanThatFillsTheDiskStopsKeepsTheCacheSoundAndTheNextScanCompletes) {
    SmallDisk disk(96);
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here";
    const int total = 2400;
    Songs(total, 100);
    Start(disk.path());
    auto lines = Scan();
    EXPECT_NE(std::string(g_ScanJob.statusText).find("not stored in the scan cache"), std::string::npos)
        << g_ScanJob.statusText;
    EXPECT_TRUE(LogCapture::Contains(lines, "The scan stops: the scan cache " + disk.File("music.db") +
                                                " cannot be written"))
        << ::testing::PrintToString(lines);
    EXPECT_LT(g_ScanJob.songCount.load(), total);
    EXPECT_FALSE(FileExists(disk.File("music.lmd")));
    EXPECT_EQ(TempFilesIn(disk.path()), std::vector<std::string>());
    CloseCache();
    EXPECT_EQ(IntegrityOf(disk.File("music.db")), "ok");

    ASSERT_TRUE(disk.Resize(8192));
    Start(disk.path());
    lines = Scan();
    EXPECT_STREQ(g_ScanJob.statusText, "") << ::testing::PrintToString(lines);
    EXPECT_EQ(g_ScanJob.songCount.load(), total);
    std::map<std::string, XmlElement> songs;
    std::string err;
    ASSERT_TRUE(ReadMusicDb(disk.File("music.lmd"), &songs, nullptr, &err)) << err;
    EXPECT_EQ(songs.size(), (size_t)total);
}

// The same on a disk that fails its writes (the tests' share answering EIO
// to every write of the output): the previous database stays whole.
TEST_F(DiskTest, AMusicDatabaseOnADiskThatFailsItsWritesKeepsThePreviousOne) {
    if (!TestShare::Available()) GTEST_SKIP() << "no test share here";
    Songs(50, 50);
    const std::string data = tmp / "data", backing = tmp / "backing", mnt = tmp / "mnt";
    ASSERT_TRUE(MakeDir(data) && MakeDir(backing) && MakeDir(mnt));
    TestShare::Options o;
    o.failAfter = 0;
    o.failOps = "write";
    o.failPath = "out.lm";
    TestShare share(backing, mnt, o);
    ASSERT_TRUE(share.Mounted());
    Start(data);
    for (bool compress : {false, true}) {
        const std::string name = compress ? "out.lmz" : "out.lmd";
        const std::string previous = "previous " + name;
        ASSERT_TRUE(WriteFile(backing + "/" + name, previous));
        {
            ScanSettingsLock lock;
            snprintf(g_ScanSettings.OutFile, SCAN_MAX_PATH, "%s", (mnt + "/" + name).c_str());
            g_ScanSettings.Compress = compress;
        }
        auto lines = Scan();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(std::string(g_ScanJob.statusText), "") << name;
        EXPECT_NE(lines.back().find("(" + mnt + "/" + name + ": Input/output error)"), std::string::npos)
            << lines.back();
        std::string now;
        ASSERT_TRUE(ReadFile(backing + "/" + name, &now));
        EXPECT_EQ(now, previous);
        EXPECT_EQ(TempFilesIn(backing), std::vector<std::string>()) << name;
    }
}

// A song whose read fails half way through a scan (a failing disk or
// share): reported with its reason, left out of the cache so the next scan
// tries it again, and the scan goes on with the other songs; with one
// reader thread and with several.
TEST_F(DiskTest, ASongWhoseReadFailsIsReportedAndTheScanGoesOn) {
    if (!TestShare::Available()) GTEST_SKIP() << "no test share here";
    const std::string backing = tmp / "songs", data = tmp / "data", mnt = tmp / "mnt";
    ASSERT_TRUE(MakeDir(data) && MakeDir(mnt));
    music = backing;
    ASSERT_TRUE(MakeDir(music));
    Songs(30, 10);
    ASSERT_EQ(rename((backing + "/s1/s15.mp3").c_str(), (backing + "/s1/bad15.mp3").c_str()), 0);
    TestShare::Options o;
    o.failAfter = 0;
    o.failOps = "read";
    o.failPath = "bad15";
    TestShare share(backing, mnt, o);
    ASSERT_TRUE(share.Mounted());
    music = mnt;
    const std::string bad = mnt + "/s1/bad15.mp3";
    for (int threads : {1, 3}) {
        SetScanReaderThreads(threads);
        Start(data);
        WipeCache();
        LogCapture::Take();
        auto lines = Scan();
        EXPECT_TRUE(LogCapture::Contains(lines, "Could not read " + bad + " (Input/output error)"))
            << threads << ::testing::PrintToString(lines);
        EXPECT_FALSE(LogCapture::Contains(lines, "begins with all zeros")) << ::testing::PrintToString(lines);
        EXPECT_STREQ(g_ScanJob.statusText, "") << threads;
        EXPECT_EQ(g_ScanJob.songCount.load(), 29) << threads;
        std::map<std::string, XmlElement> songs;
        std::string err;
        ASSERT_TRUE(ReadMusicDb(g_ScanSettings.OutFile, &songs, nullptr, &err)) << err;
        EXPECT_EQ(songs.size(), 29u);
        EXPECT_EQ(songs.count("bad15.mp3"), 0u);
    }
    SetScanReaderThreads(0);

    // Readable again: the next scan takes it.
    share.StopFailing();
    Scan();
    EXPECT_EQ(g_ScanJob.songCount.load(), 30);
}

// scanner.conf on a full disk and on a disk that fails its writes: the
// reason names the file and the system's error, the previous settings stay,
// no temporary file is left.
TEST_F(DiskTest, SettingsThatCannotBeSavedSayWhichFileAndWhyAndKeepThePreviousOnes) {
    const std::string data = tmp / "data";
    ASSERT_TRUE(MakeDir(data));
    Start(data);
    const std::string previous = "Main {\n\tOutFile previous.lmd\n};\n";

    SmallDisk disk(64);
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here";
    const std::string full = disk.File("scanner.conf");
    ASSERT_TRUE(disk.Write("scanner.conf", previous));
    disk.Fill("filler");
    {
        ScanSettingsLock lock;
        snprintf(g_ScanSettings.ConfigPath, SCAN_MAX_PATH, "%s", full.c_str());
    }
    std::string why;
    EXPECT_FALSE(SaveScanSettings(&why));
    EXPECT_EQ(why, "cannot write " + full + ": No space left on device");
    std::string now;
    ASSERT_TRUE(ReadFile(full, &now));
    EXPECT_EQ(now, previous);
    EXPECT_EQ(TempFilesIn(disk.path()), std::vector<std::string>());

    if (!TestShare::Available()) return;
    const std::string backing = tmp / "backing", mnt = tmp / "mnt";
    ASSERT_TRUE(MakeDir(backing) && MakeDir(mnt));
    ASSERT_TRUE(WriteFile(backing + "/scanner.conf", previous));
    TestShare::Options o;
    o.failAfter = 0;
    o.failOps = "write";
    o.failPath = "scanner.conf.";
    TestShare share(backing, mnt, o);
    ASSERT_TRUE(share.Mounted());
    {
        ScanSettingsLock lock;
        snprintf(g_ScanSettings.ConfigPath, SCAN_MAX_PATH, "%s", (mnt + "/scanner.conf").c_str());
    }
    EXPECT_FALSE(SaveScanSettings(&why));
    EXPECT_NE(why.find(mnt + "/scanner.conf"), std::string::npos) << why;
    EXPECT_NE(why.find("Input/output error"), std::string::npos) << why;
    ASSERT_TRUE(ReadFile(backing + "/scanner.conf", &now));
    EXPECT_EQ(now, previous);
    EXPECT_EQ(TempFilesIn(backing), std::vector<std::string>());
}

// The music database on a full disk, and in a folder that does not exist:
// the program's own text, then the file and the system's reason; the previous
// database whole; no temporary file.
TEST_F(DiskTest, AMusicDatabaseThatCannotBeWrittenSaysWhichFileAndWhy) {
    SmallDisk out(64);
    if (!out.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here";
    Songs(600, 600);
    const std::string data = tmp / "data";
    ASSERT_TRUE(MakeDir(data));
    Start(data);
    const std::string previous = "the previous database, which must survive";
    struct Case {
        const char* what;
        std::string outFile;
        bool compress;
        const char* text;
        const char* reason;
    } cases[] = {
        {"plain, full disk", out.File("music.lmd"), false, "Error saving file! Make sure it is not in use...",
         "No space left on device"},
        {"compressed, full disk", out.File("music.lmz"), true, "Error writing output file!",
         "No space left on device"},
        {"plain, missing folder", tmp / "missing/music.lmd", false,
         "Error saving file! Make sure it is not in use...", "No such file or directory"},
        {"compressed, missing folder", tmp / "missing/music.lmz", true, "Error opening output file!",
         "No such file or directory"},
    };
    for (const Case& c : cases) {
        const bool exists = c.outFile.rfind(out.path(), 0) == 0;
        if (exists) {
            ASSERT_TRUE(out.Write(c.compress ? "music.lmz" : "music.lmd", previous));
            out.Fill("filler");
        }
        {
            ScanSettingsLock lock;
            snprintf(g_ScanSettings.OutFile, SCAN_MAX_PATH, "%s", c.outFile.c_str());
            g_ScanSettings.Compress = c.compress;
        }
        auto lines = Scan();
        ASSERT_FALSE(lines.empty()) << c.what;
        EXPECT_STREQ(g_ScanJob.statusText, c.text) << c.what;
        const std::string expected = std::string(c.text) + " (" + c.outFile + ": " + c.reason + ")";
        EXPECT_EQ(lines.back(), expected) << c.what;
        EXPECT_EQ(ScanResultText(), expected) << c.what;
        if (exists) {
            std::string now;
            ASSERT_TRUE(ReadFile(c.outFile, &now)) << c.what;
            EXPECT_EQ(now, previous) << c.what;
            EXPECT_EQ(TempFilesIn(out.path()), std::vector<std::string>()) << c.what;
            unlink(out.File("filler").c_str());
        }
    }
}

}  // namespace
