// songsweep-cli --watch as a process on real folders with real encoded
// files: changes reach the database after the settle time, a burst of
// copies gives one or two rescans, lost events and missing watches lead to
// full rescans, a scanner holding the data folder is waited for, and a stop
// signal in the middle of a write keeps the last database.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio_fixture.h"
#include "scanner_stop_util.h"
#include "scanner_test_util.h"

namespace {

// Sets an environment variable for the programs started while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }

private:
    const char* name_;
};

// A FUSE file system over a folder (bindfs), as a network share looks to
// the watcher: changes made in the backing folder are not signalled at the
// mount point. Unmounted when it goes.
class FuseMount {
public:
    FuseMount(const std::string& backing, const std::string& point) : point_(point) {
        mounted_ = system(("bindfs '" + backing + "' '" + point + "' 2>/dev/null").c_str()) == 0;
    }
    ~FuseMount() { Unmount(); }
    bool mounted() const { return mounted_; }
    bool Unmount() {
        if (!mounted_)
            return true;
        mounted_ = system(("fusermount -u '" + point_ + "' || fusermount -u -z '" + point_ + "'").c_str()) != 0;
        return !mounted_;
    }
    static bool Available() { return system("command -v bindfs >/dev/null && test -e /dev/fuse") == 0; }

private:
    std::string point_;
    bool mounted_ = false;
};

class WatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseHomeFolder(tmp.path());
        data = tmp / "data";
        music = tmp / "music";
        outside = tmp / "outside";
        out = tmp / "db.lmd";
        ASSERT_TRUE(MakeDir(music));
        ASSERT_TRUE(MakeDir(outside));
        Song(music + "/first.flac", "First");
    }
    void Song(const std::string& path, const std::string& title, AudioFormat format = AudioFormat::Flac) {
        AudioTags tags;
        tags.title = title;
        std::string err;
        ASSERT_TRUE(MakeAudioFixture(path, format, tags, 1, &err)) << err;
    }
    // Copies a file as a copying program does: created, written, closed.
    static bool Copy(const std::string& from, const std::string& to) {
        std::string bytes;
        return ReadFile(from, &bytes) && WriteFile(to, bytes);
    }
    bool StartWatch(const std::vector<std::string>& extra = {}, const char* settle = "0.3") {
        std::vector<std::string> args = {SONGSWEEP_CLI, "--watch", "--settle", settle, "--data-dir",
                                         data,          "--folder", music,     "--out",      out};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!watcher.Start(args, tmp / "watch.out", tmp / "watch.err"))
            return false;
        return watcher.WaitForOutput("Watching ");
    }
    std::vector<std::string> Rescans() {
        std::vector<std::string> lines;
        const std::string text = watcher.Out();
        size_t at = 0;
        while ((at = text.find("Rescan after ", at)) != std::string::npos) {
            const size_t end = text.find('\n', at);
            if (end == std::string::npos)
                break;
            lines.push_back(text.substr(at, end - at));
            at = end;
        }
        return lines;
    }
    // Waits (bounded, by default a minute) for the database to hold exactly
    // these file names.
    bool WaitForSongs(const std::set<std::string>& names, int seconds = 60) {
        for (int i = 0; i < seconds * 100; ++i) {
            std::map<std::string, XmlElement> songs;
            if (ReadMusicDb(out, &songs)) {
                std::set<std::string> now;
                for (const auto& s : songs)
                    now.insert(s.first);
                if (now == names)
                    return true;
            }
            if (!watcher.Running())
                return false;
            usleep(10000);
        }
        return false;
    }
    // Waits (bounded) until more than count rescan lines were printed.
    bool WaitForRescan(size_t count) {
        for (int i = 0; i < 6000 && watcher.Running(); ++i) {
            if (Rescans().size() > count)
                return true;
            usleep(10000);
        }
        return false;
    }
    std::string Log() { return watcher.Out() + watcher.Err(); }

    TempDir tmp;
    std::string data, music, outside, out;
    ChildProgram watcher;
};

TEST_F(WatchTest, ChangesReachTheDatabaseAfterTheSettleTime) {
    // The album is made outside, so only the copy happens in the music folder.
    const std::string album = outside + "/album";
    ASSERT_TRUE(MakeDir(album));
    for (const char* t : {"One", "Two", "Three"})
        Song(album + "/" + t + ".flac", t);
    const std::string moved = outside + "/moved";
    ASSERT_TRUE(MakeDir(moved));
    ASSERT_TRUE(MakeDir(moved + "/inner"));
    Song(moved + "/inner/deep.flac", "Deep");
    Song(outside + "/spare.flac", "Spare");
    Song(outside + "/spare.mp3", "Spare", AudioFormat::Mp3);

    ASSERT_TRUE(StartWatch()) << Log();
    ASSERT_TRUE(WaitForSongs({"first.flac"})) << Log();
    EXPECT_NE(watcher.Out().find("Folder watches: 1 needed, "), std::string::npos) << Log();

    struct Step {
        const char* what;
        std::function<bool()> change;
        std::set<std::string> songs;
    } steps[] = {
        {"an album copied in",
         [&] {
             return MakeDir(music + "/album") && Copy(album + "/One.flac", music + "/album/One.flac") &&
                    Copy(album + "/Two.flac", music + "/album/Two.flac") &&
                    Copy(album + "/Three.flac", music + "/album/Three.flac");
         },
         {"first.flac", "One.flac", "Two.flac", "Three.flac"}},
        {"a file renamed",
         [&] { return rename((music + "/album/Two.flac").c_str(), (music + "/album/Zwei.flac").c_str()) == 0; },
         {"first.flac", "One.flac", "Zwei.flac", "Three.flac"}},
        {"a file deleted", [&] { return remove((music + "/album/Three.flac").c_str()) == 0; },
         {"first.flac", "One.flac", "Zwei.flac"}},
        {"a new sub-folder with a song",
         [&] { return MakeDir(music + "/new") && Copy(outside + "/spare.mp3", music + "/new/spare.mp3"); },
         {"first.flac", "One.flac", "Zwei.flac", "spare.mp3"}},
        {"a folder with a sub-folder moved in from outside",
         [&] { return rename(moved.c_str(), (music + "/moved").c_str()) == 0; },
         {"first.flac", "One.flac", "Zwei.flac", "spare.mp3", "deep.flac"}},
        // The moved-in folder's own sub-folder is watched too.
        {"a song copied into the moved folder's sub-folder",
         [&] { return Copy(outside + "/spare.flac", music + "/moved/inner/spare.flac"); },
         {"first.flac", "One.flac", "Zwei.flac", "spare.mp3", "deep.flac", "spare.flac"}},
        {"a folder moved out",
         [&] { return rename((music + "/moved").c_str(), (outside + "/back").c_str()) == 0; },
         {"first.flac", "One.flac", "Zwei.flac", "spare.mp3"}},
    };
    for (const Step& s : steps) {
        ASSERT_TRUE(s.change()) << s.what;
        EXPECT_TRUE(WaitForSongs(s.songs)) << s.what << "\n" << Log();
    }
    EXPECT_TRUE(watcher.WaitForOutput("music database written to " + out)) << Log();
    EXPECT_EQ(TempFilesIn(tmp.path()), std::vector<std::string>());
}

// A cover picture or a text file next to the music changes no song: the
// database is left as it is, and a rescan that finds the songs unchanged
// does not write it either.
TEST_F(WatchTest, ChangesThatTouchNoSongWriteNothing) {
    ASSERT_TRUE(StartWatch()) << Log();
    ASSERT_TRUE(WaitForSongs({"first.flac"})) << Log();
    std::string before;
    ASSERT_TRUE(ReadFile(out, &before));
    struct stat st0;
    ASSERT_EQ(stat(out.c_str(), &st0), 0);

    ASSERT_TRUE(WriteFile(music + "/cover.jpg", "not really a picture"));
    ASSERT_TRUE(WriteFile(music + "/notes.txt", "liner notes"));
    // A change the watcher must look at, that changes no song either.
    ASSERT_EQ(chmod((music + "/first.flac").c_str(), 0640), 0);
    ASSERT_TRUE(WaitForRescan(0)) << Log();
    const std::vector<std::string> lines = Rescans();
    ASSERT_EQ(lines.size(), 1u) << Log();
    EXPECT_EQ(lines[0], "Rescan after 1 event: 0 songs added, 0 changed, 0 removed; music database " + out +
                            " left as it is.");
    std::string after;
    ASSERT_TRUE(ReadFile(out, &after));
    EXPECT_TRUE(after == before);
    struct stat st1;
    ASSERT_EQ(stat(out.c_str(), &st1), 0);
    EXPECT_EQ(st1.st_ino, st0.st_ino);
    EXPECT_EQ(st1.st_mtime, st0.st_mtime);
}

// 500 files copied one after another are one change: the watcher waits
// for the copying to settle instead of rescanning after each file.
TEST_F(WatchTest, ABurstOfCopiesGivesOneOrTwoRescans) {
    const std::string source = outside + "/burst.flac";
    Song(source, "Burst");
    ASSERT_TRUE(StartWatch({}, "2"));
    ASSERT_TRUE(WaitForSongs({"first.flac"})) << Log();
    std::set<std::string> expected = {"first.flac"};
    ASSERT_TRUE(MakeDir(music + "/burst"));
    for (int i = 0; i < 500; ++i) {
        const std::string name = "b" + std::to_string(i) + ".flac";
        ASSERT_TRUE(Copy(source, music + "/burst/" + name));
        expected.insert(name);
    }
    ASSERT_TRUE(WaitForSongs(expected)) << Log();
    ASSERT_TRUE(watcher.WaitForOutput("(501 files).\n")) << Log();
    // A rescan still to come would start within the settle time.
    usleep(3 * 1000 * 1000);
    const std::vector<std::string> lines = Rescans();
    EXPECT_GE(lines.size(), 1u) << Log();
    EXPECT_LE(lines.size(), 2u) << Log();
}

// Lost events (a queue made small for the test) lead to a full rescan and
// new watches: a folder made while events were lost is watched afterwards.
TEST_F(WatchTest, LostEventsLeadToAFullRescan) {
    ScopedEnv limits("SONGSWEEP_WATCH_TEST_LIMITS", "queue=5");
    ASSERT_TRUE(StartWatch()) << Log();
    ASSERT_TRUE(WaitForSongs({"first.flac"})) << Log();
    const std::string source = outside + "/s.flac";
    Song(source, "S");
    std::set<std::string> expected = {"first.flac"};
    // Frozen, so every event waits in the queue at once.
    ASSERT_EQ(kill(watcher.pid(), SIGSTOP), 0);
    ASSERT_TRUE(MakeDir(music + "/lost"));
    ASSERT_TRUE(MakeDir(music + "/lost/deep"));
    for (int i = 0; i < 20; ++i) {
        const std::string name = "l" + std::to_string(i) + ".flac";
        ASSERT_TRUE(Copy(source, music + "/" + name));
        expected.insert(name);
    }
    ASSERT_EQ(kill(watcher.pid(), SIGCONT), 0);
    ASSERT_TRUE(WaitForSongs(expected)) << Log();
    // The line follows the write.
    EXPECT_TRUE(watcher.WaitForOutput("Rescan after events were lost")) << Log();
    ASSERT_TRUE(Copy(source, music + "/lost/deep/later.flac"));
    expected.insert("later.flac");
    EXPECT_TRUE(WaitForSongs(expected)) << Log();
}

// One overflow in a library of more folders than the queue holds (both
// made small for the test): making the watches again must not queue an end
// event per old watch, which would overflow the queue again, start the next
// rebuild and never let a rescan run.
TEST_F(WatchTest, OneOverflowInALibraryLargerThanTheQueueEndsInARescan) {
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(MakeDir(music + "/f" + std::to_string(i)));
    ScopedEnv limits("SONGSWEEP_WATCH_TEST_LIMITS", "queue=20");
    ASSERT_TRUE(StartWatch()) << Log();
    ASSERT_TRUE(WaitForSongs({"first.flac"})) << Log();
    const std::string source = outside + "/s.flac";
    Song(source, "S");
    std::set<std::string> expected = {"first.flac"};
    ASSERT_EQ(kill(watcher.pid(), SIGSTOP), 0);
    for (int i = 0; i < 25; ++i) {
        const std::string name = "o" + std::to_string(i) + ".flac";
        ASSERT_TRUE(Copy(source, music + "/f" + std::to_string(i) + "/" + name));
        expected.insert(name);
    }
    ASSERT_EQ(kill(watcher.pid(), SIGCONT), 0);
    ASSERT_TRUE(WaitForSongs(expected)) << Log();
    // Watched again, and quiet: a later song comes in by its own event.
    ASSERT_TRUE(Copy(source, music + "/f39/later.flac"));
    expected.insert("later.flac");
    EXPECT_TRUE(WaitForSongs(expected)) << Log();
    size_t lost = 0;
    for (const std::string& line : Rescans())
        lost += line.find("events were lost") != std::string::npos;
    EXPECT_EQ(lost, 1u) << Log();
}

// A music file that keeps being written (a stream recorder) holds rescans
// back at most the write hold (made short for the test) from its first
// change, whether the recorder keeps the file open or closes it after each
// write: a song copied in elsewhere meanwhile reaches the database.
TEST_F(WatchTest, AFileThatKeepsBeingWrittenHoldsRescansBackAtMostTheWriteHold) {
    for (const bool closeEachTime : {false, true}) {
        SCOPED_TRACE(closeEachTime ? "closed after each write" : "kept open");
        const std::string recording = music + "/recording.mp3";
        Song(recording, "Live", AudioFormat::Mp3);
        ScopedEnv limits("SONGSWEEP_WATCH_TEST_LIMITS", "hold=2000");
        ASSERT_TRUE(StartWatch()) << Log();
        ASSERT_TRUE(WaitForSongs({"first.flac", "recording.mp3"})) << Log();

        const std::string name = std::string("other") + (closeEachTime ? "1" : "0") + ".flac";
        Song(outside + "/" + name, "Other");
        std::atomic<bool> stop{false};
        std::thread recorder([&] {
            int fd = -1;
            // Bounded: ends by itself after a minute.
            for (int i = 0; i < 600 && !stop; ++i) {
                if (fd < 0)
                    fd = open(recording.c_str(), O_WRONLY | O_APPEND);
                const char frame[417] = {};
                if (fd >= 0 && write(fd, frame, sizeof(frame)) < 0)
                    break;
                if (closeEachTime && fd >= 0) {
                    close(fd);
                    fd = -1;
                }
                usleep(100000);
            }
            if (fd >= 0)
                close(fd);
        });
        usleep(500000);
        EXPECT_TRUE(Copy(outside + "/" + name, music + "/" + name));
        // Hold + settle + a rescan of three files, with room for a loaded
        // machine; far less than the recorder keeps writing.
        EXPECT_TRUE(WaitForSongs({"first.flac", "recording.mp3", name}, 20)) << Log();
        stop = true;
        recorder.join();
        kill(watcher.pid(), SIGTERM);
        EXPECT_EQ(watcher.Wait(30), 0) << Log();
        remove(recording.c_str());
        remove((music + "/" + name).c_str());
    }
}

// A symbolic link to a folder, made or removed inside a music folder,
// changes the songs the scan finds (it follows the link).
TEST_F(WatchTest, ALinkToAFolderMadeOrRemovedStartsARescan) {
    const std::string target = outside + "/linked";
    ASSERT_TRUE(MakeDir(target));
    Song(target + "/linked.flac", "Linked");
    ASSERT_TRUE(StartWatch()) << Log();
    ASSERT_TRUE(WaitForSongs({"first.flac"})) << Log();
    ASSERT_EQ(symlink(target.c_str(), (music + "/link").c_str()), 0);
    ASSERT_TRUE(WaitForSongs({"first.flac", "linked.flac"})) << Log();
    // Changes behind the link are watched as well.
    Song(outside + "/behind.flac", "Behind");
    ASSERT_TRUE(Copy(outside + "/behind.flac", target + "/behind.flac"));
    ASSERT_TRUE(WaitForSongs({"first.flac", "linked.flac", "behind.flac"})) << Log();
    ASSERT_EQ(unlink((music + "/link").c_str()), 0);
    EXPECT_TRUE(WaitForSongs({"first.flac"})) << Log();
}

// A music folder on a FUSE file system: what another machine changes (here:
// the backing folder) is not signalled, so the watcher says so and looks
// every poll interval; an added, a changed and a removed song each reach
// the database within poll + settle + scan.
TEST_F(WatchTest, ChangesMadeElsewhereOnANetworkFileSystemAreFoundByLooking) {
    if (!FuseMount::Available())
        GTEST_SKIP() << "bindfs or /dev/fuse missing";
    const std::string backing = music;
    const std::string share = tmp / "share";
    ASSERT_TRUE(MakeDir(share));
    FuseMount mount(backing, share);
    ASSERT_TRUE(mount.mounted());
    music = share;
    ASSERT_TRUE(StartWatch({"--poll", "1"})) << Log();
    EXPECT_TRUE(watcher.WaitForOutput(share + " is on a network file system (")) << Log();
    EXPECT_TRUE(watcher.WaitForOutput("): changes made elsewhere are not signalled; looking every 1 s.\n")) << Log();
    ASSERT_TRUE(WaitForSongs({"first.flac"})) << Log();

    struct Step {
        const char* what;
        std::function<void()> change;
        std::set<std::string> songs;
        const char* title;  // of second.flac, when there
    } steps[] = {
        {"added", [&] { Song(backing + "/second.flac", "Second"); }, {"first.flac", "second.flac"}, "Second"},
        {"changed", [&] {
             // Another second on the clock, so the new file's time differs.
             sleep(1);
             Song(outside + "/second.flac", "Changed");
             rename((outside + "/second.flac").c_str(), (backing + "/second.flac").c_str());
         },
         {"first.flac", "second.flac"}, "Changed"},
        {"removed", [&] { remove((backing + "/second.flac").c_str()); }, {"first.flac"}, nullptr},
    };
    for (const Step& step : steps) {
        step.change();
        bool reached = false;
        for (int i = 0; i < 3000 && !reached && watcher.Running(); ++i) {
            std::map<std::string, XmlElement> songs;
            std::set<std::string> names;
            if (ReadMusicDb(out, &songs))
                for (const auto& s : songs)
                    names.insert(s.first);
            reached = names == step.songs &&
                      (!step.title || songs["second.flac"].attrs["Title"] == step.title);
            if (!reached)
                usleep(10000);
        }
        EXPECT_TRUE(reached) << step.what << "\n" << Log();
    }
    EXPECT_TRUE(watcher.WaitForOutput("Rescan after changes found on " + share + ": ")) << Log();
    kill(watcher.pid(), SIGTERM);
    EXPECT_EQ(watcher.Wait(30), 0) << Log();
}

// A file system mounted below a watched music folder after the watcher
// started (a share that was not mounted yet) is scanned within settle +
// scan, without waiting for a look; unmounted, its songs leave.
TEST_F(WatchTest, AFileSystemMountedBelowAMusicFolderIsScanned) {
    if (!FuseMount::Available())
        GTEST_SKIP() << "bindfs or /dev/fuse missing";
    const std::string backing = outside + "/nas";
    ASSERT_TRUE(MakeDir(backing));
    Song(backing + "/shared.flac", "Shared");
    ASSERT_TRUE(MakeDir(music + "/share"));
    ASSERT_TRUE(StartWatch({"--poll", "3600"})) << Log();
    ASSERT_TRUE(WaitForSongs({"first.flac"})) << Log();
    FuseMount mount(backing, music + "/share");
    ASSERT_TRUE(mount.mounted());
    EXPECT_TRUE(WaitForSongs({"first.flac", "shared.flac"}, 30)) << Log();
    EXPECT_TRUE(watcher.WaitForOutput(music + "/share is on a network file system (")) << Log();
    // Watched through the mount from now on: a change made here is signalled.
    Song(music + "/share/local.flac", "Local");
    EXPECT_TRUE(WaitForSongs({"first.flac", "shared.flac", "local.flac"}, 30)) << Log();
    ASSERT_TRUE(mount.Unmount());
    EXPECT_TRUE(WaitForSongs({"first.flac"}, 30)) << Log();
    EXPECT_TRUE(watcher.WaitForOutput("Rescan after a file system mounted at " + music + "/share: ")) << Log();
    kill(watcher.pid(), SIGTERM);
    EXPECT_EQ(watcher.Wait(30), 0) << Log();
}

// Sets the last access time of a folder far back, so a listing shows.
bool SetOldAccessTime(const std::string& dir) {
    struct timespec times[2] = {{946684800, 0}, {0, UTIME_OMIT}};
    return utimensat(AT_FDCWD, dir.c_str(), times, 0) == 0;
}

bool ListedSince(const std::string& dir) {
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && st.st_atime != 946684800;
}

// True when listing a folder here updates its access time (not on a file
// system mounted with noatime).
bool ListingShows(const std::string& dir) {
    if (!MakeDir(dir) || !SetOldAccessTime(dir))
        return false;
    ListFolder(dir);
    return ListedSince(dir);
}

// After each of a sequence of changes the watcher lists again only the
// folders where something changed (a folder elsewhere is not listed), and
// the database it writes is byte for byte the one a full scan of the same
// folders with a copy of its cache writes.
TEST_F(WatchTest, ARescanListsWhatChangedAndWritesWhatAFullScanWould) {
    const std::string steady = music + "/steady", album = music + "/album";
    for (const std::string& d : {steady, album, album + "/disc2"})
        ASSERT_TRUE(MakeDir(d));
    for (const char* t : {"s1", "s2", "s3"})
        Song(steady + "/" + t + ".flac", t);
    Song(album + "/a1.flac", "A1");
    Song(album + "/a2.mp3", "A2", AudioFormat::Mp3);
    Song(album + "/disc2/d1.flac", "D1");
    ASSERT_TRUE(MakeDir(outside + "/new"));
    ASSERT_TRUE(MakeDir(outside + "/new/sub"));
    Song(outside + "/new/sub/n1.ogg", "N1", AudioFormat::Ogg);
    Song(outside + "/new/n2.flac", "N2");
    const bool scopeShows = ListingShows(tmp / "probe");

    ASSERT_TRUE(StartWatch()) << Log();
    ASSERT_TRUE(WaitForSongs({"first.flac", "s1.flac", "s2.flac", "s3.flac", "a1.flac", "a2.mp3", "d1.flac"}))
        << Log();
    struct Step {
        const char* what;
        std::function<bool()> change;
    } steps[] = {
        {"a song added", [&] { return Copy(album + "/a1.flac", album + "/a3.flac"); }},
        {"a song's tags changed",
         [&] {
             sleep(1);  // a new modification time
             Song(outside + "/d1.flac", "D1 again");
             return rename((outside + "/d1.flac").c_str(), (album + "/disc2/d1.flac").c_str()) == 0;
         }},
        {"a song removed", [&] { return remove((album + "/a2.mp3").c_str()) == 0; }},
        {"a folder with a sub-folder moved in",
         [&] { return rename((outside + "/new").c_str(), (music + "/new").c_str()) == 0; }},
        {"a folder moved out",
         [&] { return rename((album + "/disc2").c_str(), (outside + "/disc2").c_str()) == 0; }},
        {"a folder renamed", [&] { return rename((music + "/new").c_str(), (music + "/renamed").c_str()) == 0; }},
        {"a song moved between folders",
         [&] { return rename((album + "/a1.flac").c_str(), (music + "/renamed/sub/a1.flac").c_str()) == 0; }},
        // Two folders at once, one with a file to read, one whose files are
        // all current (the walk counts those out of turn): each song must
        // stay its own folder's, or the next change there loses the other's.
        {"songs added in one folder while another folder's song is touched",
         [&] {
             bool ok = true;
             for (int i = 0; i < 30; ++i)
                 ok = ok && Copy(album + "/a3.flac", album + "/b" + std::to_string(i) + ".flac");
             return ok && chmod((music + "/renamed/n2.flac").c_str(), 0640) == 0;
         }},
        {"a song of the first folder removed", [&] { return remove((album + "/b0.flac").c_str()) == 0; }},
    };
    int round = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(SetOldAccessTime(steady));
        const size_t before = Rescans().size();
        ASSERT_TRUE(step.change());
        ASSERT_TRUE(WaitForRescan(before)) << Log();
        // Settled: no rescan follows within a few settle times.
        size_t seen = Rescans().size();
        for (;;) {
            usleep(1500000);
            if (Rescans().size() == seen)
                break;
            seen = Rescans().size();
        }
        if (scopeShows) {
            EXPECT_FALSE(ListedSince(steady)) << "a folder where nothing changed was listed\n" << Log();
        }

        const std::string copy = tmp / ("copy" + std::to_string(round));
        const std::string copyOut = tmp / ("full" + std::to_string(round++) + ".lmd");
        ASSERT_EQ(system(("cp -r '" + data + "' '" + copy + "'").c_str()), 0);
        ChildProgram full;
        ASSERT_TRUE(full.Start({SONGSWEEP_CLI, "--data-dir", copy, "--folder", music, "--out", copyOut},
                               tmp / "full.out", tmp / "full.err"));
        ASSERT_EQ(full.Wait(), 0) << full.Out() << full.Err();
        std::string watched, whole;
        ASSERT_TRUE(ReadFile(out, &watched));
        ASSERT_TRUE(ReadFile(copyOut, &whole));
        EXPECT_TRUE(watched == whole) << "watcher:\n" << watched << "\nfull scan:\n" << whole << "\n" << Log();
    }
}

// What the walk skips (a path too long, an mp3 that begins with zeros) is
// named once per watch run, not again at every rescan that meets it.
TEST_F(WatchTest, ASkippedFileIsNamedOncePerWatchRun) {
    const std::string longName = std::string(259 - music.size(), 'x') + ".flac";
    ASSERT_TRUE(WriteFile(music + "/" + longName, "too long a path"));
    ASSERT_TRUE(WriteFile(music + "/zero.mp3", std::string(8192, '\0')));
    ASSERT_TRUE(StartWatch()) << Log();
    ASSERT_TRUE(WaitForSongs({"first.flac"})) << Log();
    Song(outside + "/s.flac", "S");
    std::set<std::string> expected = {"first.flac"};
    for (int i = 0; i < 2; ++i) {
        const size_t before = Rescans().size();
        const std::string name = "n" + std::to_string(i) + ".flac";
        ASSERT_TRUE(Copy(outside + "/s.flac", music + "/" + name));
        expected.insert(name);
        ASSERT_TRUE(WaitForSongs(expected)) << Log();
        ASSERT_TRUE(WaitForRescan(before)) << Log();
    }
    auto count = [&](const std::string& text) {
        const std::string all = watcher.Out();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("Skipping '" + music + "/" + longName + "': path longer than 259 characters"), 1u) << Log();
    EXPECT_EQ(count("'" + music + "/zero.mp3' begins with all zeros!"), 1u) << Log();
    EXPECT_EQ(count("Skipping ID3 read since it can cause a deadlock in taglib..."), 1u) << Log();
}

// Folders beyond the watch limit (made small for the test) are named once,
// with the setting that raises the limit, and scanned by a full rescan
// every interval.
TEST_F(WatchTest, FoldersThatCannotBeWatchedAreRescannedEveryInterval) {
    for (const char* f : {"/a", "/b", "/c", "/d"})
        ASSERT_TRUE(MakeDir(music + f));
    // Only the music folder itself is watched.
    ScopedEnv limits("SONGSWEEP_WATCH_TEST_LIMITS", "watches=1");
    // 0.02 minutes: a rescan every 1.2 seconds.
    ASSERT_TRUE(StartWatch({"--interval", "0.02"})) << Log();
    EXPECT_NE(watcher.Out().find("(raise it with the setting fs.inotify.max_user_watches)"), std::string::npos)
        << Log();
    // At start: how many are needed, how many the system allows, what to set.
    EXPECT_NE(watcher.Out().find("Folder watches: 5 needed, 1 allowed per user: set fs.inotify.max_user_watches "
                                 "to at least 5, "),
              std::string::npos)
        << Log();
    const std::string source = outside + "/s.flac";
    Song(source, "S");
    std::set<std::string> expected = {"first.flac"};
    for (const char* f : {"a", "b", "c", "d"}) {
        ASSERT_TRUE(Copy(source, music + "/" + f + "/" + f + ".flac"));
        expected.insert(std::string(f) + ".flac");
    }
    EXPECT_TRUE(WaitForSongs(expected)) << Log();
    EXPECT_TRUE(watcher.WaitForOutput("Rescan after periodic full rescan, 4 folders not watched")) << Log();
}

// A folder made after the watch limit is reached has no watch either: the
// periodic full rescan starts then, and finds what changes in it.
TEST_F(WatchTest, AFolderMadeBeyondTheWatchLimitIsRescannedEveryInterval) {
    ScopedEnv limits("SONGSWEEP_WATCH_TEST_LIMITS", "watches=2");
    ASSERT_TRUE(StartWatch({"--interval", "0.02"})) << Log();
    ASSERT_TRUE(WaitForSongs({"first.flac"})) << Log();
    ASSERT_TRUE(MakeDir(music + "/a"));
    ASSERT_TRUE(MakeDir(music + "/b"));
    const std::string source = outside + "/s.flac";
    Song(source, "S");
    ASSERT_TRUE(Copy(source, music + "/b/early.flac"));
    ASSERT_TRUE(WaitForSongs({"first.flac", "early.flac"})) << Log();
    // Nothing signals this one.
    ASSERT_TRUE(Copy(source, music + "/b/late.flac"));
    EXPECT_TRUE(WaitForSongs({"first.flac", "early.flac", "late.flac"}, 30)) << Log();
}

// While another program holds the data folder the watcher waits (saying
// for whom) and rescans once it is free.
TEST_F(WatchTest, AScannerHoldingTheDataFolderIsWaitedFor) {
    ASSERT_TRUE(StartWatch()) << Log();
    ASSERT_TRUE(WaitForSongs({"first.flac"})) << Log();
    ChildProgram holder;
    ProgramOptions piped;
    piped.inputPipe = true;
    ASSERT_TRUE(holder.Start({LOCKHOLDER, data}, tmp / "holder.out", tmp / "holder.err", piped));
    ASSERT_TRUE(holder.WaitForOutput("held\n")) << holder.Err();
    Song(music + "/second.flac", "Second");
    const std::string waiting = "The data folder " + data + "/ is in use by lockholder (process " +
                                std::to_string(holder.pid()) + "). Waiting for it...";
    ASSERT_TRUE(watcher.WaitForOutput(waiting)) << Log();
    EXPECT_TRUE(Rescans().empty()) << Log();
    std::map<std::string, XmlElement> songs;
    ASSERT_TRUE(ReadMusicDb(out, &songs));
    EXPECT_EQ(songs.count("second.flac"), 0u);
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_TRUE(WaitForSongs({"first.flac", "second.flac"})) << Log();
}

// A music folder that vanishes (its songs stay in the database: an
// unmounted disk is no deletion) and comes back is watched again.
TEST_F(WatchTest, AMusicFolderThatComesBackIsWatchedAgain) {
    ASSERT_TRUE(StartWatch()) << Log();
    ASSERT_TRUE(WaitForSongs({"first.flac"})) << Log();
    const std::string away = tmp / "away";
    ASSERT_EQ(rename(music.c_str(), away.c_str()), 0);
    ASSERT_TRUE(WaitForRescan(0)) << Log();
    EXPECT_NE(Rescans()[0].find(" 0 removed;"), std::string::npos) << Log();
    EXPECT_NE(Log().find("Could not read " + music + "/ (No such file or directory); kept its 1 songs from the last "
                                                     "scan.\n"),
              std::string::npos)
        << Log();
    ASSERT_EQ(rename(away.c_str(), music.c_str()), 0);
    ASSERT_TRUE(watcher.WaitForOutput("The music folder " + music + " is back.\n")) << Log();
    Song(music + "/again.flac", "Again");
    EXPECT_TRUE(WaitForSongs({"first.flac", "again.flac"})) << Log();
}

// A rescan whose write fails is reported, the watcher goes on, and the next
// change writes everything the failed one could not (counted against what
// was last written). Runs as an unprivileged user when the test runs as
// root, so that file modes apply.
TEST_F(WatchTest, AFailedWriteIsReportedAndTriedAgainAtTheNextChange) {
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    const std::string outDir = tmp / "out";
    ASSERT_TRUE(MakeDir(outDir));
    ASSERT_TRUE(MakeDir(data));
    for (const std::string& d : {outDir, data, music})
        ASSERT_TRUE(GiveToUnprivileged(d));
    out = outDir + "/db.lmd";
    ProgramOptions opts;
    opts.unprivileged = true;
    ASSERT_TRUE(watcher.Start({SONGSWEEP_CLI, "--watch", "--settle", "0.3", "--data-dir", data, "--folder", music,
                               "--out", out},
                              tmp / "watch.out", tmp / "watch.err", opts));
    ASSERT_TRUE(watcher.WaitForOutput("Watching ")) << Log();
    ASSERT_TRUE(WaitForSongs({"first.flac"})) << Log();

    // Neither a new file beside the database nor a write to it is allowed.
    ASSERT_EQ(chmod(out.c_str(), 0444), 0);
    ASSERT_EQ(chmod(outDir.c_str(), 0555), 0);
    Song(music + "/second.flac", "Second");
    ASSERT_TRUE(WaitForRescan(0)) << Log();
    EXPECT_NE(Rescans()[0].find(": 1 song added, 0 changed, 0 removed; music database not written: "),
              std::string::npos)
        << Log();
    EXPECT_TRUE(watcher.Running());

    ASSERT_EQ(chmod(outDir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(out.c_str(), 0644), 0);
    Song(music + "/third.flac", "Third");
    EXPECT_TRUE(WaitForSongs({"first.flac", "second.flac", "third.flac"})) << Log();
    EXPECT_TRUE(watcher.WaitForOutput(": 2 songs added, 0 changed, 0 removed; music database written to " + out))
        << Log();
}

// A stop signal in the middle of a rescan's write ends watch mode with
// status 0, no temporary file and the last database as it was.
TEST_F(WatchTest, AStopSignalDuringAWriteKeepsTheLastDatabase) {
    ASSERT_TRUE(MakeEmptySongs(music + "/many", 6000));
    ASSERT_TRUE(StartWatch({"--compress"})) << Log();
    const std::string& db = out;
    ASSERT_TRUE(FileExists(db)) << Log();
    std::string before;
    ASSERT_TRUE(ReadFile(db, &before));
    bool caught = false;
    for (int round = 0; round < 20 && !caught; ++round) {
        WriteCatcher catcher(tmp.path());
        ASSERT_TRUE(catcher.ok());
        const size_t done = Rescans().size();
        Song(music + "/round" + std::to_string(round) + ".flac", "Round");
        const std::string temp = catcher.Catch(&watcher);
        if (temp.empty()) {
            ASSERT_TRUE(WaitForRescan(done)) << Log();
            ASSERT_TRUE(ReadFile(db, &before));
            continue;
        }
        caught = true;
        kill(watcher.pid(), SIGTERM);
        kill(watcher.pid(), SIGCONT);
        EXPECT_EQ(watcher.Wait(30), 0) << Log();
        EXPECT_FALSE(FileExists(tmp / temp));
    }
    ASSERT_TRUE(caught) << "never caught the watcher writing\n" << Log();
    std::string after;
    ASSERT_TRUE(ReadFile(db, &after));
    EXPECT_TRUE(after == before);
    EXPECT_EQ(TempFilesIn(tmp.path()), std::vector<std::string>());
    EXPECT_EQ(TempFilesIn(data), std::vector<std::string>());
}

// Idle or in the middle of a walk, a stop signal ends watch mode at once.
TEST_F(WatchTest, AStopSignalEndsWatchModeWithStatusZero) {
    ASSERT_TRUE(StartWatch()) << Log();
    kill(watcher.pid(), SIGINT);
    EXPECT_EQ(watcher.Wait(30), 0) << Log();
    EXPECT_NE(watcher.Out().find("Stopped watching.\n"), std::string::npos) << Log();
}

}  // namespace
