// The dialog program while another program (a real process) holds the data
// folder: Scan Music is refused with a message naming that program and runs
// once it has let go; closing the dialog waits for the settings save without
// blocking the window, says whom it waits for, and ends the dialog and the
// message loop by itself after the save, or at once without saving when the
// user asks.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "gui_scan_util.h"
#include "gui_test_util.h"
#include "resource.h"
#include "scanner.h"
#include "scanner_test_util.h"
#include "songsweep2.h"

namespace {


// A loop that waits on the lock stands still until the holder ends, which it
// does only after the test goes on (or after a minute): far beyond this
// bound, which is far beyond a loaded machine's scheduling delays.
const double kStandStill = 10;

// Records the longest gap between the ticks of a 20 ms timer of the main
// loop: how long the window went without answering.
class Lateness {
public:
    Lateness() : last_(std::chrono::steady_clock::now()) { source_ = g_timeout_add(20, Tick, this); }
    ~Lateness() { g_source_remove(source_); }
    double WorstSeconds() const { return std::chrono::duration<double>(worst_).count(); }

private:
    static gboolean Tick(gpointer data) {
        auto* self = static_cast<Lateness*>(data);
        auto now = std::chrono::steady_clock::now();
        self->worst_ = std::max(self->worst_, now - self->last_);
        self->last_ = now;
        return G_SOURCE_CONTINUE;
    }
    guint source_ = 0;
    std::chrono::steady_clock::time_point last_;
    std::chrono::steady_clock::duration worst_{};
};

// A scanner dialog on a private data folder whose lock a real second process
// holds; the settings file holds a known text before the close.
class Songsweep2CloseWhileHeld : public ::testing::Test {
protected:
    void SetUp() override {
        if (!guitest::HasDisplay())
            GTEST_SKIP() << "no display";
        ASSERT_TRUE(guitest::OpenDisplay()) << "cannot open display " << getenv("DISPLAY");
        ASSERT_TRUE(InitUserInterface(nullptr, nullptr));
        data_ = guitest::UsePrivateDataFolder(dir_);
        mkdir(data_.c_str(), 0700);
        guitest::WriteFile(data_ + "scanner.conf", kBefore);
        ProgramOptions piped;
        piped.inputPipe = true;
        ASSERT_TRUE(holder_.Start({LOCKHOLDER, data_}, dir_ / "holder.out", dir_ / "holder.err", piped));
        ASSERT_TRUE(holder_.WaitForOutput("held\n")) << holder_.Err();

        ASSERT_TRUE(InitScannerCore(DialogScanLog, nullptr, SCAN_VARIANT_SONGSWEEP2));
        // What the close is to save.
        snprintf(g_ScanSettings.MusicFolder[2], SCAN_MAX_PATH, "%s", (dir_ / "saved-on-close/").c_str());
        hDlg_ = CreateScannerDialog();
        ASSERT_NE(hDlg_, nullptr);
        Pump();
    }
    void TearDown() override {
        holder_.CloseInput();
        if (IsWindow(hDlg_))
            DestroyWindow(hDlg_);
        if (HWND w = SaveWaitDialog())
            DestroyWindow(w);
        Pump();
        if (IsCacheOpen())
            CloseCache();
    }

    // Serves the windows; notes the end of the message loop.
    void Pump() {
        if (!PumpMessages(IsWindow(hDlg_) ? hDlg_ : nullptr))
            quit_ = true;
    }
    void PumpFor(double seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        guitest::WaitFor([end] { return std::chrono::steady_clock::now() > end; }, [this] { Pump(); }, seconds + 5);
    }

    // Closes the dialog as its close box does and waits for the wait box.
    HWND CloseAndWait() {
        SendMessage(hDlg_, WM_CLOSE, 0, 0);
        guitest::WaitFor([] { return SaveWaitDialog() && IsWindowVisible(SaveWaitDialog()); }, [this] { Pump(); });
        return SaveWaitDialog();
    }

    static constexpr const char* kBefore = "Main {\n\tOutFile before.lmd\n};\n";
    guitest::TempDir dir_;
    std::string data_;
    ChildProgram holder_;
    HWND hDlg_ = nullptr;
    bool quit_ = false;
};

TEST_F(Songsweep2CloseWhileHeld, DialogAnswersNamesTheHolderAndEndsOnceSaved) {
    Lateness lateness;
    HWND box = CloseAndWait();
    ASSERT_NE(box, nullptr) << "no box while the close waits";
    char text[512];
    GetDlgItemText(box, IDC_SAVEWAIT_TEXT, text, sizeof text);
    EXPECT_EQ(std::string(text), "Waiting for lockholder (process " + std::to_string(holder_.pid()) +
                                     ") to finish its scan before saving the settings...");
    EXPECT_TRUE(IsWindow(hDlg_));
    EXPECT_FALSE(IsWindowEnabled(hDlg_)) << "the dialog can start things while it closes";
    EXPECT_FALSE(quit_);

    GdkPixbuf* pic = guitest::Screenshot(static_cast<GtkWidget*>(UiNativeHandle(box)), [this] { Pump(); });
    ASSERT_NE(pic, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(pic, "songsweep2-close-waiting.png", "png", nullptr, nullptr));
    g_object_unref(pic);
    // A while of waiting: the loop keeps answering, nothing is written.
    PumpFor(2);
    EXPECT_TRUE(IsWindow(hDlg_));
    EXPECT_FALSE(quit_);
    EXPECT_LT(lateness.WorstSeconds(), kStandStill) << "the event loop stood still";
    EXPECT_EQ(guitest::ReadFile(data_ + "scanner.conf"), kBefore);

    holder_.CloseInput();
    EXPECT_EQ(holder_.Wait(), 0);
    EXPECT_TRUE(guitest::WaitFor([this] { return quit_; }, [this] { Pump(); })) << "the loop did not end after the save";
    EXPECT_FALSE(IsWindow(hDlg_));
    EXPECT_EQ(SaveWaitDialog(), nullptr);
    // Saved before the loop ended: nothing is left for the program to wait for.
    EXPECT_NE(guitest::ReadFile(data_ + "scanner.conf").find(dir_ / "saved-on-close/"), std::string::npos);
    EXPECT_FALSE(IsCacheOpen());
    EXPECT_LT(lateness.WorstSeconds(), kStandStill);
}

TEST_F(Songsweep2CloseWhileHeld, CloseWithoutSavingLeavesTheSettingsFile) {
    HWND box = CloseAndWait();
    ASSERT_NE(box, nullptr) << "no box while the close waits";
    // Closing the box itself is no answer: the close keeps waiting.
    SendMessage(box, WM_CLOSE, 0, 0);
    Pump();
    ASSERT_EQ(SaveWaitDialog(), box);
    ASSERT_TRUE(IsWindow(hDlg_));

    char label[64];
    GetDlgItemText(box, IDC_CLOSE_UNSAVED, label, sizeof label);
    EXPECT_EQ(std::string(label), "Close Without Saving");
    SendDlgItemMessage(box, IDC_CLOSE_UNSAVED, BM_CLICK, 0, 0);
    EXPECT_TRUE(guitest::WaitFor([this] { return quit_; }, [this] { Pump(); })) << "the loop did not end";
    EXPECT_FALSE(IsWindow(hDlg_));
    EXPECT_FALSE(IsWindow(box));
    EXPECT_FALSE(IsCacheOpen());

    // Even once the holder lets go, nothing is saved behind the user's back.
    holder_.CloseInput();
    EXPECT_EQ(holder_.Wait(), 0);
    PumpFor(0.6);
    EXPECT_EQ(guitest::ReadFile(data_ + "scanner.conf"), kBefore);
    EXPECT_EQ(TempFilesIn(data_), std::vector<std::string>{});
}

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
