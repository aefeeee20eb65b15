// Deckhand's own files on a disk that is full (a small tmpfs of the test's
// own) and on one that fails its writes (the tests' share answering EIO):
// the settings file, the certificate pins, the options file and the client
// certificate. Each time the failure names the file and the system's
// reason, the previous file stays whole, no temporary file is left, and the
// program goes on (the calls return).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_cert.h"
#include "disk_util.h"
#include "extra_options.h"
#include "libstudio.h"
#include "pinstore.h"
#include "settings.h"
#include "share_util.h"
#include "studio_harness.h"
#include "sys.h"

using namespace studiotest;

namespace {

std::vector<std::string> g_messages;

void KeepMessage(const char* text, const char* caption)
{
    g_messages.push_back(std::string(caption) + "|" + text);
}

std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Slurp(const std::string& path)
{
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

const char* const kPrint =
    "AB:01:23:45:67:89:AB:CD:EF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:10:20:30:40:50:60:70";

ClientSettings Sample(int port)
{
    ClientSettings s;
    memset(&s, 0, sizeof s);
    snprintf(s.connections[0].name, sizeof s.connections[0].name, "Studio");
    snprintf(s.connections[0].host, sizeof s.connections[0].host, "127.0.0.1");
    s.connections[0].port = port;
    s.beep_on_request = 1;
    return s;
}

// One of Deckhand's files: how to save a first version, how to save a
// second one (which is to fail), and the words its failure must hold.
struct DeckhandFile {
    const char* name;
    std::function<bool(const std::string& path, int version, std::string* why)> save;
};

std::vector<DeckhandFile> Files()
{
    return {
        {"parley_deckhand.dat",
         [](const std::string& path, int version, std::string* why) {
             SetSettingsPaths(path.c_str(), nullptr);
             gClientSettings = Sample(10000 + version);
             g_messages.clear();
             const bool ok = SaveSettings();
             *why = g_messages.empty() ? "" : g_messages.back();
             SetSettingsPaths(nullptr, nullptr);
             return ok;
         }},
        {"deckhand_pins.txt",
         [](const std::string& path, int version, std::string* why) {
             PinStore pins(path);
             pins.Load();
             const bool ok = pins.Pin("bot.example", 10000 + version, kPrint);
             *why = pins.LastError();
             return ok;
         }},
        {"deckhand_options.txt",
         [](const std::string& path, int version, std::string* why) {
             ExtraOptions o;
             o.reconnect_on_drop = version % 2 == 0;
             return SaveExtraOptions(path, o, why);
         }},
    };
}

class DeckhandDisk : public InScratchFolderTest {
protected:
    void SetUp() override
    {
        InScratchFolderTest::SetUp();
        SysSetMessageBoxHook(KeepMessage);
    }
    void TearDown() override
    {
        SysSetMessageBoxHook(nullptr);
        InScratchFolderTest::TearDown();
    }

    // Saves version 1 of file into folder, lets fault() break the disk,
    // tries version 2 and checks what the user is told and what is left.
    void Check(const DeckhandFile& file, const std::string& folder, const std::string& backing,
               const std::function<void()>& fault, const std::function<void()>& mend, const char* reason)
    {
        const std::string path = folder + "/" + file.name;
        std::string why;
        ASSERT_TRUE(file.save(path, 1, &why)) << file.name << ": " << why;
        const std::string before = Slurp(backing + "/" + file.name);
        const std::vector<std::string> names = Names(backing);
        fault();
        EXPECT_FALSE(file.save(path, 2, &why)) << file.name;
        mend();
        EXPECT_NE(why.find(path), std::string::npos) << file.name << ": " << why;
        EXPECT_NE(why.find(reason), std::string::npos) << file.name << ": " << why;
        EXPECT_EQ(Slurp(backing + "/" + file.name), before) << file.name;
        EXPECT_EQ(Names(backing), names) << file.name << ": a temporary file was left";
    }
};

TEST_F(DeckhandDisk, EachFileOnAFullDiskKeepsItsPreviousVersionAndSaysWhy)
{
    for (const DeckhandFile& file : Files()) {
        SmallDisk disk(64);
        if (!disk.ok())
            GTEST_SKIP() << "cannot mount a small tmpfs here";
        Check(file, disk.path(), disk.path(), [&] { disk.Fill("filler"); },
              [&] { unlink(disk.File("filler").c_str()); }, "No space left on device");
    }
}

TEST_F(DeckhandDisk, EachFileOnADiskThatFailsItsWritesKeepsItsPreviousVersionAndSaysWhy)
{
    if (!TestShare::Available())
        GTEST_SKIP() << "no test share here";
    for (const DeckhandFile& file : Files()) {
        const std::string backing = dir_ + "/backing-" + file.name, mnt = dir_ + "/mnt-" + file.name;
        ASSERT_EQ(mkdir(backing.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
        TestShare::Options o;
        o.failOps = "write";
        o.failPath = file.name;
        TestShare share(backing, mnt, o);
        ASSERT_TRUE(share.Mounted());
        Check(file, mnt, backing, [&] { share.StartFailing(); }, [&] { share.StopFailing(); },
              "Input/output error");
    }
}

// The client certificate is made once, at the first start: on a full disk
// the start goes on without SSL and says which file could not be made and
// why, leaving nothing behind.
TEST_F(DeckhandDisk, AClientCertificateThatCannotBeMadeSaysWhyAndLeavesNothing)
{
    SmallDisk disk(64);
    if (!disk.ok())
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    disk.Fill("filler");
    Studio_Shutdown();
    Studio_Init();
    ClientCertificate c = SetUpClientCertificate(disk.path() + "/");
    Studio_Shutdown();
    EXPECT_FALSE(c.loaded);
    EXPECT_NE(c.problem.find(disk.File("client.pem") + " could not be made"), std::string::npos) << c.problem;
    EXPECT_NE(c.problem.find("No space left on device"), std::string::npos) << c.problem;
    EXPECT_EQ(Names(disk.path()), std::vector<std::string>{"filler"});
}

}  // namespace
