// Where Deckhand's client certificate comes from: the working folder, the
// data folder, or one made at start-up; with the real session library, real
// files, the openssl tool to read what was made, and the real bot simulator
// for the SSL login.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "client_cert.h"
#include "libstudio.h"
#include "sockets3.h"
#include "studio_harness.h"
#include "sys.h"
#include "textfile.h"

using namespace studiotest;

namespace {

// What a test runs under a redirected standard error: the lines it printed.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& file)
        : file_(file)
    {
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
    }
    ~StderrCapture() { Stop(); }
    std::string Stop()
    {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
        return ReadFile(file_);
    }

private:
    std::string file_;
    int saved_ = -1;
};

std::string RunTool(const std::string& cmd)
{
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

int FileMode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// One Deckhand start as far as the certificate goes, with the working
// folder being the test's scratch folder.
class ClientCertTest : public InScratchFolderTest {
protected:
    void SetUp() override
    {
        InScratchFolderTest::SetUp();
        data_ = dir_ + "/share/";
        ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
    }
    void TearDown() override
    {
        Studio_Shutdown();
        InScratchFolderTest::TearDown();
    }

    // Studio_Init and SetUpClientCertificate, as the program starts,
    // with standard error captured into *err.
    ClientCertificate Start(std::string* err, const std::string& folder = "")
    {
        Studio_Shutdown();
        StderrCapture capture(dir_ + "/stderr.txt");
        Studio_Init();
        Studio_SetLogSink(CaptureSink);
        ClientCertificate c = SetUpClientCertificate(folder.empty() ? data_ : folder);
        *err = capture.Stop();
        TakeSink();
        return c;
    }

    std::string data_;
};

// The certificate made for a DJ who has none: the key and certificate the
// socket library loads, named for the program, valid for ten years, kept
// from other users, and the one fingerprint the trace names.
TEST_F(ClientCertTest, StartWithNoCertificateAnywhereMakesOneInTheDataFolder)
{
    std::string err;
    ClientCertificate c = Start(&err);
    const std::string made = data_ + "client.pem";
    ASSERT_TRUE(c.loaded) << c.problem;
    EXPECT_TRUE(c.created);
    EXPECT_EQ(c.path, made);
    EXPECT_EQ(err, "") << "nothing is printed when the working folder simply has no client.pem";
    EXPECT_EQ(FileMode(made), 0600);
    EXPECT_FALSE(SysFileStat((made + ".tmp").c_str(), nullptr));
    EXPECT_FALSE(SysFileStat((dir_ + "/client.pem").c_str(), nullptr)) << "the working folder is left alone";

    EXPECT_EQ(c.fingerprint, ToolFingerprint(made));
    std::string text = RunTool("openssl x509 -in '" + made + "' -noout -subject -issuer -enddate -text");
    EXPECT_NE(text.find("subject=CN = Deckhand"), std::string::npos) << text;
    EXPECT_NE(text.find("issuer=CN = Deckhand"), std::string::npos) << text;
    EXPECT_NE(text.find("prime256v1"), std::string::npos) << text;
    EXPECT_NE(text.find("TLS Web Client Authentication"), std::string::npos) << text;
    // Ten years from now, give or take the day the test runs on.
    EXPECT_EQ(RunTool("openssl x509 -in '" + made + "' -noout -checkend " + std::to_string(3649L * 86400)),
              "Certificate will not expire\n");
    EXPECT_EQ(RunTool("openssl x509 -in '" + made + "' -noout -checkend " + std::to_string(3651L * 86400)),
              "Certificate will expire\n");
    // Self-signed: it verifies against itself.
    EXPECT_NE(RunTool("openssl verify -CAfile '" + made + "' '" + made + "'").find(": OK"), std::string::npos);
    EXPECT_NE(RunTool("openssl pkey -in '" + made + "' -noout -check").find("Key is valid"), std::string::npos);

    // The next start uses the same file, unchanged.
    std::string before = ReadFile(made);
    ClientCertificate again = Start(&err);
    ASSERT_TRUE(again.loaded) << again.problem;
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.path, made);
    EXPECT_EQ(again.fingerprint, c.fingerprint);
    EXPECT_EQ(ReadFile(made), before);
    EXPECT_EQ(err, "");
}

// Which source wins, what is printed, and that an existing file is never
// replaced, also when it cannot be used.
TEST_F(ClientCertTest, SourcesAreTriedInOrder)
{
    enum class F { Absent, Usable, Broken };
    enum class Use { Working, Data, None };
    struct Case {
        F working, data;
        Use use;
        bool created;
        bool openssl_lines;   // lines on standard error
        const char* problem;  // part of the reason when nothing loads
    } cases[] = {
        {F::Absent, F::Absent, Use::Data, true, false, ""},
        {F::Absent, F::Usable, Use::Data, false, false, ""},
        {F::Usable, F::Absent, Use::Working, false, false, ""},
        {F::Usable, F::Broken, Use::Working, false, false, ""},
        {F::Broken, F::Absent, Use::Data, true, true, ""},
        {F::Broken, F::Usable, Use::Data, false, true, ""},
        {F::Absent, F::Broken, Use::None, false, true, "share/client.pem: Error loading your certificate!"},
        {F::Broken, F::Broken, Use::None, false, true,
         "client.pem: Error loading your certificate!; " /* then the data folder's */},
    };
    ASSERT_TRUE(MakeCertificate(dir_, "station"));
    const std::string station = ReadFile(dir_ + "/station.pem");
    const std::string broken = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
    const std::string working = dir_ + "/client.pem", data = data_ + "client.pem";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.working)) + "/" + std::to_string(int(c.data)));
        unlink(working.c_str());
        unlink(data.c_str());
        if (c.working != F::Absent) {
            ASSERT_TRUE(WriteFile(working, c.working == F::Usable ? station : broken));
        }
        if (c.data != F::Absent) {
            ASSERT_TRUE(WriteFile(data, c.data == F::Usable ? station : broken));
        }
        const std::string dataBefore = ReadFile(data);

        std::string err;
        ClientCertificate got = Start(&err);
        EXPECT_EQ(got.loaded, c.use != Use::None) << got.problem;
        EXPECT_EQ(got.created, c.created);
        EXPECT_EQ(got.path, c.use == Use::Working ? working : c.use == Use::Data ? data : "");
        if (c.use != Use::None) {
            EXPECT_EQ(got.fingerprint, ToolFingerprint(c.use == Use::Working ? working : data));
        }
        // OpenSSL's own lines ("...:error:...:PEM routines:...") for each
        // file that is there but unusable, and nothing else.
        EXPECT_EQ(err.find(":error:") != std::string::npos, c.openssl_lines) << err;
        if (!c.openssl_lines) {
            EXPECT_EQ(err, "");
        }
        if (c.data != F::Absent) {
            EXPECT_EQ(ReadFile(data), dataBefore) << "an existing file is never replaced";
        }
        if (c.use == Use::None) {
            EXPECT_NE(got.problem.find(c.problem), std::string::npos) << got.problem;
            EXPECT_NE(got.problem.find(data + ": Error loading your certificate!"), std::string::npos)
                << got.problem;
            EXPECT_EQ(Studio_NoCertificateReason(), got.problem);
        }
    }
}

// A data folder that does not exist yet is made; one that cannot be made
// leaves SSL off with a reason that names the file.
TEST_F(ClientCertTest, DataFolderIsMadeOrTheReasonSaysWhyNot)
{
    std::string err;
    const std::string nested = dir_ + "/new/deeper/";
    ClientCertificate c = Start(&err, nested);
    ASSERT_TRUE(c.loaded) << c.problem;
    EXPECT_TRUE(c.created);
    EXPECT_EQ(c.path, nested + "client.pem");
    EXPECT_EQ(FileMode(nested + "client.pem"), 0600);

    // A plain file where the folder should be.
    ASSERT_TRUE(WriteFile(dir_ + "/blocked", "x"));
    ClientCertificate none = Start(&err, dir_ + "/blocked/");
    EXPECT_FALSE(none.loaded);
    EXPECT_FALSE(none.created);
    EXPECT_NE(none.problem.find(dir_ + "/blocked/client.pem could not be made: cannot create"), std::string::npos)
        << none.problem;
    EXPECT_EQ(err, "");
}

// With no certificate at all, the first connect that would try SSL says so
// once on the response line, and Auto still logs in (plain); with the made
// certificate, Auto upgrades with a bot that offers SSL.
TEST_F(ClientCertTest, AutoUpgradesWithTheMadeCertificateAndSaysWhyWhenThereIsNone)
{
    ASSERT_TRUE(MakeCertificate(dir_, "bot"));
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--account", "dj:pw:3", "--cert", dir_ + "/bot.pem"}));

    std::string err;
    ClientCertificate c = Start(&err);
    ASSERT_TRUE(c.loaded) << c.problem;
    ASSERT_TRUE(Studio_Connect("127.0.0.1", "dj", sim.port(), "pw", STUDIO_MODE_AUTO));
    EXPECT_TRUE(Studio_IsSSL());
    EXPECT_EQ(TakeSink(),
              (std::vector<std::string>{"Attempting to enable SSL...\n", "SSL Enabled!\n", "Logged in successfully!\n"}));
    Studio_Disconnect();
    EXPECT_TRUE(sim.WaitForPrefix("ssl client=1 result=ok", 10000));
    EXPECT_TRUE(sim.WaitForPrefix("login client=1 result=ok", 10000));

    // Nothing usable: a broken file in the data folder that is not replaced.
    ASSERT_TRUE(WriteFile(data_ + "client.pem", "garbage\n"));
    ClientCertificate none = Start(&err);
    ASSERT_FALSE(none.loaded);
    const std::string line = "SSL is not available: " + none.problem + "\n";
    ASSERT_TRUE(Studio_Connect("127.0.0.1", "dj", sim.port(), "pw", STUDIO_MODE_AUTO));
    EXPECT_FALSE(Studio_IsSSL());
    EXPECT_EQ(TakeSink(), (std::vector<std::string>{line, "Logged in successfully!\n"}));
    Studio_Disconnect();
    EXPECT_FALSE(Studio_Connect("127.0.0.1", "dj", sim.port(), "pw", STUDIO_MODE_SSL));
    EXPECT_EQ(TakeSink(), std::vector<std::string>{"Error: Could not connect with SSL!\n"});
}

// The writer behind the made file: a new file or nothing, never over what is
// there (a file, a link), and no temporary file left either way.
TEST(CreateTextFileAtomically, CreatesOnlyWhereTheNameIsFree)
{
    std::string dir = MakeTempDir();
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(WriteFile(dir + "/taken", "old"));
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), (dir + "/link").c_str()), 0);
    struct Case {
        const char* name;
        bool ok;
        bool existed;
        std::string after;  // content of the name afterwards ("" when absent)
    } cases[] = {
        {"new", true, false, "secret"},
        {"taken", false, true, "old"},
        {"link", false, true, ""},  // dangling: not followed, nothing made
        {"missing-folder/new", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        std::string error;
        bool existed = !c.existed;
        EXPECT_EQ(CreateTextFileAtomically(path, "secret", &error, &existed), c.ok) << error;
        EXPECT_EQ(existed, c.existed);
        EXPECT_EQ(ReadFile(path), c.after);
        if (c.ok) {
            EXPECT_EQ(FileMode(path), 0600);
        } else {
            EXPECT_NE(error.find(path), std::string::npos) << error;
        }
        EXPECT_FALSE(SysFileStat((path + ".tmp").c_str(), nullptr));
    }
    EXPECT_FALSE(SysFileStat((dir + "/elsewhere").c_str(), nullptr));
    RemoveTree(dir);
}

}  // namespace
