// Songs the scan cannot reach are not taken for deleted: folders that cannot
// be read, music folders that hold no music now (an unmounted share's mount
// point), and a share that goes away between two scans or during one. Real
// folders, real audio files, real FUSE mounts; permission cases run the
// command-line scanner as an unprivileged user (root passes every check).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_fixture.h"
#include "scanner.h"
#include "scanner_test_util.h"
#include "share_util.h"

namespace {

// Writes n one-second songs named <prefix>1.flac ... into dir (made when
// missing); the names are unique across a test, as the database is read
// by file name.
void MakeSongs(const std::string& dir, const std::string& prefix, int n) {
    ASSERT_TRUE(MakeDir(dir) || FileExists(dir)) << dir;
    for (int i = 1; i <= n; ++i) {
        std::string err;
        AudioTags tags;
        tags.title = prefix + " title " + std::to_string(i);
        ASSERT_TRUE(MakeAudioFixture(dir + "/" + prefix + std::to_string(i) + ".flac", AudioFormat::Flac, tags, 1,
                                     &err))
            << err;
    }
}

std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.find(part) != std::string::npos)
            out.push_back(l);
    return out;
}

class KeepTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        a = tmp / "a";
        b = tmp / "b";
        MakeSongs(a, "a", 2);
        MakeSongs(a + "/sub", "s", 3);
        MakeSongs(b, "b", 2);
        SetFolders(a, b);
    }
    void TearDown() override {
        SetAcceptRemovals(false);
        EngineFixture::TearDown();
    }
    // One scan; its lines in *lines; the songs of the database by file name
    // (empty when none was written).
    std::map<std::string, XmlElement> ScanSongs(std::vector<std::string>* lines) {
        *lines = Scan();
        std::map<std::string, XmlElement> songs;
        std::string error;
        if (g_ScanJob.statusText[0] == '\0') {
            EXPECT_TRUE(ReadMusicDb(data + "/music.lmd", &songs, nullptr, &error)) << error;
        }
        return songs;
    }

    std::string a, b;
};

const char* const kAllSongs[] = {"a1.flac", "a2.flac", "s1.flac", "s2.flac", "s3.flac", "b1.flac", "b2.flac"};

// Each way a folder can be unreachable while its songs are still there
// (as far as anyone knows): the folder's songs stay, with one line, scan
// after scan, and the first scan that reaches it again is a clean one.
TEST_F(KeepTest, AFolderThatCannotBeReadKeepsItsSongsFromTheLastScan) {
    struct Case {
        const char* name;
        std::string folder;  // what cannot be read, as the line names it
        int songs;
        std::function<void()> breakIt, mendIt;
    };
    const std::string sub = a + "/sub", away = tmp / "away";
    const Case cases[] = {
        {"music folder renamed away", b + "/", 2, [&] { ASSERT_EQ(rename(b.c_str(), away.c_str()), 0); },
         [&] { ASSERT_EQ(rename(away.c_str(), b.c_str()), 0); }},
        {"sub-folder now a link that leads nowhere", sub + "/", 3,
         [&] {
             ASSERT_EQ(rename(sub.c_str(), away.c_str()), 0);
             ASSERT_EQ(symlink((tmp / "share/not-mounted").c_str(), sub.c_str()), 0);
         },
         [&] {
             ASSERT_EQ(unlink(sub.c_str()), 0);
             ASSERT_EQ(rename(away.c_str(), sub.c_str()), 0);
         }},
        {"music folder now a link that leads nowhere", b + "/", 2,
         [&] {
             ASSERT_EQ(rename(b.c_str(), away.c_str()), 0);
             ASSERT_EQ(symlink((tmp / "share/not-mounted").c_str(), b.c_str()), 0);
         },
         [&] {
             ASSERT_EQ(unlink(b.c_str()), 0);
             ASSERT_EQ(rename(away.c_str(), b.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        ASSERT_EQ(ScanSongs(&lines).size(), 7u) << ::testing::PrintToString(lines);
        c.breakIt();
        const std::string kept = "Could not read " + c.folder + " (No such file or directory); kept its " +
                                 std::to_string(c.songs) + " songs from the last scan.";
        // Twice: a scan that kept songs must leave them to the next one.
        for (int round = 0; round < 2; ++round) {
            std::map<std::string, XmlElement> songs = ScanSongs(&lines);
            for (const char* fn : kAllSongs)
                EXPECT_EQ(songs.count(fn), 1u) << fn << " round " << round;
            EXPECT_EQ(Matching(lines, "Could not read "), std::vector<std::string>{kept});
            EXPECT_EQ(g_ScanJob.keptCount, c.songs);
            EXPECT_EQ(g_ScanJob.songCount, 7);
            EXPECT_EQ(ResultLine(lines), "Music database written to " + data + "/music.lmd (7 files, 7 seconds of "
                                         "music); " + std::to_string(c.songs) +
                                         " of the songs were kept from the last scan: see the lines above.");
            // The kept songs are printed as the last scan had them.
            EXPECT_EQ(songs["s2.flac"].attrs["Title"], "s title 2");
            EXPECT_EQ(songs["b1.flac"].attrs["SongLen"], "1");
        }
        c.mendIt();
        ScanSongs(&lines);
        EXPECT_EQ(g_ScanJob.keptCount, 0);
        EXPECT_EQ(Matching(lines, "kept"), std::vector<std::string>());
        EXPECT_EQ(ResultLine(lines), "Music database written to " + data + "/music.lmd (7 files, 7 seconds of music).");
    }
}

// Keeping must not hide a real deletion: songs deleted from folders that
// can be read leave the database at once.
TEST_F(KeepTest, SongsDeletedFromFoldersThatCanBeReadLeaveTheDatabase) {
    std::vector<std::string> lines;
    ASSERT_EQ(ScanSongs(&lines).size(), 7u);
    ASSERT_EQ(system(("rm -r '" + a + "/sub'").c_str()), 0);
    ASSERT_EQ(unlink((b + "/b1.flac").c_str()), 0);
    std::map<std::string, XmlElement> songs = ScanSongs(&lines);
    EXPECT_EQ(songs.size(), 3u);
    EXPECT_EQ(songs.count("s1.flac") + songs.count("b1.flac"), 0u);
    EXPECT_EQ(g_ScanJob.keptCount, 0);
    EXPECT_EQ(Matching(lines, "kept"), std::vector<std::string>());
}

// An unmounted share leaves its mount point: an empty folder.
TEST_F(KeepTest, AMusicFolderThatHoldsNoMusicNowKeepsItsSongsUntilTheRemovalIsAccepted) {
    std::vector<std::string> lines;
    ASSERT_EQ(ScanSongs(&lines).size(), 7u);
    const std::string away = tmp / "away";
    ASSERT_TRUE(MakeDir(away));
    for (const char* fn : {"b1.flac", "b2.flac"})
        ASSERT_EQ(rename((b + "/" + fn).c_str(), (away + "/" + fn).c_str()), 0);
    ASSERT_TRUE(WriteFile(b + "/readme.txt", "not music"));
    const std::string keptLine = b + "/ holds no songs now; kept its 2 songs from the last scan. If they were removed "
                                     "on purpose, scan with songsweep-cli --accept-removals, or answer Yes when the "
                                     "scanner window asks.";

    for (int round = 0; round < 2; ++round) {
        std::map<std::string, XmlElement> songs = ScanSongs(&lines);
        EXPECT_EQ(songs.size(), 7u) << round;
        EXPECT_EQ(Matching(lines, "holds no songs"), std::vector<std::string>{keptLine});
        EXPECT_EQ(g_ScanJob.keptCount, 2);
        ASSERT_EQ(g_ScanJob.emptyFolders.size(), 1u);
        EXPECT_EQ(g_ScanJob.emptyFolders[0].folder, b + "/");
        EXPECT_EQ(g_ScanJob.emptyFolders[0].songs, 2);
    }

    // Accepted for one scan (a window's Yes): gone, and the next scan has
    // nothing left to keep.
    AcceptRemovalOnce(b);
    std::map<std::string, XmlElement> songs = ScanSongs(&lines);
    EXPECT_EQ(songs.size(), 5u);
    EXPECT_EQ(Matching(lines, "holds no songs"),
              std::vector<std::string>{b + "/ holds no songs now (2 at the last scan); they are left out of the "
                                           "music database, as asked."});
    EXPECT_EQ(g_ScanJob.keptCount, 0);
    EXPECT_TRUE(g_ScanJob.emptyFolders.empty());
    EXPECT_EQ(ScanSongs(&lines).size(), 5u);
    EXPECT_EQ(Matching(lines, "holds no songs"), std::vector<std::string>());

    // Accepted for every scan (--accept-removals).
    for (const char* fn : {"b1.flac", "b2.flac"})
        ASSERT_EQ(rename((away + "/" + fn).c_str(), (b + "/" + fn).c_str()), 0);
    ASSERT_EQ(ScanSongs(&lines).size(), 7u);
    ASSERT_EQ(unlink((b + "/b1.flac").c_str()), 0);
    ASSERT_EQ(unlink((b + "/b2.flac").c_str()), 0);
    SetAcceptRemovals(true);
    EXPECT_EQ(ScanSongs(&lines).size(), 5u);
    EXPECT_EQ(g_ScanJob.keptCount, 0);
}

// Every folder configured: nothing met at all is no reason to write an
// empty database either.
TEST_F(KeepTest, AllMusicFoldersUnreachableStillWritesTheLastScansSongs) {
    std::vector<std::string> lines;
    ASSERT_EQ(ScanSongs(&lines).size(), 7u);
    ASSERT_EQ(rename(a.c_str(), (tmp / "a.away").c_str()), 0);
    ASSERT_EQ(rename(b.c_str(), (tmp / "b.away").c_str()), 0);
    EXPECT_EQ(ScanSongs(&lines).size(), 7u);
    EXPECT_EQ(g_ScanJob.keptCount, 7);
    EXPECT_EQ(Matching(lines, " files scanned in ").at(0).substr(0, 19), "0 files scanned in ");
    EXPECT_EQ(Matching(lines, "Could not read ").size(), 2u);
}

}  // namespace

namespace {

// songsweep-cli as its own process, as a scheduled job runs it.
class CliKeepTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseHomeFolder(tmp.path());
        // The unprivileged user must reach the files below.
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        data = tmp / "data";
        music = tmp / "music";
        out = data + "/music.lmd";
        ASSERT_TRUE(MakeDir(data));
        ASSERT_TRUE(GiveToUnprivileged(data));
        MakeSongs(music, "m", 2);
        MakeSongs(music + "/sub", "s", 3);
    }
    RunResult Run(std::vector<std::string> args, bool unprivileged = false) {
        std::vector<std::string> all = {SONGSWEEP_CLI, "--data-dir", data};
        all.insert(all.end(), args.begin(), args.end());
        ProgramOptions opts;
        opts.unprivileged = unprivileged;
        return RunToEnd(all, tmp / "cli.out", tmp / "cli.err", opts);
    }
    std::map<std::string, XmlElement> Songs() {
        std::map<std::string, XmlElement> songs;
        std::string error;
        EXPECT_TRUE(ReadMusicDb(out, &songs, nullptr, &error)) << error;
        return songs;
    }
    // The result line of the program's output (the problem list may follow it).
    static std::string LastLine(const std::string& text) {
        std::vector<std::string> lines;
        size_t at = 0;
        for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(text.substr(at, nl - at));
        if (at < text.size())
            lines.push_back(text.substr(at));
        return ResultLine(lines);
    }

    TempDir tmp;
    std::string data, music, out;
};

// chmod 000 stops only an unprivileged user, so the scan runs as one.
TEST_F(CliKeepTest, AnUnreadableSubFolderAndFileKeepTheirSongsAndTheExitStatusSaysSo) {
    RunResult r = Run({"--folder", music}, true);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(Songs().size(), 5u);

    const std::string sub = music + "/sub", changed = music + "/m2.flac";
    ASSERT_EQ(chmod(sub.c_str(), 0), 0);
    // A file changed since (new modification time) that cannot be read
    // would be stored without tags and length, and kept so.
    ASSERT_TRUE(SetFileMTime(changed, 1700000000));
    ASSERT_EQ(chmod(changed.c_str(), 0), 0);
    for (const char* option : {"", "--accept-removals"}) {
        SCOPED_TRACE(option);
        std::vector<std::string> args = {"--folder", music};
        if (*option)
            args.push_back(option);
        r = Run(args, true);
        EXPECT_EQ(r.status, 4) << r.out << r.err;
        EXPECT_NE(r.out.find("\nCould not read " + sub + "/ (Permission denied); kept its 3 songs from the last "
                                                          "scan.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("\nCould not read " + changed +
                             " (Permission denied); kept its song from the last scan.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(LastLine(r.out), "Music database written to " + out +
                                       " (5 files, 5 seconds of music); 4 of the songs were kept from the last "
                                       "scan: see the lines above.");
        std::map<std::string, XmlElement> songs = Songs();
        EXPECT_EQ(songs.size(), 5u);
        EXPECT_EQ(songs["m2.flac"].attrs["Title"], "m title 2");
        EXPECT_EQ(songs["m2.flac"].attrs["SongLen"], "1");
        EXPECT_EQ(songs.count("s3.flac"), 1u);
    }

    ASSERT_EQ(chmod(sub.c_str(), 0755), 0);
    ASSERT_EQ(chmod(changed.c_str(), 0644), 0);
    r = Run({"--folder", music}, true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("kept"), std::string::npos) << r.out;
    EXPECT_EQ(Songs().size(), 5u);
}

TEST_F(CliKeepTest, AnEmptyMusicFolderIsWrittenWithoutItsSongsOnlyWithAcceptRemovals) {
    const std::string other = tmp / "other";
    MakeSongs(other, "o", 1);
    RunResult r = Run({"--folder", music, "--folder", other});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(system(("rm -r '" + music + "'/*").c_str()), 0);

    r = Run({"--folder", music, "--folder", other});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_NE(r.out.find("\n" + music + "/ holds no songs now; kept its 5 songs from the last scan. If they were "
                                        "removed on purpose, scan with songsweep-cli --accept-removals, or answer "
                                        "Yes when the scanner window asks.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Songs().size(), 6u);

    r = Run({"--folder", music, "--folder", other, "--accept-removals"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Songs().size(), 1u);
    // Accepted once is done: the next scan has nothing to keep.
    r = Run({"--folder", music, "--folder", other});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Songs().size(), 1u);
}

}  // namespace

namespace {

// A music folder on the project's test share, beside a local one.
class ShareKeepTest : public EngineFixture {
protected:
    static const int kFolders = 40;  // on the share, two songs each

    void SetUp() override {
        if (!TestShare::Available())
            GTEST_SKIP() << "no test share (libfuse3 or /dev/fuse missing)";
        EngineFixture::SetUp();
        local = tmp / "local";
        backing = tmp / "backing";
        mnt = tmp / "mnt";
        MakeSongs(local, "l", 2);
        ASSERT_TRUE(MakeDir(backing));
        for (int i = 0; i < kFolders; ++i)
            MakeSongs(backing + "/d" + std::to_string(i), "d" + std::to_string(i) + "-", 2);
        ASSERT_TRUE(MakeDir(mnt));
        SetFolders(local, mnt);
    }
    void TearDown() override {
        share.reset();
        EngineFixture::TearDown();
    }
    void Mount(const TestShare::Options& options = TestShare::Options()) {
        share.reset();
        share.reset(new TestShare(backing, mnt, options));
        ASSERT_TRUE(share->Mounted());
    }
    std::map<std::string, XmlElement> Songs() {
        std::map<std::string, XmlElement> songs;
        std::string error;
        EXPECT_TRUE(ReadMusicDb(data + "/music.lmd", &songs, nullptr, &error)) << error;
        return songs;
    }
    // The lines logged so far by a job running on its thread.
    static std::vector<std::string> LinesSoFar() {
        std::lock_guard<std::mutex> lock(LogCapture::Mutex());
        return LogCapture::Lines();
    }

    std::string local, backing, mnt;
    std::unique_ptr<TestShare> share;
};

TEST_F(ShareKeepTest, AShareGoneBetweenTwoScansKeepsItsSongs) {
    const size_t all = 2 + 2 * kFolders;
    Mount();
    Scan();
    ASSERT_EQ(Songs().size(), all);

    // Its server killed: every operation answers ENOTCONN.
    share->Kill();
    std::vector<std::string> lines = Scan();
    EXPECT_EQ(Songs().size(), all);
    EXPECT_EQ(Matching(lines, "Could not read "),
              std::vector<std::string>{"Could not read " + mnt + "/ (Transport endpoint is not connected); kept its " +
                                       std::to_string(2 * kFolders) + " songs from the last scan."});
    EXPECT_EQ(g_ScanJob.keptCount, 2 * kFolders);

    // Unmounted: the mount point is an empty folder.
    share->Unmount();
    lines = Scan();
    EXPECT_EQ(Songs().size(), all);
    EXPECT_EQ(Matching(lines, "holds no songs now").size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(g_ScanJob.keptCount, 2 * kFolders);

    // Back: a clean scan that reads nothing again.
    Mount();
    lines = Scan();
    EXPECT_EQ(Songs().size(), all);
    EXPECT_EQ(g_ScanJob.keptCount, 0);
    EXPECT_EQ(g_ScanJob.cacheMisses, 0);
}

// One folder of the share fails while the rest answers: only its songs are
// kept, for each way a share can refuse.
TEST_F(ShareKeepTest, AShareFolderThatFailsKeepsItsSongsWhileTheRestIsScanned) {
    long long changedAt = 1700000000;
    for (const char* error : {"EIO", "ESTALE", "EACCES", "ENOTCONN"}) {
        SCOPED_TRACE(error);
        ++changedAt;
        TestShare::Options o;
        o.error = error;
        o.failPath = "/d7";  // the folder and what is in it
        Mount(o);
        Scan();
        ASSERT_EQ(Songs().size(), 2u + 2 * kFolders);
        share->StartFailing();
        // A song changed meanwhile elsewhere on the share is read again.
        ASSERT_TRUE(SetFileMTime(backing + "/d8/d8-1.flac", changedAt));
        std::vector<std::string> lines = Scan();
        std::map<std::string, XmlElement> songs = Songs();
        EXPECT_EQ(songs.size(), 2u + 2 * kFolders);
        EXPECT_EQ(songs["d7-2.flac"].attrs["Title"], "d7- title 2");
        std::vector<std::string> kept = Matching(lines, "Could not read ");
        ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_EQ(kept[0].rfind("Could not read " + mnt + "/d7/ (", 0), 0u) << kept[0];
        EXPECT_NE(kept[0].find("); kept its 2 songs from the last scan."), std::string::npos) << kept[0];
        EXPECT_EQ(g_ScanJob.keptCount, 2);
        EXPECT_EQ(songs["d8-1.flac"].attrs["mTime"], std::to_string(changedAt));
        share->StopFailing();
    }
}

// A file of the share whose content cannot be read: its last row stands
// instead of a row without tags or length.
TEST_F(ShareKeepTest, AChangedFileThatCannotBeReadKeepsItsLastRow) {
    TestShare::Options o;
    o.failOps = "read";
    o.failPath = "d3-1.flac";
    Mount(o);
    Scan();
    ASSERT_TRUE(SetFileMTime(backing + "/d3/d3-1.flac", 1700000000));
    share->StartFailing();
    std::vector<std::string> lines = Scan();
    EXPECT_EQ(Matching(lines, "Could not read "),
              std::vector<std::string>{"Could not read " + mnt +
                                       "/d3/d3-1.flac (Input/output error); kept its song from the last scan."});
    std::map<std::string, XmlElement> songs = Songs();
    EXPECT_EQ(songs["d3-1.flac"].attrs["Title"], "d3- title 1");
    EXPECT_EQ(songs["d3-1.flac"].attrs["SongLen"], "1");
    // Once it can be read, it is read again.
    EXPECT_NE(songs["d3-1.flac"].attrs["mTime"], "1700000000");
    share->StopFailing();
    Scan();
    EXPECT_EQ(Songs()["d3-1.flac"].attrs["mTime"], "1700000000");
}

// The share goes away in the middle of a scan (its server killed, or every
// operation failing): the walk ends there, instead of failing (or waiting
// for a time-out) file by file; nothing is written; and the next scan still
// knows the share's songs.
TEST_F(ShareKeepTest, AShareGoneDuringAScanEndsItAndKeepsThePreviousDatabase) {
    struct Case {
        const char* name;
        bool kill;
        const char* reason;
    };
    // One thread: folders listed ahead of the walk before the share went
    // away would be applied after it, which says nothing of where it stopped.
    SetScanReaderThreads(1);
    struct ResetThreads {
        ~ResetThreads() { SetScanReaderThreads(0); }
    } resetThreads;
    for (const Case& c : {Case{"server killed", true, "Transport endpoint is not connected"},
                          Case{"every operation fails", false, "Input/output error"}}) {
        SCOPED_TRACE(c.name);
        TestShare::Options o;
        o.delayUs = 3000;  // a slow share, so the scan is still under way
        Mount(o);
        Scan();
        std::string before;
        ASSERT_TRUE(ReadFile(data + "/music.lmd", &before));
        ASSERT_EQ(Songs().size(), 2u + 2 * kFolders);

        ASSERT_NE(StartScanJob(), nullptr);
        const std::string marker = "ScanDir: " + mnt + "/d";
        bool underWay = false;
        for (int i = 0; i < 60000 && !underWay; ++i) {
            underWay = Matching(LinesSoFar(), marker).size() >= 3;
            if (!underWay)
                usleep(1000);
        }
        ASSERT_TRUE(underWay);
        if (c.kill)
            share->Kill();
        else
            share->StartFailing();
        ASSERT_TRUE(WaitForScanEnd(120000));
        std::vector<std::string> lines = LogCapture::Take();
        const std::string lost = "The music folder " + mnt + "/ stopped answering during the scan (" + c.reason +
                                 "); the music database was not written, the previous one stays.";
        EXPECT_EQ(std::string(g_ScanJob.statusText), lost);
        EXPECT_EQ(ResultLine(lines), lost);
        EXPECT_TRUE(g_ScanJob.folderLost);
        // The walk stopped where the share went away.
        EXPECT_LT(Matching(lines, marker).size(), (size_t)kFolders - 5) << ::testing::PrintToString(lines);
        EXPECT_EQ(Matching(lines, "Could not read "), std::vector<std::string>());
        std::string after;
        ASSERT_TRUE(ReadFile(data + "/music.lmd", &after));
        EXPECT_EQ(after, before);

        // Still gone at the next scan: its songs are kept from the last
        // complete one.
        lines = Scan();
        EXPECT_EQ(Songs().size(), 2u + 2 * kFolders);
        EXPECT_EQ(g_ScanJob.keptCount, 2 * kFolders) << ::testing::PrintToString(lines);
        share.reset();
    }
}

}  // namespace
