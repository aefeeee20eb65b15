// songsweep-cli as separate processes meeting on one data folder or one
// output file, and setups that file permissions shape: a read-only cache, an
// output folder that refuses new files, settings this user may not touch.
// Permission cases run the program as an unprivileged user when the test
// runs as root (root passes every permission check).
#include <signal.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_fixture.h"
#include "cache_rows.h"
#include "scanner_stop_util.h"
#include "scanner_test_util.h"

namespace {

// Each test gets a fresh temporary folder as home and a music folder holding a.flac at the top and
// sub/b.mp3 one level down, so a finished scan of it finds 2 songs. Tests that need the data
// folder to exist beforehand create it themselves.
class CliProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Makes the program's default per-user folders resolve inside tmp, so no run touches the
        // real user's files.
        UseHomeFolder(tmp.path());
        // The unprivileged user must reach the files below.
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        // Only a path here; runs that do not create it first leave its creation to the program.
        data = tmp / "data";
        music = tmp / "music";
        ASSERT_TRUE(MakeDir(music));
        ASSERT_TRUE(MakeDir(music + "/sub"));
        // Each fixture is one second long, which is what the later seconds-of-music totals count.
        Song("a.flac", AudioFormat::Flac);
        Song("sub/b.mp3", AudioFormat::Mp3);
    }
    // A failing ASSERT here returns from Song only, not from the calling test, though the test is
    // still marked failed.
    void Song(const std::string& rel, AudioFormat format) {
        std::string err;
        ASSERT_TRUE(MakeAudioFixture(music + "/" + rel, format, AudioTags(), 1, &err)) << err;
    }
    // Launches without waiting. Output goes to tmp/<name>.out and tmp/<name>.err, so children that
    // run at the same time need different names, such as "a" and "b".
    bool Start(ChildProgram* p, const std::vector<std::string>& args, const std::string& name,
               const ProgramOptions& opts = ProgramOptions()) {
        std::vector<std::string> all = {SONGSWEEP_CLI};
        all.insert(all.end(), args.begin(), args.end());
        return p->Start(all, tmp / (name + ".out"), tmp / (name + ".err"), opts);
    }
    // Runs to the end. Every call reuses cli.out and cli.err, so each run overwrites the previous
    // run's files; the returned RunResult keeps the texts.
    RunResult Run(const std::vector<std::string>& args, const ProgramOptions& opts = ProgramOptions()) {
        std::vector<std::string> all = {SONGSWEEP_CLI};
        all.insert(all.end(), args.begin(), args.end());
        return RunToEnd(all, tmp / "cli.out", tmp / "cli.err", opts);
    }
    // The songs of a written database; fails the test when it is not
    // well-formed.
    std::map<std::string, XmlElement> Songs(const std::string& path) {
        // Uses EXPECT rather than ASSERT, so a bad file still returns an empty map and the test
        // goes on to report the size check as well.
        std::map<std::string, XmlElement> songs;
        std::string error;
        EXPECT_TRUE(ReadMusicDb(path, &songs, nullptr, &error)) << path << ": " << error;
        return songs;
    }
    // Returns 0 when stat fails. Tests compare inodes before and after a run to show the file was
    // rewritten in place rather than replaced by another file under the same name.
    static ino_t Inode(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    TempDir tmp;
    std::string data, music;
};

TEST_F(CliProcessTest, NoWaitStopsAtOnceAndTheDefaultWaitsForItsTurn) {
    ASSERT_TRUE(MakeDir(data));
    ChildProgram holder;
    ProgramOptions piped;
    piped.inputPipe = true;
    // The holder prints "held" once it has the data folder and exits after its input is closed.
    // Waiting for that line makes sure the folder is taken before any scanner starts.
    ASSERT_TRUE(holder.Start({LOCKHOLDER, data}, tmp / "holder.out", tmp / "holder.err", piped));
    ASSERT_TRUE(holder.WaitForOutput("held\n")) << holder.Err();
    // The exact text the scanner prints, with the holder's pid and a slash after the folder.
    const std::string busy =
        "The data folder " + data + "/ is in use by lockholder (process " + std::to_string(holder.pid()) + ").";

    const std::string out = tmp / "db.lmd";
    RunResult r = Run({"--no-wait", "--data-dir", data, "--folder", music, "--out", out});
    // Status 3 is the busy case; other tests here expect 1 for a failed scan and 2 for a refused
    // command line.
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(r.err, "songsweep-cli: " + busy + "\n");
    EXPECT_EQ(r.out.find("Beginning file scan..."), std::string::npos) << r.out;
    // Neither a scan nor a write happened.
    EXPECT_FALSE(FileExists(out));

    // Without --no-wait it says what it waits for and scans once the other
    // program is done, with the settings that program left.
    const std::string other = tmp / "other";
    ASSERT_TRUE(MakeDir(other));
    std::string err;
    ASSERT_TRUE(MakeAudioFixture(other + "/gone.flac", AudioFormat::Flac, AudioTags(), 1, &err)) << err;
    const std::string conf = data + "/scanner.conf";
    // The first settings name both music and other. They are replaced before the wait ends, so
    // gone.flac shows whether the settings were read before or after the wait.
    ASSERT_TRUE(WriteFile(conf, "Main {\n\tOutFile " + out + "\n\tMusicFolder0 " + music + "\n\tMusicFolder1 " +
                                    other + "\n};\n"));
    ChildProgram waiting;
    ASSERT_TRUE(Start(&waiting, {"--data-dir", data}, "waiting"));
    // The settings are swapped only once the program is surely blocked in its wait, so the rewrite
    // cannot race with its first read.
    ASSERT_TRUE(waiting.WaitForOutput(busy + " Waiting for it...\n")) << waiting.Out() << waiting.Err();
    EXPECT_TRUE(waiting.Running());
    EXPECT_EQ(waiting.Out().find("Beginning file scan..."), std::string::npos);
    // Written in the scanner's own saved layout (Compress, useJSON, trailing slash), so the final
    // compare shows that the program saved back exactly what it read.
    const std::string saved = "Main {\n\tOutFile " + out + "\n\tCompress 0\n\tuseJSON 0\n\tMusicFolder0 " + music +
                              "/\n};\n\n";
    ASSERT_TRUE(WriteFile(conf, saved));
    // Closing the holder's input ends it and frees the folder, which lets the waiting run go on.
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(waiting.Wait(), 0) << waiting.Out() << waiting.Err();
    EXPECT_NE(waiting.Out().find("Beginning file scan..."), std::string::npos);
    auto songs = Songs(out);
    // Two songs means only music was scanned; the settings were read after the wait.
    EXPECT_EQ(songs.size(), 2u);
    EXPECT_EQ(songs.count("gone.flac"), 0u);
    std::string now;
    ASSERT_TRUE(ReadFile(conf, &now));
    EXPECT_EQ(now, saved);
}

// Two scanners started together either share or split the data folder and the output file. Each
// must still finish with status 0 and leave a complete database and cache.
TEST_F(CliProcessTest, TwoRunsStartedAtOnceBothWriteWholeDatabases) {
    struct Case {
        const char* what;
        bool twoDataFolders;  // else one data folder for both
        bool oneOutput;       // else an output each
    } cases[] = {
        {"one data folder, fresh each round", false, false},
        {"two data folders, one output file", true, true},
        {"one data folder, one output file", false, true},
    };
    for (const Case& c : cases) {
        // Three rounds per case give the race more than one chance to show.
        for (int round = 0; round < 3; ++round) {
            const std::string tag = std::string(c.what) + ", round " + std::to_string(round);
            // &c - cases gives the case index 0, 1 or 2, so each round works in a fresh folder
            // such as run1-2 and no earlier round's files interfere.
            const std::string base = tmp / ("run" + std::to_string(&c - cases) + "-" + std::to_string(round));
            ASSERT_TRUE(MakeDir(base));
            // Without twoDataFolders, dataB is simply dataA, so both programs share one data
            // folder.
            const std::string dataA = base + "/dataA", dataB = c.twoDataFolders ? base + "/dataB" : dataA;
            const std::string outA = base + "/a.lmd", outB = c.oneOutput ? outA : base + "/b.lmd";
            ChildProgram a, b;
            // Both are started before either is waited on, so their runs overlap.
            ASSERT_TRUE(Start(&a, {"--data-dir", dataA, "--folder", music, "--out", outA}, "a"));
            ASSERT_TRUE(Start(&b, {"--data-dir", dataB, "--folder", music, "--out", outB}, "b"));
            EXPECT_EQ(a.Wait(), 0) << tag << a.Out() << a.Err();
            EXPECT_EQ(b.Wait(), 0) << tag << b.Out() << b.Err();
            for (const auto* p : {&a, &b})
                EXPECT_NE(p->Out().find("Music database written to "), std::string::npos) << tag << p->Out();
            std::string textA, textB;
            ASSERT_TRUE(ReadFile(outA, &textA)) << tag;
            ASSERT_TRUE(ReadFile(outB, &textB)) << tag;
            // Identical text shows both runs produced the same whole database. When outA and outB
            // are one file, this compares the file with itself.
            EXPECT_EQ(textA, textB) << tag;
            auto songs = Songs(outA);
            EXPECT_EQ(songs.size(), 2u) << tag;
            // Path holds the folder with a trailing slash, and the file name is the key.
            EXPECT_EQ(songs["b.mp3"].attrs["Path"], music + "/sub/") << tag;
            EXPECT_EQ(TempFilesIn(base), std::vector<std::string>()) << tag;
            // When the data folder is shared this checks the same cache twice; each cache must
            // mark both songs as seen.
            for (const std::string& d : {dataA, dataB})
                EXPECT_EQ(CountRows(d + "/music.db", "SELECT COUNT(*) FROM Songs WHERE Seen=1"), 2) << tag;
        }
    }
}

TEST_F(CliProcessTest, ARelativeDataFolderIsSavedAsAnAbsolutePath) {
    const std::string rel = tmp / "rel";
    ASSERT_TRUE(MakeDir(rel));
    ASSERT_TRUE(WriteFile(rel + "/scanner.conf", "Main {\n\tMusicFolder0 " + music + "\n};\n"));
    ProgramOptions fromTmp;
    // With cwd set to tmp, "rel" resolves to tmp/rel.
    fromTmp.cwd = tmp.path();
    RunResult r = Run({"--data-dir", "rel"}, fromTmp);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string conf;
    ASSERT_TRUE(ReadFile(rel + "/scanner.conf", &conf));
    // The saved settings hold absolute paths: the default output becomes tmp/rel/music.lmd, and
    // the folder gains a trailing slash.
    EXPECT_EQ(conf, "Main {\n\tOutFile " + rel + "/music.lmd\n\tCompress 0\n\tuseJSON 0\n\tMusicFolder0 " + music +
                        "/\n};\n\n");
    EXPECT_EQ(Songs(rel + "/music.lmd").size(), 2u);
}

TEST_F(CliProcessTest, ACacheThatTakesNoRowsKeepsThePreviousDatabase) {
    // A music.db this user may read but not write stands in for a full
    // disk: every new row and every seen flag is refused.
    ASSERT_TRUE(MakeDir(data));
    // Lets the unprivileged run create the cache and the database inside data.
    ASSERT_TRUE(GiveToUnprivileged(data));
    const std::string out = data + "/music.lmd";
    ProgramOptions plain;
    plain.unprivileged = true;
    // The first run builds a cache with two songs and writes music.lmd; its bytes become the
    // reference.
    RunResult r = Run({"--data-dir", data, "--folder", music}, plain);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string before;
    ASSERT_TRUE(ReadFile(out, &before));

    Song("c.ogg", AudioFormat::Ogg);
    const std::string cache = data + "/music.db";
    // As root, the cache was created by the unprivileged user. Handing it to root leaves that user
    // only the read bits set below.
    if (RunningAsRoot()) {
        ASSERT_EQ(chown(cache.c_str(), 0, 0), 0);
    }
    ASSERT_EQ(chmod(cache.c_str(), 0444), 0);
    r = Run({"--data-dir", data, "--folder", music}, plain);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // 3 = the two seen flags of the earlier songs plus the new row for c.ogg, all refused.
    const std::string refused = "Songs not stored in the scan cache: 3 (attempt to write a readonly database); "
                                "the music database was not written.";
    EXPECT_EQ(r.err, "songsweep-cli: " + refused + " (" + data + "/music.db)\n") << r.out;
    EXPECT_NE(r.out.find("SQL ErrorStr: attempt to write a readonly database"), std::string::npos) << r.out;
    std::string after;
    ASSERT_TRUE(ReadFile(out, &after));
    // The previous database keeps every byte.
    EXPECT_EQ(after, before);
}

TEST_F(CliProcessTest, AnOutputInAFolderThatRefusesNewFilesIsRewrittenInPlace) {
    ASSERT_TRUE(MakeDir(data));
    ASSERT_TRUE(GiveToUnprivileged(data));
    const std::string bot = tmp / "bot", out = bot + "/music.lmd";
    ASSERT_TRUE(MakeDir(bot));
    ASSERT_TRUE(WriteFile(out, "yesterday"));
    ASSERT_TRUE(GiveToUnprivileged(out));
    // Writable file, folder that refuses this user new files.
    ASSERT_EQ(chmod(bot.c_str(), 0555), 0);
    const ino_t inode = Inode(out);
    ProgramOptions plain;
    plain.unprivileged = true;
    RunResult r = Run({"--data-dir", data, "--folder", music, "--out", out}, plain);
    // Restored before any ASSERT can end the test, so the folder is writable again afterwards.
    chmod(bot.c_str(), 0755);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Songs(out).size(), 2u);
    // The same inode shows the write went into the existing file.
    EXPECT_EQ(Inode(out), inode);
    EXPECT_EQ(ListFolder(bot), std::vector<std::string>{"music.lmd"});
    // The data folder, where the writer may place its work, holds no leftovers either.
    EXPECT_EQ(TempFilesIn(data), std::vector<std::string>());
}

TEST_F(CliProcessTest, SettingsAreSavedInPlaceOrLeftAloneWhenThisUserMayNotTouchThem) {
    // HandAdded is a key the save drops, so the saved text always differs from this one, which
    // tells a rewrite from an untouched file.
    const std::string text = "Main {\n\tMusicFolder0 " + music + "\n\tHandAdded 1\n};\n";
    struct Case {
        const char* what;
        mode_t mode;
        bool secondLink;
        int status;
        bool left;  // the file keeps its text, with a message
    } cases[] = {
        {"unreadable", 0000, false, 1, true},
        {"read-only", 0444, false, 0, true},
        {"with a second hard link", 0644, true, 0, false},
    };
    for (const Case& c : cases) {
        // Each case gets its own data folder, named data0, data1 and data2; this local name hides
        // the fixture's data.
        const std::string data = tmp / ("data" + std::to_string(&c - cases));
        const std::string conf = data + "/scanner.conf";
        const std::string saved = "Main {\n\tOutFile " + data + "/music.lmd\n\tCompress 0\n\tuseJSON 0\n" +
                                  "\tMusicFolder0 " + music + "/\n};\n\n";
        ASSERT_TRUE(MakeDir(data));
        ASSERT_TRUE(GiveToUnprivileged(data));
        ASSERT_TRUE(WriteFile(conf, text));
        ASSERT_EQ(chmod(conf.c_str(), c.mode), 0);
        // Lies outside data, so the temporary-file check does not see it; it is removed again at
        // the end of the link case.
        const std::string other = tmp / "conf-elsewhere";
        if (c.secondLink) {
            ASSERT_TRUE(GiveToUnprivileged(conf));
            ASSERT_EQ(link(conf.c_str(), other.c_str()), 0);
        }
        ProgramOptions plain;
        // The link case runs as the test's own user. The others run as the unprivileged user so
        // the mode bits bind, since root passes every permission check.
        plain.unprivileged = !c.secondLink;
        RunResult r = Run({"--data-dir", data}, plain);
        EXPECT_EQ(r.status, c.status) << c.what << r.out << r.err;
        std::string now;
        // Makes the unreadable case readable again so the test can check its text.
        chmod(conf.c_str(), 0644);
        ASSERT_TRUE(ReadFile(conf, &now)) << c.what;
        if (c.left) {
            EXPECT_EQ(now, text) << c.what;
            EXPECT_NE(r.err.find("songsweep-cli: settings not saved: " + conf +
                                 " cannot be read and written by this user; it was left as it is\n"),
                      std::string::npos)
                << c.what << r.err;
        } else {
            EXPECT_EQ(now, saved) << c.what;
            std::string elsewhere;
            ASSERT_TRUE(ReadFile(other, &elsewhere));
            // Both names carry the new text, so the file was written in place; a replacement under
            // one name would have split the hard link.
            EXPECT_EQ(elsewhere, saved) << c.what;
            remove(other.c_str());
        }
        EXPECT_EQ(TempFilesIn(data), std::vector<std::string>()) << c.what;
    }
}

// A stop signal in the middle of the database write: the program drops its
// temporary file, leaves the previous database as it was (same file, same
// bytes) and says the scan was stopped, with status 1.
TEST_F(CliProcessTest, AStopSignalDuringTheWriteKeepsThePreviousDatabase) {
    // 6000 songs make the database large enough that its write can be caught in progress.
    ASSERT_TRUE(MakeEmptySongs(music + "/many", 6000));
    const std::string out = tmp / "db.lmz";
    const std::vector<std::string> args = {"--data-dir", data, "--folder", music, "--out", out, "--compress"};
    RunResult first = Run(args);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    std::string before;
    ASSERT_TRUE(ReadFile(out, &before));
    const ino_t inode = Inode(out);

    for (int sig : {SIGTERM, SIGINT}) {
        const std::string what = sig == SIGTERM ? "SIGTERM" : "SIGINT";
        bool caught = false;
        // The write is short: a round whose freeze came after the swap is
        // tried again (it wrote the same database).
        for (int round = 0; round < 20 && !caught; ++round) {
            // Catch returns the temporary file's name with the program frozen mid-write, or an
            // empty name when it missed the write.
            WriteCatcher catcher(tmp.path());
            ASSERT_TRUE(catcher.ok());
            ChildProgram p;
            ASSERT_TRUE(Start(&p, args, "stopped"));
            const std::string temp = catcher.Catch(&p);
            if (temp.empty()) {
                // A missed round must still succeed; it rewrote the same bytes, so the
                // before/after checks below still hold.
                EXPECT_EQ(p.Wait(), 0) << what << p.Out() << p.Err();
                continue;
            }
            caught = true;
            // A signal sent to a stopped process stays pending until SIGCONT resumes it, and then
            // the program handles it.
            kill(p.pid(), sig);
            kill(p.pid(), SIGCONT);
            EXPECT_EQ(p.Wait(), 1) << what << p.Out() << p.Err();
            EXPECT_NE(p.Err().find("songsweep-cli: The scan was stopped; the music database was not written.\n"),
                      std::string::npos)
                << what << p.Err();
            // The name is relative to tmp; the program itself removed its temporary file.
            EXPECT_FALSE(FileExists(tmp / temp)) << what;
        }
        EXPECT_TRUE(caught) << what << ": never caught the program writing";
        std::string after;
        ASSERT_TRUE(ReadFile(out, &after));
        EXPECT_TRUE(after == before) << what;
        // Together with the byte compare, this shows the stopped write never replaced the previous
        // file.
        EXPECT_EQ(Inode(out), inode) << what;
        EXPECT_EQ(TempFilesIn(tmp.path()), std::vector<std::string>()) << what;
    }
    // The cache is still good: the next run writes the same database.
    RunResult again = Run(args);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    std::string now;
    ASSERT_TRUE(ReadFile(out, &now));
    EXPECT_TRUE(now == before);
}

// A stop signal while waiting for another scanner's turn ends the wait.
TEST_F(CliProcessTest, AStopSignalEndsTheWaitForTheDataFolder) {
    ASSERT_TRUE(MakeDir(data));
    ChildProgram holder;
    ProgramOptions piped;
    piped.inputPipe = true;
    ASSERT_TRUE(holder.Start({LOCKHOLDER, data}, tmp / "holder.out", tmp / "holder.err", piped));
    ASSERT_TRUE(holder.WaitForOutput("held\n")) << holder.Err();
    const std::string out = tmp / "db.lmd";
    ChildProgram waiting;
    ASSERT_TRUE(Start(&waiting, {"--data-dir", data, "--folder", music, "--out", out}, "waiting"));
    // Waiting for this line makes sure the signal arrives during the wait and not before it.
    ASSERT_TRUE(waiting.WaitForOutput("Waiting for it...\n")) << waiting.Out() << waiting.Err();
    kill(waiting.pid(), SIGTERM);
    EXPECT_EQ(waiting.Wait(30), 1) << waiting.Out() << waiting.Err();
    EXPECT_NE(waiting.Err().find("stopped while waiting for the data folder"), std::string::npos) << waiting.Err();
    // The run ended before any scan, so no output exists.
    EXPECT_FALSE(FileExists(out));
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
}

// Temporary files that a killed run left beside the database, in the data
// folder (where the writer goes when the database's folder refuses new
// files) and beside the settings go at the next scan, each with a line;
// fresh ones (another data folder's writer may be filling one right now)
// and other names stay.
TEST_F(CliProcessTest, LeftoversOfAnInterruptedRunAreRemoved) {
    ASSERT_TRUE(MakeDir(data));
    const std::string out = tmp / "db.lmd";
    // One hour ago, the age that counts as left over.
    const long long old = (long long)time(nullptr) - 3600;
    struct Planted {
        std::string path;
        bool old;
        bool goes;
    } planted[] = {
        {tmp / "db.lmd.k3x9q0za.scanner.tmp", true, true},
        {data + "/db.lmd.aaaa1111.scanner.tmp", true, true},
        {data + "/scanner.conf.zz00yy11.tmp", true, true},
        {tmp / "db.lmd.fresh000.scanner.tmp", false, false},
        {tmp / "db.lmd.TOOLONG99.scanner.tmp", true, false},
        {tmp / "other.lmd.k3x9q0za.scanner.tmp", true, false},
        {tmp / "db.lmd.short.scanner.tmp", true, false},
    };
    for (const Planted& f : planted) {
        ASSERT_TRUE(WriteFile(f.path, "half a database"));
        if (f.old) {
            // Only the old files are back-dated; fresh ones keep the current time.
            ASSERT_TRUE(SetFileMTime(f.path, old));
        }
    }
    RunResult r = Run({"--data-dir", data, "--folder", music, "--out", out});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const Planted& f : planted) {
        EXPECT_EQ(FileExists(f.path), !f.goes) << f.path;
        const std::string line = "Removed " + f.path + ", left over from an interrupted scan.\n";
        // A line is printed exactly for each removed file.
        EXPECT_EQ(r.out.find(line) != std::string::npos, f.goes) << f.path << "\n" << r.out;
    }
    // Before the scan's own lines.
    EXPECT_LT(r.out.find("Removed "), r.out.find("Beginning file scan..."));
    EXPECT_EQ(Songs(out).size(), 2u);
}

}  // namespace
