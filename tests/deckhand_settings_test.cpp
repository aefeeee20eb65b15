// Deckhand's settings file on real files: the current layout, the three older
// ones, the fallback file, the refusals, a save that fails halfway and two
// writers of one file at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "settings.h"
#include "textfile.h"
#include "support_test_util.h"
#include "sys.h"

namespace {

// Each message box shown during a test, stored as "caption|text" so a test can compare the whole
// text exactly; SetUp clears it and installs the hook that fills it.
std::vector<std::string> g_messages;

// Caption first, then a bar, then the text, e.g. "Error|Unknown config file format!\n".
void RecordMessage(const char* text, const char* caption) {
    g_messages.push_back(std::string(caption) + "|" + text);
}

// Reads the file as raw bytes. A file that cannot be opened gives "<missing>" rather than "", so
// it never matches an expected image or an empty file.
std::string ReadFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// The ASSERTs in this void helper only leave the helper, so the calling test goes on after a
// failure here. An empty vector gives an empty file.
void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!bytes.empty()) {
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    ASSERT_EQ(fclose(f), 0);
}

// Copies the text without a terminator and without bounds checks. The text ends at the next zero
// byte because the vectors here start zero-filled, and at plus the text's size must stay inside b.
void PutText(std::vector<unsigned char>* b, size_t at, const std::string& text) {
    memcpy(b->data() + at, text.data(), text.size());
}

// Little-endian: 8123 is 0x1FBB, so b[at] gets 0xBB and b[at+1] gets 0x1F.
void PutU16(std::vector<unsigned char>* b, size_t at, uint16_t v) {
    (*b)[at] = static_cast<unsigned char>(v);
    (*b)[at + 1] = static_cast<unsigned char>(v >> 8);
}

void PutI32(std::vector<unsigned char>* b, size_t at, int32_t v) {
    // Going through uint32_t writes a negative index in two's complement, e.g. -1 as FF FF FF FF,
    // lowest byte first.
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<unsigned char>(u >> (8 * i));
}

// Checks every byte of the global record, including padding and bytes behind terminators, so any
// leftover from a load makes it false.
bool RecordIsZero() {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&gClientSettings);
    for (size_t i = 0; i < sizeof gClientSettings; ++i)
        if (p[i]) return false;
    return true;
}

// A record as the dialogs would leave it, with bytes behind some
// terminators, which must survive the round trip.
ClientSettings SampleRecord() {
    ClientSettings s;
    // Zeroing first gives the padding and unused text bytes known values, so the later memcmp
    // checks over the whole record mean something.
    memset(&s, 0, sizeof s);
    for (int i = 0; i < 3; ++i) {
        ConnectionEntry& c = s.connections[i];
        snprintf(c.name, sizeof c.name, "Bot %d", i);
        snprintf(c.host, sizeof c.host, "bot%d.radio.test", i);
        c.port = static_cast<uint16_t>(10001 + i);
        c.mode = static_cast<uint16_t>(i);
        snprintf(c.user, sizeof c.user, "dj%d", i);
        snprintf(c.password, sizeof c.password, "pa55word-%d", i);
    }
    // "bot1.radio.test" is 15 characters, so offset 60 lies behind its terminator. The round trip
    // must keep these bytes, while SameSettings must ignore them.
    memcpy(s.connections[1].host + 60, "stale", 5);
    s.current_index = 2;
    // Sound off and stay-on-top on are the opposite of what the older layouts get on load (sound
    // on, stay-on-top off), so the tests can see whether those defaults were applied.
    s.beep_on_request = 0;
    s.stay_on_top = 1;
    return s;
}

// The scrambled file image of a record, built through the same public
// scrambler the loader uses.
std::vector<unsigned char> ScrambledImage(const ClientSettings& s, size_t length) {
    // length may be shorter than the record, e.g. 12428 for a revision-four file; only the first
    // length bytes are copied and scrambled in place.
    std::vector<unsigned char> b(length);
    memcpy(b.data(), &s, length);
    ScrambleSettings(b.data(), length);
    return b;
}

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests chdir into workDir_, where the fallback file is looked for; the old folder is
        // saved so TearDown can return to it.
        ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
        // The data folder is not made here: a save must make it.
        dataDir_ = tmp_.File("data/home");
        workDir_ = tmp_.File("work");
        ASSERT_EQ(mkdir(workDir_.c_str(), 0700), 0);
        ASSERT_EQ(chdir(workDir_.c_str()), 0);
        // Points the main settings file at dataDir_, which does not exist yet.
        setenv("XDG_DATA_HOME", dataDir_.c_str(), 1);
        // Clears any path override a test set, so the paths come from the environment again even
        // when such a test stopped early.
        SetSettingsPaths(nullptr, nullptr);
        // gClientSettings is global, so a record left by the previous test would leak into this
        // one.
        memset(&gClientSettings, 0, sizeof gClientSettings);
        g_messages.clear();
        // Messages go to g_messages rather than to the screen, so tests can check them.
        SysSetMessageBoxHook(RecordMessage);
    }
    void TearDown() override {
        SysSetMessageBoxHook(nullptr);
        ASSERT_EQ(chdir(oldCwd_), 0);
    }
    std::string MainFile() const { return dataDir_ + "/parley_deckhand.dat"; }
    std::string FallbackFile() const { return workDir_ + "/deckhand.dat"; }
    // mkdir -p because data/home is two levels deep; tests that write the main file themselves
    // need the folder, since SetUp does not make it.
    void MakeDataDir() const {
        ASSERT_EQ(system(("mkdir -p '" + dataDir_ + "'").c_str()), 0);
    }

    TempFolder tmp_;
    std::string dataDir_, workDir_;
    char oldCwd_[4096];
};

TEST_F(SettingsFile, MainPathIsDirectlyInTheDataFolder) {
    EXPECT_EQ(SettingsMainPath(), MainFile());
    // A trailing slash on XDG_DATA_HOME must not change the path.
    setenv("XDG_DATA_HOME", (dataDir_ + "/").c_str(), 1);
    EXPECT_EQ(SettingsMainPath(), MainFile());
    const char* home = getenv("HOME");
    const std::string oldHome = home ? home : "";
    unsetenv("XDG_DATA_HOME");
    // Without XDG_DATA_HOME the path is built under $HOME/.local/share.
    setenv("HOME", tmp_.path().c_str(), 1);
    EXPECT_EQ(SettingsMainPath(), tmp_.path() + "/.local/share/parley_deckhand.dat");
    // HOME is restored so later tests see the same environment.
    if (home) setenv("HOME", oldHome.c_str(), 1); else unsetenv("HOME");
}

TEST_F(SettingsFile, NoFileIsSilentAndLeavesTheRecordZero) {
    // With neither the main file nor the fallback present, the load fails silently and leaves the
    // record unchanged.
    EXPECT_FALSE(LoadSettings());
    EXPECT_TRUE(g_messages.empty());
    EXPECT_TRUE(RecordIsZero());
}

TEST_F(SettingsFile, RoundTripGivesTheSameRecordInAPrivateScrambledFile) {
    const ClientSettings sample = SampleRecord();
    gClientSettings = sample;
    ASSERT_TRUE(SaveSettings());

    struct stat st;
    ASSERT_EQ(stat(MainFile().c_str(), &st), 0);
    // 12432 bytes is the current layout.
    EXPECT_EQ(st.st_size, 12432);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left beside the main file after the save.
    EXPECT_EQ(TempFilesBeside(MainFile()), std::vector<std::string>{});
    const std::string bytes = ReadFile(MainFile());
    // The file is scrambled, so no text of the record shows in it.
    EXPECT_EQ(bytes.find("pa55word"), std::string::npos) << "passwords stored in the clear";
    EXPECT_EQ(bytes.find("radio.test"), std::string::npos);

    memset(&gClientSettings, 0, sizeof gClientSettings);
    ASSERT_TRUE(LoadSettings());
    EXPECT_TRUE(g_messages.empty());
    ClientSettings expected = sample;
    // The save stamps revision 5, while the sample left it 0.
    expected.revision = 5;
    // The whole record is compared byte for byte, including the "stale" bytes behind the
    // terminator.
    EXPECT_EQ(memcmp(&gClientSettings, &expected, sizeof expected), 0);
}

TEST_F(SettingsFile, SingleHostLayoutFillsSlotZero) {
    // Single-host layout, 776 bytes: host at 0, user at 256, password at 512 (256 bytes each),
    // port as u16 at 768, and six unused bytes after it.
    std::vector<unsigned char> b(776);
    PutText(&b, 0, "old.radio.test");
    std::memset(b.data() + 256, 'u', 256);  // user field without a terminator
    PutText(&b, 512, "secret");
    PutU16(&b, 768, 8123);
    b[770] = 0xAA;  // the unused tail is ignored
    MakeDataDir();
    WriteBytes(MainFile(), b);

    ASSERT_TRUE(LoadSettings());
    const ConnectionEntry& c = gClientSettings.connections[0];
    EXPECT_STREQ(c.name, "");
    EXPECT_STREQ(c.host, "old.radio.test");
    // 256 unterminated 'u' bytes come out as 63, so the user field holds 63 characters and a
    // terminator.
    EXPECT_EQ(std::string(c.user), std::string(63, 'u'));
    EXPECT_STREQ(c.password, "secret");
    EXPECT_EQ(c.port, 8123);
    // Loading this layout turns the sound on even though the file has no byte for it.
    EXPECT_EQ(gClientSettings.beep_on_request, 1);
    EXPECT_EQ(gClientSettings.connections[1].host[0], '\0');
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(SettingsFile, SharedLoginLayoutFillsSixteenSlots) {
    // Shared-login layout, 2256 bytes: user from offset 1 (64 bytes), password at 65 (64 bytes),
    // index as int32 at 132, then 16 server records of 132 bytes from 140 (host 128 bytes, port
    // u16 at +128). 140 + 16 × 132 + 4 = 2256.
    std::vector<unsigned char> b(2256);
    b[0] = 0x77;
    PutText(&b, 1, "sharedDJ");
    std::memset(b.data() + 65, 'p', 64);  // password without a terminator
    PutI32(&b, 132, 7);
    for (int i = 0; i < 16; ++i) {
        PutText(&b, 140 + 132 * i, "host" + std::to_string(i) + ".test");
        PutU16(&b, 140 + 132 * i + 128, static_cast<uint16_t>(2000 + i));
    }
    // 128 'h' bytes fill the whole host field of the last record with no terminator.
    std::memset(b.data() + 140 + 132 * 15, 'h', 128);  // the last host unterminated
    MakeDataDir();
    WriteBytes(MainFile(), b);

    ASSERT_TRUE(LoadSettings());
    for (int i = 0; i < 16; ++i) {
        const ConnectionEntry& c = gClientSettings.connections[i];
        SCOPED_TRACE(i);
        EXPECT_STREQ(c.name, "");
        if (i < 15)
            EXPECT_EQ(std::string(c.host), "host" + std::to_string(i) + ".test");
        else
            EXPECT_EQ(std::string(c.host), std::string(127, 'h'));
        EXPECT_EQ(c.port, 2000 + i);
        // The one shared user and password are copied into every one of the 16 slots.
        EXPECT_STREQ(c.user, "sharedDJ");
        EXPECT_EQ(std::string(c.password), std::string(63, 'p'));
    }
    // Slots past the 16 the file has stay empty.
    EXPECT_EQ(gClientSettings.connections[16].host[0], '\0');
    EXPECT_EQ(gClientSettings.current_index, 7);
    EXPECT_EQ(gClientSettings.beep_on_request, 1);
}

// Files shorter than the shared-login layout read as zero beyond their end.
TEST_F(SettingsFile, ShortFilesReadAsTheSharedLoginLayout) {
    // 136 bytes end right after the index at 132..135. 200 bytes end inside the first server
    // record (140..271): its host fits, but the port at 268 does not, so it stays 0.
    struct Case {
        size_t size;
        int32_t index;
        int32_t expectedIndex;
    } cases[] = {
        {0, 0, 0},       // nothing at all: 16 empty slots
        {136, 31, 31},   // ends right behind the index
        {136, 32, 0},    // an index beyond the table is taken as 0
        {136, -1, 0},
        {200, 3, 3},     // ends inside the first server record
    };
    MakeDataDir();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.size);
        memset(&gClientSettings, 0, sizeof gClientSettings);
        std::vector<unsigned char> b(k.size);
        if (k.size >= 136) {
            PutText(&b, 1, "u");
            PutI32(&b, 132, k.index);
        }
        if (k.size >= 200) PutText(&b, 140, "partial");
        WriteBytes(MainFile(), b);
        ASSERT_TRUE(LoadSettings());
        EXPECT_EQ(gClientSettings.current_index, k.expectedIndex);
        EXPECT_EQ(gClientSettings.beep_on_request, 1);
        EXPECT_EQ(gClientSettings.connections[0].port, 0);
        EXPECT_STREQ(gClientSettings.connections[0].host, k.size >= 200 ? "partial" : "");
        EXPECT_STREQ(gClientSettings.connections[15].host, "");
    }
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(SettingsFile, RevisionFourRecordTurnsTheSoundOnAndStayOnTopOff) {
    // Revision four files hold 12428 bytes. The load keeps revision 4 in memory, turns the sound
    // on and stay-on-top off, and keeps the connections and index.
    ClientSettings s = SampleRecord();
    s.revision = 4;
    MakeDataDir();
    WriteBytes(MainFile(), ScrambledImage(s, 12428));

    ASSERT_TRUE(LoadSettings());
    EXPECT_EQ(gClientSettings.revision, 4);
    EXPECT_EQ(gClientSettings.beep_on_request, 1);
    EXPECT_EQ(gClientSettings.stay_on_top, 0);
    EXPECT_EQ(memcmp(gClientSettings.connections, s.connections, sizeof s.connections), 0);
    EXPECT_EQ(gClientSettings.current_index, 2);
}

TEST_F(SettingsFile, WrongRevisionClearsTheRecord) {
    struct Case {
        size_t length;
        uint8_t revision;
    } cases[] = {{12432, 4}, {12432, 6}, {12432, 0}, {12428, 5}, {12428, 3}};
    MakeDataDir();
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.length << " bytes, revision " << int(k.revision));
        ClientSettings s = SampleRecord();
        s.revision = k.revision;
        WriteBytes(MainFile(), ScrambledImage(s, k.length));
        // The record is filled first, so the clearing done by the failed load can be seen.
        gClientSettings = SampleRecord();  // whatever was there goes
        g_messages.clear();
        EXPECT_FALSE(LoadSettings());
        EXPECT_TRUE(RecordIsZero());
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_EQ(g_messages[0], "Error|Unknown config file revision!\n");
    }
}

TEST_F(SettingsFile, UnknownSizeIsRefusedAndLeavesTheRecord) {
    MakeDataDir();
    // Sizes just around the known ones: one past the shared-login layout, and one below and one
    // above 12428 and 12432, as well as sizes in between and beyond.
    for (size_t size : {size_t(2257), size_t(3000), size_t(12427), size_t(12431), size_t(12433),
                        size_t(20000)}) {
        SCOPED_TRACE(size);
        WriteBytes(MainFile(), std::vector<unsigned char>(size, 0x41));
        // Zeroed first, so RecordIsZero shows that nothing of the refused file was copied in.
        memset(&gClientSettings, 0, sizeof gClientSettings);
        g_messages.clear();
        EXPECT_FALSE(LoadSettings());
        EXPECT_TRUE(RecordIsZero());
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_EQ(g_messages[0], "Error|Unknown config file format!\n");
    }
}

TEST_F(SettingsFile, UnterminatedTextsInARecordStayInsideTheirFields) {
    ClientSettings s;
    // Every byte is 'x', so no text field has a terminator and stay_on_top holds 'x'.
    memset(&s, 'x', sizeof s);
    s.revision = 5;
    // Set explicitly, because the all-'x' int32 would lie far outside the table.
    s.current_index = 1;
    MakeDataDir();
    WriteBytes(MainFile(), ScrambledImage(s, sizeof s));

    ASSERT_TRUE(LoadSettings());
    for (const ConnectionEntry& c : gClientSettings.connections) {
        // Each text is cut one byte short of its field: 127 of 128 bytes for name and host, 63 of
        // 64 for user and password.
        EXPECT_EQ(strnlen(c.name, sizeof c.name), 127u);
        EXPECT_EQ(strnlen(c.host, sizeof c.host), 127u);
        EXPECT_EQ(strnlen(c.user, sizeof c.user), 63u);
        EXPECT_EQ(strnlen(c.password, sizeof c.password), 63u);
    }
    EXPECT_EQ(gClientSettings.current_index, 1);
    // A nonzero flag is kept as read, not turned into 1.
    EXPECT_EQ(gClientSettings.stay_on_top, 'x');
}

// Only the fallback exists: the main file and its data folder are missing.
TEST_F(SettingsFile, FallbackIsReadAndTheNextSaveWritesTheMainFile) {
    std::vector<unsigned char> b(776);
    PutText(&b, 0, "fallback.test");
    PutU16(&b, 768, 9000);
    WriteBytes(FallbackFile(), b);
    const std::string fallbackBefore = ReadFile(FallbackFile());

    ASSERT_TRUE(LoadSettings());
    EXPECT_STREQ(gClientSettings.connections[0].host, "fallback.test");
    // The save makes the data folder and the main file in the current layout, and leaves the
    // fallback byte for byte as it was.
    ASSERT_TRUE(SaveSettings());
    EXPECT_EQ(ReadFile(FallbackFile()), fallbackBefore);
    EXPECT_EQ(ReadFile(MainFile()).size(), 12432u);

    // From now on the main file wins over the fallback.
    memset(&gClientSettings, 0, sizeof gClientSettings);
    std::vector<unsigned char> other(776);
    PutText(&other, 0, "ignored.test");
    WriteBytes(FallbackFile(), other);
    // Once the main file exists it is read, and the fallback, now holding another host, is not.
    ASSERT_TRUE(LoadSettings());
    EXPECT_STREQ(gClientSettings.connections[0].host, "fallback.test");
    EXPECT_EQ(gClientSettings.revision, 5);
}

TEST_F(SettingsFile, AllZeroRecordWritesNothing) {
    EXPECT_TRUE(SaveSettings());
    // An all-zero record counts as a successful save but makes no file; SysFileStat false means
    // the file is not there.
    EXPECT_FALSE(SysFileStat(MainFile().c_str(), nullptr));
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(SettingsFile, UnopenableFileGivesTheMessage) {
    tmp_.Write("plainfile", "x");
    // The main path lies under a regular file, so the temporary file beside it cannot be made and
    // the system reports "Not a directory".
    const std::string bad = tmp_.File("plainfile") + "/parley_deckhand.dat";
    SetSettingsPaths(bad.c_str(), nullptr);
    gClientSettings = SampleRecord();
    EXPECT_FALSE(SaveSettings());
    ASSERT_EQ(g_messages.size(), 1u);
    // The program's own text, then the file and the system's reason.
    EXPECT_EQ(g_messages[0], "Error|Error opening config file for write!\ncannot create a temporary file beside " +
                                 bad + ": Not a directory\nThe previous settings file is kept.\n");
    // A failed save does not touch the record in memory.
    EXPECT_EQ(gClientSettings.current_index, 2);
    SetSettingsPaths(nullptr, nullptr);
}

// A save cut short by a full disk (here: a file-size limit below the record)
// keeps the previous file whole and leaves no temporary file behind.
TEST_F(SettingsFile, FailedSaveKeepsThePreviousFile) {
    gClientSettings = SampleRecord();
    // The first save makes the file that the failing save must keep.
    ASSERT_TRUE(SaveSettings());
    const std::string before = ReadFile(MainFile());

    gClientSettings.connections[0].port = 4444;
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // 4096 bytes is below the 12432-byte record, so the write fails part way through.
    small.rlim_cur = 4096;
    // Over the limit the kernel raises SIGXFSZ, which would end the test process; ignored, the
    // write returns an error (File too large) instead.
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved = SaveSettings();
    // The limit and the handler are restored before any check, so a failed ASSERT below cannot
    // leave them set for later tests.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(saved);
    // Shown with the file and the system's reason: the DJ's changes of this
    // run are not on the disk.
    ASSERT_EQ(g_messages.size(), 1u);
    // Searched for rather than compared whole, as the message may go on after this text.
    EXPECT_NE(g_messages[0].find("Error writing config file!\ncannot write " + MainFile() + ": File too large"),
              std::string::npos)
        << g_messages[0];
    EXPECT_EQ(ReadFile(MainFile()), before);
    EXPECT_EQ(TempFilesBeside(MainFile()), std::vector<std::string>{});
}

TEST_F(SettingsFile, SaveThroughALinkUpdatesTheFileItPointsTo) {
    MakeDataDir();
    const std::string real = tmp_.File("real.dat");
    tmp_.Write("real.dat", "old");
    ASSERT_EQ(symlink(real.c_str(), MainFile().c_str()), 0);

    gClientSettings = SampleRecord();
    ASSERT_TRUE(SaveSettings());
    struct stat st;
    // lstat, not stat: the main path must still be the link after the save.
    ASSERT_EQ(lstat(MainFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(real).size(), 12432u);

    memset(&gClientSettings, 0, sizeof gClientSettings);
    ASSERT_TRUE(LoadSettings());
    EXPECT_STREQ(gClientSettings.connections[2].password, "pa55word-2");
}

// Two Deckhands closing together: each process saves its own record into
// the one settings file at the same moment.
TEST_F(SettingsFile, TwoProcessesSavingAtOnceLeaveOneCompleteRecord) {
    ClientSettings records[2] = {SampleRecord(), SampleRecord()};
    // The two records differ in slot 0's port and slot 2's name, so their files differ.
    records[1].connections[0].port = 4444;
    snprintf(records[1].connections[2].name, sizeof records[1].connections[2].name, "Other Bot");
    // The file each record makes, saved one after the other.
    std::string images[2];
    // Saved one after the other, these images are the two complete files a writer may leave.
    for (int i = 0; i < 2; ++i) {
        gClientSettings = records[i];
        ASSERT_TRUE(SaveSettings());
        images[i] = ReadFile(MainFile());
    }
    ASSERT_NE(images[0], images[1]);

    // Each writer saves its own record; the check accepts only a content equal to one of the two
    // images, and an empty result means no problem was found.
    const std::string problem = RaceTwoWriters(
        true, 40,
        [&](int who) {
            gClientSettings = records[who];  // this process' own copy
            return SaveSettings();
        },
        MainFile(), [&](const std::string& seen) { return seen == images[0] || seen == images[1]; });
    EXPECT_EQ(problem, "");
    EXPECT_TRUE(g_messages.empty());

    memset(&gClientSettings, 0, sizeof gClientSettings);
    ASSERT_TRUE(LoadSettings());
    const int port = gClientSettings.connections[0].port;
    // 10001 is slot 0's port in the sample (10001 + 0), 4444 the other record's.
    EXPECT_TRUE(port == 10001 || port == 4444) << port;
    EXPECT_EQ(TempFilesBeside(MainFile()), std::vector<std::string>{});
    struct stat st;
    ASSERT_EQ(stat(MainFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The pin and options files share the writer: two threads replacing one of
// them at once.
TEST_F(SettingsFile, TwoThreadsWritingOneTextFileLeaveOneCompleteVersion) {
    MakeDataDir();
    const std::string path = dataDir_ + "/deckhand_options.txt";
    // The old version and the two new ones (300001 bytes each), so that any content other than
    // these three shows a mixed or partial file.
    const std::string old = "old\n", a = std::string(300000, 'a') + "\n", b = std::string(300000, 'b') + "\n";
    ASSERT_TRUE(WriteTextFileAtomically(path, old, nullptr));
    const std::string problem = RaceTwoWriters(
        false, 40, [&](int who) { return WriteTextFileAtomically(path, who == 0 ? a : b, nullptr); }, path,
        [&](const std::string& seen) { return seen == old || seen == a || seen == b; });
    EXPECT_EQ(problem, "");
    const std::string last = ReadFile(path);
    // Both threads wrote, so the old version must be gone.
    EXPECT_TRUE(last == a || last == b) << last.size() << " bytes of no version";
    EXPECT_EQ(TempFilesBeside(path), std::vector<std::string>{});
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace

TEST(SettingsCompare, OnlyWhatTheRecordSaysCounts) {
    struct Case {
        const char* what;
        void (*change)(ClientSettings*);
        bool same;
    };
    // Revision, reserved bytes, bytes behind a terminator and a flag's exact nonzero value do not
    // count; the index, both options, every text and number in any slot, up to slot 31, do.
    const Case cases[] = {
        {"nothing", [](ClientSettings*) {}, true},
        {"revision", [](ClientSettings* s) { s->revision = 4; }, true},
        {"reserved bytes", [](ClientSettings* s) { s->reserved2[1] = 7; s->reserved3[0] = 1; }, true},
        {"bytes behind a terminator", [](ClientSettings* s) { memcpy(s->connections[0].password + 40, "x", 1); }, true},
        {"flag value, still on", [](ClientSettings* s) { s->stay_on_top = 2; }, true},
        {"chosen connection", [](ClientSettings* s) { s->current_index = 1; }, false},
        {"sound option", [](ClientSettings* s) { s->beep_on_request = 1; }, false},
        {"stay on top", [](ClientSettings* s) { s->stay_on_top = 0; }, false},
        {"name", [](ClientSettings* s) { s->connections[2].name[0] = 'b'; }, false},
        {"host longer", [](ClientSettings* s) { strcat(s->connections[1].host, "x"); }, false},
        {"host shorter", [](ClientSettings* s) { s->connections[1].host[3] = '\0'; }, false},
        {"port", [](ClientSettings* s) { s->connections[0].port = 1; }, false},
        {"mode", [](ClientSettings* s) { s->connections[0].mode = 2; }, false},
        {"user", [](ClientSettings* s) { s->connections[0].user[0] = 'D'; }, false},
        {"password", [](ClientSettings* s) { s->connections[0].password[0] = 'P'; }, false},
        {"new slot", [](ClientSettings* s) { strcpy(s->connections[3].name, "Bot 3"); }, false},
        {"last slot", [](ClientSettings* s) { s->connections[31].port = 5; }, false},
    };
    const ClientSettings base = SampleRecord();
    for (const Case& c : cases) {
        ClientSettings changed = base;
        c.change(&changed);
        EXPECT_EQ(SameSettings(base, changed), c.same) << c.what;
        // Both argument orders, since the comparison must not depend on which record comes first.
        EXPECT_EQ(SameSettings(changed, base), c.same) << c.what;
    }
}

// The exit save leaves the file alone while the record says what the main
// file held when it was loaded or last saved; here a second writer (as
// another Deckhand would) replaces the file in between.
TEST_F(SettingsFile, ExitSaveWritesOnlyARecordThatChanged) {
    MakeDataDir();
    gClientSettings = SampleRecord();
    ASSERT_TRUE(SaveSettings());
    memset(&gClientSettings, 0, sizeof gClientSettings);
    // The load makes the record the reference for what the main file held.
    ASSERT_TRUE(LoadSettings());
    EXPECT_FALSE(SettingsChangedSinceStored());

    ClientSettings other = SampleRecord();
    strcpy(other.connections[3].name, "Added elsewhere");
    const std::vector<unsigned char> otherImage = ScrambledImage(other, sizeof other);
    // A file replaced by another writer after the load.
    WriteBytes(MainFile(), otherImage);

    // Unchanged: the other writer's file stays.
    ASSERT_TRUE(SaveSettingsIfChanged());
    EXPECT_EQ(ReadFile(MainFile()), std::string(otherImage.begin(), otherImage.end()));
    EXPECT_TRUE(g_messages.empty());

    // Changed here: this record wins, whole.
    gClientSettings.stay_on_top = 0;
    EXPECT_TRUE(SettingsChangedSinceStored());
    // The whole record is written, so the slot 3 name added elsewhere is lost.
    ASSERT_TRUE(SaveSettingsIfChanged());
    ClientSettings mine = gClientSettings;
    memset(&gClientSettings, 0, sizeof gClientSettings);
    ASSERT_TRUE(LoadSettings());
    EXPECT_TRUE(SameSettings(gClientSettings, mine));
    EXPECT_STREQ(gClientSettings.connections[3].name, "");

    // What was just saved is the new reference.
    WriteBytes(MainFile(), otherImage);
    gClientSettings = mine;
    EXPECT_FALSE(SettingsChangedSinceStored());
}

TEST_F(SettingsFile, ExitSaveStillWritesARecordNotReadFromTheMainFile) {
    // No file: a record the program filled in (the sound turned on) is new.
    ASSERT_FALSE(LoadSettings());
    // With no file loaded, a filled-in record differs from the reference and is written.
    gClientSettings.beep_on_request = 1;
    EXPECT_TRUE(SettingsChangedSinceStored());
    ASSERT_TRUE(SaveSettingsIfChanged());
    EXPECT_EQ(ReadFile(MainFile()).size(), 12432u);

    // An older layout is read but not what the main file keeps: written in
    // the current layout.
    std::vector<unsigned char> old(776);
    PutText(&old, 0, "old.test");
    WriteBytes(MainFile(), old);
    memset(&gClientSettings, 0, sizeof gClientSettings);
    ASSERT_TRUE(LoadSettings());
    // The 776-byte layout was read, but the file is rewritten in the current 12432-byte layout.
    ASSERT_TRUE(SaveSettingsIfChanged());
    EXPECT_EQ(ReadFile(MainFile()).size(), 12432u);

    // The fallback file is copied to the main file as before.
    ASSERT_EQ(unlink(MainFile().c_str()), 0);
    WriteBytes(FallbackFile(), old);
    memset(&gClientSettings, 0, sizeof gClientSettings);
    // Loaded from the fallback, the record is saved to the main file.
    ASSERT_TRUE(LoadSettings());
    ASSERT_TRUE(SaveSettingsIfChanged());
    EXPECT_EQ(ReadFile(MainFile()).size(), 12432u);
}
