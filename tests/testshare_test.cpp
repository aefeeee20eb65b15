// The test share passes a folder through as it is, shows changes made behind
// it at once, and fails as it is told to: what the scanner's share tests
// take for granted.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "share_util.h"

namespace {

class ShareFolders : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TestShare::Available())
            GTEST_SKIP() << "no FUSE here";
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array;
        // each test gets its own fresh root.
        char tmpl[] = "/tmp/testshare-test-XXXXXX";
        root_ = mkdtemp(tmpl);
        backing_ = root_ + "/backing";
        mount_ = root_ + "/mount";
        std::filesystem::create_directories(backing_ + "/folder");
        std::filesystem::create_directories(mount_);
        std::ofstream(backing_ + "/folder/song.mp3") << "ID3 song";
    }
    void TearDown() override {
        // root_ stays empty when SetUp skipped before mkdtemp, so a skipped test removes nothing.
        if (!root_.empty())
            std::filesystem::remove_all(root_);
    }

    std::string root_, backing_, mount_;
};

// Errno of reading path, or 0 when its bytes are read.
int ReadError(const std::string& path, std::string* bytes = nullptr) {
    // Only the first 64 bytes are kept; a file shorter than that is read in full and is not an
    // error.
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp)
        return errno;
    char buf[64];
    size_t n = fread(buf, 1, sizeof(buf), fp);
    // errno is taken before fclose, which could overwrite it.
    int error = ferror(fp) ? errno : 0;
    fclose(fp);
    if (bytes)
        bytes->assign(buf, n);
    return error;
}

int WriteError(const std::string& path) {
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp)
        return errno;
    fputs("new", fp);
    // A failing share may report a write error only at flush or at close, so both are checked and
    // the first error wins.
    int error = fflush(fp) == 0 ? 0 : errno;
    if (fclose(fp) != 0 && error == 0)
        error = errno;
    return error;
}

TEST_F(ShareFolders, PassesThroughAndShowsChangesMadeBehindIt) {
    TestShare share(backing_, mount_, TestShare::Options{1000, -1, "EIO", "all", ""});
    ASSERT_TRUE(share.Mounted());
    std::string bytes;
    EXPECT_EQ(ReadError(mount_ + "/folder/song.mp3", &bytes), 0);
    EXPECT_EQ(bytes, "ID3 song");
    // Written straight into the backing folder while mounted; the stat through the mount must see
    // it at once, with its full size.
    std::ofstream(backing_ + "/folder/later.mp3") << "added elsewhere";
    struct stat st;
    EXPECT_EQ(stat((mount_ + "/folder/later.mp3").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, (off_t)strlen("added elsewhere"));
    struct stat backed;
    ASSERT_EQ(stat((backing_ + "/folder/later.mp3").c_str(), &backed), 0);
    EXPECT_EQ(st.st_ino, backed.st_ino) << "inode numbers are the backing folder's";
}

TEST_F(ShareFolders, FailsTheChosenOperationsOnly) {
    struct Case {
        const char* what;
        TestShare::Options options;
        bool signal;   // failures started with StartFailing
        int readError;
        int writeError;
    } cases[] = {
        {"everything after the first operations", {0, 3, "EIO", "all", ""}, false, EIO, EIO},
        {"a full disk: writes only", {0, -1, "ENOSPC", "write", ""}, true, 0, ENOSPC},
        {"reads of one file only", {0, -1, "EIO", "read", "song"}, true, EIO, 0},
        {"a share that went away", {0, -1, "ENOTCONN", "all", ""}, true, ENOTCONN, ENOTCONN},
    };
    for (const Case& c : cases) {
        TestShare share(backing_, mount_, c.options);
        ASSERT_TRUE(share.Mounted()) << c.what;
        // Only these cases fail on request; the first case fails by its options alone.
        if (c.signal)
            share.StartFailing();
        // The first operations of the "after" case go through: use them up.
        struct stat st;
        for (int i = 0; i < 5; ++i)
            stat(mount_.c_str(), &st);
        EXPECT_EQ(ReadError(mount_ + "/folder/song.mp3"), c.readError) << c.what;
        EXPECT_EQ(WriteError(mount_ + "/folder/new.mp3"), c.writeError) << c.what;
        if (c.signal) {
            share.StopFailing();
            // Once failing stops, the same file reads again without remounting.
            EXPECT_EQ(ReadError(mount_ + "/folder/song.mp3"), 0) << c.what << ": failing stopped";
        }
        // Each case mounts anew on the same mount point, so the previous share must be gone first.
        share.Unmount();
        // A write that got through left new.mp3 behind; remove does nothing when it is absent.
        std::filesystem::remove(backing_ + "/folder/new.mp3");
    }
}

TEST_F(ShareFolders, KilledServerAnswersNotConnected) {
    TestShare share(backing_, mount_);
    ASSERT_TRUE(share.Mounted());
    share.Kill();
    struct stat st;
    // After Kill the mount is still in place but answers ENOTCONN instead of the backing folder's
    // contents.
    EXPECT_NE(stat((mount_ + "/folder").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOTCONN);
    share.Unmount();
    // With the share unmounted, mount_ is the plain empty folder again, so folder inside it does
    // not exist.
    EXPECT_EQ(stat((mount_ + "/folder").c_str(), &st), -1) << "the empty mount point is back";
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
