// The atomic file writer on real files: two writers of one file at once,
// on two threads and in two processes, while a reader watches the file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "replacefile.h"
#include "support_test_util.h"

namespace {

// A version of the file: big enough that writing it takes many system
// calls, so a reader or a second writer would meet a half-written file.
std::string Version(char c) {
    return std::string("version ") + c + "\n" + std::string(512 * 1024, c) + "\nend\n";
}

bool WriteVersion(const std::string& target, const std::string& text) {
    FileReplacement file;
    FILE* fp = file.Begin(target, ".tmp", nullptr, 0600);
    if (!fp) return false;
    const bool wrote = fwrite(text.data(), 1, text.size(), fp) == text.size();
    return file.Commit(!wrote) == FileReplacement::OK;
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

}  // namespace
