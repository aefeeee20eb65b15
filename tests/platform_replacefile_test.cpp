// The atomic file writer on real files: two writers of one file at once,
// on two threads and in two processes, while a reader watches the file; a
// hard-linked file on a disk that fills up; the folder flushed after the
// rename.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>

#include "disk_util.h"
#include "replacefile.h"
#include "support_test_util.h"

// Every fsync of this process goes through here, so a test can see which
// files and folders were flushed: the writer is linked into this program,
// its calls reach this definition before the C library's.
namespace {
std::atomic<bool> g_watchSync{false};
std::atomic<unsigned long> g_syncedFolderInode{0};
std::atomic<unsigned long> g_targetInodeAtFolderSync{0};
std::string g_watchedTarget;
}  // namespace

extern "C" int fsync(int fd) {
    using Fn = int (*)(int);
    static Fn real = (Fn)dlsym(RTLD_NEXT, "fsync");
    if (g_watchSync) {
        struct stat st, target;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            g_syncedFolderInode = (unsigned long)st.st_ino;
            if (stat(g_watchedTarget.c_str(), &target) == 0)
                g_targetInodeAtFolderSync = (unsigned long)target.st_ino;
        }
    }
    return real(fd);
}

namespace {

// A version of the file: big enough that writing it takes many system
// calls, so a reader or a second writer would meet a half-written file.
std::string Version(char c) {
    return std::string("version ") + c + "\n" + std::string(512 * 1024, c) + "\nend\n";
}

FileReplacement::Result Replace(const std::string& target, const std::string& text, std::string* error = nullptr) {
    FileReplacement file;
    FILE* fp = file.Begin(target, ".tmp", nullptr, 0600);
    if (!fp) return FileReplacement::FAILED_OPEN;
    const bool wrote = fwrite(text.data(), 1, text.size(), fp) == text.size();
    FileReplacement::Result result = file.Commit(!wrote);
    if (error) *error = file.error();
    return result;
}

bool WriteVersion(const std::string& target, const std::string& text) {
    return Replace(target, text) == FileReplacement::OK;
}

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

class TwoWriters : public ::testing::TestWithParam<bool> {};

TEST_P(TwoWriters, BothFinishTheFileIsOneCompleteVersionAndNoTemporaryFileIsLeft) {
    TempFolder dir;
    const std::string path = dir.File("shared.conf");
    const std::string old = "old\n", a = Version('a'), b = Version('b');
    dir.Write("shared.conf", old);

    const std::string problem = RaceTwoWriters(
        GetParam(), 40, [&](int who) { return WriteVersion(path, who == 0 ? a : b); }, path,
        [&](const std::string& seen) { return seen == old || seen == a || seen == b; });
    EXPECT_EQ(problem, "");

    const std::string last = ReadWholeFile(path);
    EXPECT_TRUE(last == a || last == b) << "the file holds " << last.size() << " bytes of no version";
    EXPECT_EQ(TempFilesBeside(path), std::vector<std::string>{});
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndProcesses, TwoWriters, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Processes" : "Threads";
                         });

// A file with a second hard link is rewritten in place; a disk that fills
// up meanwhile must leave it (under both names) as it was, and no temporary
// file behind. With room enough both names show the new content.
struct HardLinkCase {
    const char* name;
    size_t newSize;
    bool fits;
};

class HardLinkedFile : public ::testing::TestWithParam<HardLinkCase> {};

TEST_P(HardLinkedFile, FullDiskLeavesTheOldContentWholeUnderBothNames) {
    SmallDisk disk(64);
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here";
    const std::string old(8 * 1024, 'o');
    const std::string fresh(GetParam().newSize, 'n');
    // Another file on the disk: the old content, the new one and the copy
    // in place then need more than the 64 KB.
    ASSERT_TRUE(disk.Write("neighbour", std::string(4 * 1024, 'x')));
    ASSERT_TRUE(disk.Write("settings.dat", old));
    ASSERT_EQ(link(disk.File("settings.dat").c_str(), disk.File("second-name.dat").c_str()), 0);

    std::string error;
    const FileReplacement::Result result = Replace(disk.File("settings.dat"), fresh, &error);

    const std::string expected = GetParam().fits ? fresh : old;
    if (GetParam().fits) {
        EXPECT_EQ(result, FileReplacement::OK) << error;
    } else {
        EXPECT_NE(result, FileReplacement::OK);
        EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    }
    EXPECT_TRUE(ReadWholeFile(disk.File("settings.dat")) == expected)
        << "settings.dat holds " << ReadWholeFile(disk.File("settings.dat")).size() << " bytes";
    EXPECT_TRUE(ReadWholeFile(disk.File("second-name.dat")) == expected)
        << "second-name.dat holds " << ReadWholeFile(disk.File("second-name.dat")).size() << " bytes";
    EXPECT_EQ(Names(disk.path()), (std::set<std::string>{"neighbour", "settings.dat", "second-name.dat"}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, HardLinkedFile,
                         ::testing::Values(HardLinkCase{"NewContentTooBig", 32 * 1024, false},
                                           HardLinkCase{"NewContentFits", 12 * 1024, true}),
                         [](const ::testing::TestParamInfo<HardLinkCase>& info) { return info.param.name; });

// A crash right after a save must not bring the old file back: the folder
// that holds the new name is flushed once the rename is done.
TEST(FolderSync, TheFolderIsFlushedAfterTheRename) {
    TempFolder dir;
    dir.Write("scanner.conf", "old\n");
    g_watchedTarget = dir.File("scanner.conf");
    struct stat folder;
    ASSERT_EQ(stat(dir.path().c_str(), &folder), 0);
    g_syncedFolderInode = 0;
    g_watchSync = true;
    const FileReplacement::Result result = Replace(dir.File("scanner.conf"), "new\n");
    g_watchSync = false;
    ASSERT_EQ(result, FileReplacement::OK);
    struct stat now;
    ASSERT_EQ(stat(dir.File("scanner.conf").c_str(), &now), 0);
    EXPECT_EQ(g_syncedFolderInode.load(), (unsigned long)folder.st_ino) << "the folder was never flushed";
    EXPECT_EQ(g_targetInodeAtFolderSync.load(), (unsigned long)now.st_ino)
        << "the folder was flushed before the new file had its name";
}

}  // namespace
