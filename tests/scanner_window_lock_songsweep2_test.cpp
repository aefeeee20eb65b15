// The dialog program's Scan Music while another program (a real process)
// holds the data folder: the scan is refused with a message naming that
// program, and runs once it has let go.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_scan_util.h"
#include "gui_test_util.h"
#include "resource.h"
#include "scanner.h"
#include "scanner_test_util.h"
#include "songsweep2.h"

namespace {

TEST(Songsweep2DataFolderLock, ScanIsRefusedNamingTheProgramThatHoldsIt) {
    if (!guitest::HasDisplay())
        GTEST_SKIP() << "no display";
    ASSERT_TRUE(guitest::OpenDisplay()) << "cannot open display " << getenv("DISPLAY");
    ASSERT_TRUE(InitUserInterface(nullptr, nullptr));
    guitest::TempDir dir;
    const std::string data = guitest::UsePrivateDataFolder(dir);
    const std::string music = dir / "music";
    guitest::MakeLibrary(music);

    ChildProgram holder;
    ProgramOptions piped;
    piped.inputPipe = true;
    ASSERT_TRUE(holder.Start({LOCKHOLDER, data}, dir / "holder.out", dir / "holder.err", piped));
    ASSERT_TRUE(holder.WaitForOutput("held\n")) << holder.Err();

    std::vector<UiPrompt> seen;
    SetUiPromptHook([&seen](const UiPrompt& p) -> int {
        seen.push_back(p);
        return IDOK;
    });
    ASSERT_TRUE(InitScannerCore(DialogScanLog, nullptr, SCAN_VARIANT_SONGSWEEP2));
    snprintf(g_ScanSettings.MusicFolder[0], SCAN_MAX_PATH, "%s/", music.c_str());
    HWND hDlg = CreateScannerDialog();
    ASSERT_NE(hDlg, nullptr);
    PumpMessages(hDlg);

    SendDlgItemMessage(hDlg, IDC_SCAN, BM_CLICK, 0, 0);
    PumpMessages(hDlg);
    EXPECT_FALSE(IsScanRunning());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "The data folder " + data + " is in use by lockholder (process " +
                                std::to_string(holder.pid()) + "). Try again when its scan has finished.");
    EXPECT_EQ(seen[0].caption, "Error");
    EXPECT_EQ(seen[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_EQ(seen[0].owner, hDlg);
    EXPECT_FALSE(guitest::FileExists(data + "music.lmd"));

    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
    SendDlgItemMessage(hDlg, IDC_SCAN, BM_CLICK, 0, 0);
    EXPECT_TRUE(guitest::WaitFor([] { return !IsScanRunning(); }, [hDlg] { PumpMessages(hDlg); }));
    PumpMessages(hDlg);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_NE(guitest::ReadFile(data + "music.lmd").find("NumSongs=\"3\""), std::string::npos);

    SetUiPromptHook(nullptr);
    DestroyWindow(hDlg);
    PumpMessages(nullptr);
    CloseCache();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    guitest::TempDir home;
    guitest::UsePrivateHome(home);
    return RUN_ALL_TESTS();
}
