// Settings file, the scan job on its worker thread with its result line, and
// songsweep-cli end to end.
#include <fcntl.h>
#include <stdarg.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio_fixture.h"
#include "scanner.h"
#include "scanner_test_util.h"

// Passed to posix_spawn, so the program inherits this process's environment, including the home
// folders the fixture set.
extern char** environ;

namespace {

// Checks the scanner's settings file against the engine's global settings; EngineFixture supplies
// tmp and data.
class SettingsTest : public EngineFixture {
protected:
    std::string ConfPath() { return g_ScanSettings.ConfigPath; }
    // Defaults, then the file.
    void Reload() {
        // Each call starts from the defaults again, so a case's values never leak into the next
        // one.
        ASSERT_TRUE(InitScannerCore(LogCapture::Sink, nullptr, SCAN_VARIANT_SONGSWEEP2, data.c_str()));
    }
};

TEST_F(SettingsTest, DefaultsComeFromTheDataFolder) {
    EXPECT_EQ(std::string(g_ScanSettings.ConfigPath), data + "/scanner.conf");
    EXPECT_EQ(std::string(g_ScanSettings.CachePath), data + "/music.db");
    EXPECT_EQ(std::string(g_ScanSettings.OutFile), data + "/music.lmd");
    EXPECT_FALSE(g_ScanSettings.Compress);
    EXPECT_FALSE(g_ScanSettings.useJSON);
    for (auto& f : g_ScanSettings.MusicFolder)
        EXPECT_STREQ(f, "");
    // Closed before the second init, which opens a cache of its own.
    CloseCache();

    // Without a data folder: the per-user one under XDG_DATA_HOME.
    ASSERT_TRUE(InitScannerCore(nullptr, nullptr, SCAN_VARIANT_SONGSWEEP, nullptr));
    EXPECT_EQ(std::string(g_ScanSettings.CachePath), tmp.path() + "/Lumacast/music.db");
    EXPECT_TRUE(FileExists(tmp.path() + "/Lumacast/music.db"));
}

TEST_F(SettingsTest, SaveWritesTheLayoutAndLoadReadsItBack) {
    {
        ScanSettingsLock lock;
        strcpy(g_ScanSettings.OutFile, "/srv/radio/music.lmz");
        g_ScanSettings.Compress = true;
        strcpy(g_ScanSettings.MusicFolder[0], "/music/a/");
        strcpy(g_ScanSettings.MusicFolder[2], "/music/c d/");
    }
    // The settings are changed under the lock and then saved.
    ASSERT_TRUE(SaveScanSettings());
    std::string text;
    ASSERT_TRUE(ReadFile(ConfPath(), &text));
    // Empty slots are left out; here MusicFolder1 does not appear. Each key goes on a tab-indented
    // line, and the file ends with "};" and a blank line.
    EXPECT_EQ(text,
              "Main {\n\tOutFile /srv/radio/music.lmz\n\tCompress 1\n\tuseJSON 0\n"
              "\tMusicFolder0 /music/a/\n\tMusicFolder2 /music/c d/\n};\n\n");
    // No ConfPath.tmp is left beside the settings.
    EXPECT_FALSE(FileExists(ConfPath() + ".tmp"));

    // Reading the file back must restore the same values, including the empty middle slot.
    Reload();
    EXPECT_STREQ(g_ScanSettings.OutFile, "/srv/radio/music.lmz");
    EXPECT_TRUE(g_ScanSettings.Compress);
    EXPECT_FALSE(g_ScanSettings.useJSON);
    EXPECT_STREQ(g_ScanSettings.MusicFolder[0], "/music/a/");
    EXPECT_STREQ(g_ScanSettings.MusicFolder[1], "");
    EXPECT_STREQ(g_ScanSettings.MusicFolder[2], "/music/c d/");
}

TEST_F(SettingsTest, HandWrittenFiles) {
    const std::string def = data + "/music.lmd";
    struct Case {
        const char* what;
        std::string file;
        std::string outFile;
        bool compress, json;
        std::string folders[3];
    } cases[] = {
        {"slot 3 alone, separator added", "Main {\n\tMusicFolder2 /only/three\n};\n", def, false, false,
         {"", "", "/only/three/"}},
        {"names in any case", "main {\n\tmusicfolder0 /a/\n\tCOMPRESS 1\n};\n", def, true, false, {"/a/", "", ""}},
        {"Compress 2 is on, useJSON text with a number", "Main {\n\tCompress 2\n\tuseJSON 3abc\n};\n", def, true,
         true, {"", "", ""}},
        {"Compress text is off", "Main {\n\tCompress yes\n\tuseJSON 0\n};\n", def, false, false, {"", "", ""}},
        {"OutFile unchanged, extension too", "Main {\n\tOutFile /x/Music.LMD\n\tCompress 1\n};\n",
         "/x/Music.LMD", true, false, {"", "", ""}},
        {"all-digit OutFile is a number: default kept", "Main {\n\tOutFile 12345\n};\n", def, false, false,
         {"", "", ""}},
        {"numeric folder is no folder", "Main {\n\tMusicFolder1 42\n};\n", def, false, false, {"", "", ""}},
        {"other section", "Other {\n\tCompress 1\n\tMusicFolder0 /z/\n};\n", def, false, false, {"", "", ""}},
        {"empty file", "", def, false, false, {"", "", ""}},
        {"binary junk", std::string("\x01\x02\xFF{}};\n\0\0", 10), def, false, false, {"", "", ""}},
    };
    // Each case rewrites the file and reloads from the defaults, so only that file decides the
    // values.
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteFile(ConfPath(), c.file));
        Reload();
        EXPECT_EQ(std::string(g_ScanSettings.OutFile), c.outFile) << c.what;
        EXPECT_EQ(g_ScanSettings.Compress, c.compress) << c.what;
        EXPECT_EQ(g_ScanSettings.useJSON, c.json) << c.what;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(std::string(g_ScanSettings.MusicFolder[i]), c.folders[i]) << c.what << " slot " << i;
    }
    // With no file at all, the defaults return.
    remove(ConfPath().c_str());
    Reload();
    EXPECT_EQ(std::string(g_ScanSettings.OutFile), def);
}

TEST_F(SettingsTest, SaveDropsUnknownKeysAndAFailedSaveKeepsTheOldFile) {
    // The file holds an unknown key in Main and a whole unknown section; neither survives the save
    // below.
    ASSERT_TRUE(WriteFile(ConfPath(), "Main {\n\tOutFile /o.lmd\n\tExtra kept?\n};\nOther {\n\tx 1\n};\n"));
    Reload();
    ASSERT_TRUE(SaveScanSettings());
    std::string text;
    ASSERT_TRUE(ReadFile(ConfPath(), &text));
    EXPECT_EQ(text, "Main {\n\tOutFile /o.lmd\n\tCompress 0\n\tuseJSON 0\n};\n\n");

    // A full disk, made by a file size limit: the save fails, the file stays
    // and no temporary file is left.
    strcpy(g_ScanSettings.OutFile, "/changed.lmd");
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit tiny = old;
    // 16 bytes is far less than the settings text, so the save must fail partway.
    tiny.rlim_cur = 16;
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the test
    // process.
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    std::string why;
    const bool saved = SaveScanSettings(&why);
    // The limit and the handler are restored before any check can end the test.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(saved);
    // rfind at position 0 tests the prefix: the reason starts with "cannot write" and the settings
    // path.
    EXPECT_EQ(why.rfind("cannot write " + ConfPath(), 0), 0u) << why;
    std::string after;
    ASSERT_TRUE(ReadFile(ConfPath(), &after));
    // The failed save left the file as the first save wrote it.
    EXPECT_EQ(after, text);
    EXPECT_EQ(TempFilesIn(data), std::vector<std::string>());
}

TEST_F(SettingsTest, ASettingsFileThatIsALinkIsUpdatedWhereItPoints) {
    const std::string kept = tmp / "kept.conf";
    ASSERT_TRUE(WriteFile(kept, "Main {\n\tCompress 1\n};\n"));
    // scanner.conf becomes a symbolic link to kept.conf outside the data folder.
    ASSERT_EQ(symlink(kept.c_str(), ConfPath().c_str()), 0);
    Reload();
    // Compress comes from kept.conf, so loading follows the link.
    ASSERT_TRUE(g_ScanSettings.Compress);
    strcpy(g_ScanSettings.MusicFolder[1], "/music/b/");
    ASSERT_TRUE(SaveScanSettings());
    struct stat st;
    ASSERT_EQ(lstat(ConfPath().c_str(), &st), 0);
    // The link survives the save, so the new text went into kept.conf rather than replacing the
    // link.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    std::string text;
    ASSERT_TRUE(ReadFile(kept, &text));
    EXPECT_NE(text.find("\tMusicFolder1 /music/b/\n"), std::string::npos) << text;
    EXPECT_FALSE(FileExists(kept + ".tmp"));
}

class JobTest : public EngineFixture {};

TEST_F(JobTest, WorkerThreadJobEndsWithTheResultLine) {
    std::string music = tmp / "music";
    ASSERT_TRUE(MakeDir(music));
    std::string err;
    // Two- and three-second songs give the 5 seconds of music in the result line.
    ASSERT_TRUE(MakeAudioFixture(music + "/a.mp3", AudioFormat::Mp3, AudioTags(), 2, &err)) << err;
    ASSERT_TRUE(MakeAudioFixture(music + "/b.ogg", AudioFormat::Ogg, AudioTags(), 3, &err)) << err;
    SetFolders(music);

    ASSERT_FALSE(IsScanRunning());
    // The job runs on its own thread; the loop below polls for at most 600 × 50 ms = 30 seconds.
    ASSERT_NE(StartScanJob(), nullptr);
    for (int i = 0; i < 600 && IsScanRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(IsScanRunning());

    auto lines = LogCapture::Take();
    EXPECT_STREQ(g_ScanJob.statusText, "");
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Beginning file scan...");
    // Folders are logged with a trailing slash.
    EXPECT_EQ(lines[1], "ScanDir: " + music + "/");
    // ResultLine picks the result line out of the captured lines.
    EXPECT_EQ(ResultLine(lines), "Music database written to " + data + "/music.lmd (2 files, 5 seconds of music).");
    std::map<std::string, XmlElement> songs;
    ASSERT_TRUE(ReadMusicDb(data + "/music.lmd", &songs));
    EXPECT_EQ(songs.size(), 2u);
}

// Edits a front end makes while the job runs: folders count from the next
// scan, the output file and form at this scan's write.
std::string editedOut;
std::string editedFolder;
// Formats each log line. On the job's first line it changes the output file, the compression and
// folder slot 0 under the settings lock, while the scan is already running.
void EditingSink(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char line[4096];
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (strcmp(line, "Beginning file scan...") == 0) {
        ScanSettingsLock lock;
        snprintf(g_ScanSettings.OutFile, SCAN_MAX_PATH, "%s", editedOut.c_str());
        g_ScanSettings.Compress = true;
        snprintf(g_ScanSettings.MusicFolder[0], SCAN_MAX_PATH, "%s", editedFolder.c_str());
    }
}

TEST_F(JobTest, EditsDuringAJobApplyAtTheJobsNextRead) {
    std::string music = tmp / "music", other = tmp / "other";
    ASSERT_TRUE(MakeDir(music));
    ASSERT_TRUE(MakeDir(other));
    std::string err;
    ASSERT_TRUE(MakeAudioFixture(music + "/a.flac", AudioFormat::Flac, AudioTags(), 1, &err)) << err;
    SetFolders(music);
    editedOut = tmp / "edited.lmz";
    editedFolder = other + "/";
    // Re-init installs EditingSink; the folders are set again after it, because init reloads the
    // settings.
    ASSERT_TRUE(InitScannerCore(EditingSink, nullptr, SCAN_VARIANT_SONGSWEEP2, data.c_str()));
    SetFolders(music);
    ASSERT_NE(StartScanJob(), nullptr);
    for (int i = 0; i < 600 && IsScanRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(IsScanRunning());
    EXPECT_STREQ(g_ScanJob.statusText, "");
    // One song and no error mean the scan still walked music; had it switched to the empty other
    // folder, it would have found no files.
    EXPECT_EQ(g_ScanJob.songCount.load(), 1);
    // The output path and compression were picked up at this scan's write.
    EXPECT_STREQ(g_ScanJob.outFile, editedOut.c_str());
    std::string packed;
    ASSERT_TRUE(ReadFile(editedOut, &packed));
    // The written file starts with the compressed form's header.
    EXPECT_EQ(packed.substr(0, 4), "LMDZ");
    EXPECT_FALSE(FileExists(data + "/music.lmd"));
}

TEST_F(JobTest, NoFoldersMeansNoFilesAndTheOldDatabaseStays) {
    const std::string out = data + "/music.lmd";
    ASSERT_TRUE(WriteFile(out, "yesterday's database"));
    // A fixed mtime lets the test show the file was not rewritten.
    ASSERT_TRUE(SetFileMTime(out, 1500000000));
    auto lines = Scan();
    // The seconds are the clock's: a loaded machine can take one.
    ASSERT_EQ(lines.size(), 3u);
    // Blanks out the clock-dependent seconds so the line can be compared exactly.
    lines[1] = std::regex_replace(lines[1], std::regex(" in [0-9]+ seconds"), " in S seconds");
    EXPECT_EQ(lines, (std::vector<std::string>{"Beginning file scan...", "0 files scanned in S seconds... (0/0)",
                                               "No files found! Double-check your Music folders!"}));
    EXPECT_STREQ(g_ScanJob.statusText, "No files found! Double-check your Music folders!");
    std::string text;
    ASSERT_TRUE(ReadFile(out, &text));
    EXPECT_EQ(text, "yesterday's database");
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // Unchanged mtime: the no-files case never touched the database.
    EXPECT_EQ(st.st_mtime, 1500000000);
}

// ---- songsweep-cli ---------------------------------------------------------

struct CliResult {
    // Stays -1 when the spawn fails or the program does not exit normally.
    int status = -1;
    std::string out, err;
};

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The program must never reach the real user's data folder.
        UseHomeFolder(tmp.path());
        data = tmp / "data";
        music = tmp / "music";
        ASSERT_TRUE(MakeDir(music));
        ASSERT_TRUE(MakeDir(music + "/sub"));
        std::string err;
        AudioTags tags;
        // A title containing & checks that it survives the database's text form unchanged.
        tags.title = "Rock & Roll";
        ASSERT_TRUE(MakeAudioFixture(music + "/a.flac", AudioFormat::Flac, tags, 1, &err)) << err;
        ASSERT_TRUE(MakeAudioFixture(music + "/sub/b.mp3", AudioFormat::Mp3, AudioTags(), 1, &err)) << err;
    }
    // Runs the program with args in the folder cwd ("" = this process' own).
    CliResult Run(const std::vector<std::string>& args, const std::string& cwd = "") {
        std::vector<std::string> all = {SONGSWEEP_CLI};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::string outPath = tmp / "cli.out", errPath = tmp / "cli.err";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Standard input is /dev/null, so any read from input ends at once.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // When cwd is given, the child changes to that folder before the program starts.
        if (!cwd.empty())
            posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        CliResult r;
        pid_t pid;
        // argv[0] is used as a path, with no PATH search.
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0);
        if (rc != 0)
            return r;
        int status = 0;
        waitpid(pid, &status, 0);
        // A run killed by a signal reports -1.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ReadFile(outPath, &r.out);
        ReadFile(errPath, &r.err);
        return r;
    }
    // The result line of the output (before the problem report).
    static std::string LastLine(const std::string& text) {
        std::vector<std::string> lines;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return ResultLine(lines);
    }
    TempDir tmp;
    std::string data, music;
};

TEST_F(CliTest, OptionsOverrideAndSettingsAreNotSaved) {
    std::string out = tmp / "db.lmd";
    CliResult r = Run({"--data-dir", data, "--folder", music, "--out", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Beginning file scan...\nScanDir: " + music + "/\nScanDir: " + music + "/sub/\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(LastLine(r.out), "Music database written to " + out + " (2 files, 2 seconds of music).");
    std::map<std::string, XmlElement> songs;
    ASSERT_TRUE(ReadMusicDb(out, &songs));
    ASSERT_EQ(songs.size(), 2u);
    EXPECT_EQ(songs["a.flac"].attrs["Title"], "Rock & Roll");
    EXPECT_TRUE(FileExists(data + "/music.db"));
    // Command-line options do not save settings.
    EXPECT_FALSE(FileExists(data + "/scanner.conf"));

    // Second run: the cache answers; then --wipe-cache makes all misses.
    r = Run({"--data-dir", data, "--folder", music, "--out", out});
    // The pair moves from (2/0) on a cached run to (0/2) after --wipe-cache, as both songs miss.
    EXPECT_NE(r.out.find("... (2/0)"), std::string::npos) << r.out;
    r = Run({"--data-dir", data, "--folder", music, "--out", out, "--wipe-cache", "--compress"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Wiping data cache...\n...done.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("... (0/2)"), std::string::npos) << r.out;
    std::string packed;
    ASSERT_TRUE(ReadFile(out, &packed));
    EXPECT_EQ(packed.substr(0, 4), "LMDZ");
}

TEST_F(CliTest, RelativePathsBecomeAbsoluteWithLinksKeptAsGiven) {
    // A window scanning "link" would name its files through the link; so
    // must the command line, or every file would get a second ID.
    ASSERT_EQ(symlink("music", (tmp / "link").c_str()), 0);
    // With cwd at tmp, both paths are relative to tmp.
    CliResult r = Run({"--data-dir", data, "--folder", "./link", "--out", "music/../db.lmd"}, tmp.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("ScanDir: " + tmp.path() + "/link/\n"), std::string::npos) << r.out;
    // The output path is reported as given, made absolute with "music/.." kept, while the file
    // lands at tmp/db.lmd.
    std::string out = tmp.path() + "/music/../db.lmd";
    EXPECT_EQ(LastLine(r.out), "Music database written to " + out + " (2 files, 2 seconds of music).");
    std::map<std::string, XmlElement> songs;
    ASSERT_TRUE(ReadMusicDb(tmp / "db.lmd", &songs));
    ASSERT_EQ(songs.size(), 2u);
    // Songs are named through the link, as given on the command line.
    EXPECT_EQ(songs["a.flac"].attrs["Path"], tmp.path() + "/link/");
    EXPECT_EQ(songs["b.mp3"].attrs["Path"], tmp.path() + "/link/sub/");
}

TEST_F(CliTest, SettingsFileDrivesARunWithoutOptionsAndIsSavedBack) {
    // Default data folder: $XDG_DATA_HOME/Lumacast/.
    std::string lumacast = tmp / "Lumacast";
    ASSERT_TRUE(MakeDir(lumacast));
    std::string out = tmp / "from-conf.lmd";
    // Uses slot 1 only, plus an unknown key.
    ASSERT_TRUE(WriteFile(lumacast + "/scanner.conf",
                          "Main {\n\tOutFile " + out + "\n\tMusicFolder1 " + music + "\n\tHandAdded 1\n};\n"));
    // With no options, the default data folder tmp/Lumacast and its settings drive the run.
    CliResult r = Run({});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(FileExists(out));
    EXPECT_TRUE(FileExists(lumacast + "/music.db"));
    std::string conf;
    ASSERT_TRUE(ReadFile(lumacast + "/scanner.conf", &conf));
    // Saved back: HandAdded is dropped, Compress and useJSON are added, and the folder gains a
    // trailing slash.
    EXPECT_EQ(conf, "Main {\n\tOutFile " + out + "\n\tCompress 0\n\tuseJSON 0\n\tMusicFolder1 " + music +
                        "/\n};\n\n");
}

TEST_F(CliTest, FailuresExitNonZeroWithTheResultText) {
    std::string empty = tmp / "empty";
    ASSERT_TRUE(MakeDir(empty));
    // An empty folder gives status 1 with the no-files text on both streams.
    CliResult r = Run({"--data-dir", data, "--folder", empty, "--out", tmp / "x.lmd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "songsweep-cli: No files found! Double-check your Music folders!\n");
    EXPECT_EQ(LastLine(r.out), "No files found! Double-check your Music folders!");
    EXPECT_FALSE(FileExists(tmp / "x.lmd"));

    // The output's folder does not exist, so the save fails and the system's reason follows the
    // file name.
    r = Run({"--data-dir", data, "--folder", music, "--out", tmp / "missing/x.lmd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "songsweep-cli: Error saving file! Make sure it is not in use... (" + (tmp / "missing/x.lmd") +
                         ": No such file or directory)\n");

    // The data folder cannot hold a cache.
    ASSERT_TRUE(MakeDir(tmp / "bad"));
    // A folder named music.db makes the cache impossible to open.
    ASSERT_TRUE(MakeDir(tmp / "bad/music.db"));
    r = Run({"--data-dir", tmp / "bad", "--folder", music});
    EXPECT_EQ(r.status, 1);
    // The program's own text, then which file and why.
    EXPECT_EQ(r.err, "Error initializing Scanner Core! (the scan cache cannot be opened: " + (tmp / "bad/music.db") +
                         ": unable to open database file (Is a directory))\n");
}

TEST_F(CliTest, UsageErrorsAndHelp) {
    CliResult r = Run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: songsweep-cli", 0), 0u) << r.out;
    // The refused lines are an unknown option, options missing their values, four folders and an
    // over-long folder.
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},
        {"--folder"},
        {"--out"},
        {"--data-dir"},
        {"--folder", "a", "--folder", "b", "--folder", "c", "--folder", "d"},
        {"--folder", std::string(300, 'f')},
    };
    for (const auto& args : bad) {
        r = Run(args);
        // Each refused command line ends with status 2.
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("songsweep-cli: "), std::string::npos) << args[0];
    }
    // Nothing was scanned or created by a refused command line.
    EXPECT_FALSE(FileExists(tmp / "Lumacast/music.lmd"));
}

}  // namespace
