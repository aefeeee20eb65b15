// The frame program while another program (a real process) holds the data
// folder: Scan Music is refused with a message naming that program and runs
// once it has let go; closing the frame waits for the settings save without
// blocking the window, says whom it waits for, and closes by itself after
// the save, or at once without saving when the user asks.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/weakref.h>
#include <wx/xrc/xmlres.h>

#include "gui_scan_util.h"
#include "gui_test_util.h"
#include "scanner.h"
#include "scanner_test_util.h"
#include "songsweep.h"

namespace {

bool g_haveApp = false;

// Keeps every message box the program shows and answers OK.
class MessageBoxes : public wxModalDialogHook {
public:
    MessageBoxes() { Register(); }
    ~MessageBoxes() override { Unregister(); }
    struct Seen {
        std::string text, title;
    };
    std::vector<Seen> seen;

protected:
    int Enter(wxDialog* d) override {
        auto* m = dynamic_cast<wxMessageDialog*>(d);
        seen.push_back({m ? m->GetMessage().utf8_string() : "(not a message box)", d->GetTitle().utf8_string()});
        return wxID_OK;
    }
    void Exit(wxDialog*) override {}
};

void Pump() {
    for (int i = 0; i < 5; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxYield();
    }
}

void Click(wxWindow* frame, const char* name) {
    gtk_button_clicked(GTK_BUTTON(frame->FindWindow(XRCID(name))->GetHandle()));
    Pump();
}


// A loop that waits on the lock stands still until the holder ends, which it
// does only after the test goes on (or after a minute): far beyond this
// bound, which is far beyond a loaded machine's scheduling delays.
const double kStandStill = 10;

// Records the longest gap between the ticks of a 20 ms timer: how long the
// event loop went without answering.
class Lateness {
public:
    Lateness() {
        timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            auto now = std::chrono::steady_clock::now();
            worst_ = std::max(worst_, now - last_);
            last_ = now;
        });
        last_ = std::chrono::steady_clock::now();
        timer_.Start(20);
    }
    double WorstSeconds() const { return std::chrono::duration<double>(worst_).count(); }

private:
    wxTimer timer_;
    std::chrono::steady_clock::time_point last_;
    std::chrono::steady_clock::duration worst_{};
};

// Pumps the window for the given time.
void PumpFor(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    guitest::WaitFor([end] { return std::chrono::steady_clock::now() > end; }, Pump, seconds + 5);
}

void PumpAndIdle() {
    Pump();
    wxTheApp->ProcessIdle();  // frames destroyed with Destroy() go here
}

// A frame on a private data folder whose lock a real second process holds;
// the settings file holds a known text before the close.
class SongsweepCloseWhileHeld : public ::testing::Test {
protected:
    void SetUp() override {
        if (!guitest::HasDisplay())
            GTEST_SKIP() << "no display";
        ASSERT_TRUE(g_haveApp) << "cannot open display " << getenv("DISPLAY");
        data_ = guitest::UsePrivateDataFolder(dir_);
        mkdir(data_.c_str(), 0700);
        guitest::WriteFile(data_ + "scanner.conf", kBefore);
        ProgramOptions piped;
        piped.inputPipe = true;
        ASSERT_TRUE(holder_.Start({LOCKHOLDER, data_}, dir_ / "holder.out", dir_ / "holder.err", piped));
        ASSERT_TRUE(holder_.WaitForOutput("held\n")) << holder_.Err();

        frame_ = LoadMainFrame();
        ASSERT_TRUE(frame_);
        ASSERT_TRUE(frame_->InitFrame());
        frame_->Show();
        Pump();
        // What the close is to save.
        snprintf(g_ScanSettings.MusicFolder[2], SCAN_MAX_PATH, "%s", (dir_ / "saved-on-close/").c_str());
    }
    void TearDown() override {
        holder_.CloseInput();
        // Skipped without a display: no toolkit to pump, nothing was made.
        if (!g_haveApp)
            return;
        if (frame_)
            frame_->Destroy();
        PumpAndIdle();
        if (IsCacheOpen())
            CloseCache();
    }

    // Closes the frame as its close box does and waits for the wait box.
    wxDialog* CloseAndWait() {
        frame_->Close();
        if (!guitest::WaitFor([this] { return frame_ && frame_->SaveWaitBox() && frame_->SaveWaitBox()->IsShown(); },
                              PumpAndIdle))
            return nullptr;
        return frame_->SaveWaitBox();
    }

    std::string WaitText(wxDialog* box) {
        return wxStaticCast(box->FindWindow("ID_SAVE_WAIT_TEXT"), wxStaticText)->GetLabel().utf8_string();
    }

    static constexpr const char* kBefore = "Main {\n\tOutFile before.lmd\n};\n";
    guitest::TempDir dir_;
    std::string data_;
    ChildProgram holder_;
    wxWeakRef<MainDlg> frame_;
};

TEST_F(SongsweepCloseWhileHeld, WindowAnswersNamesTheHolderAndClosesOnceSaved) {
    Lateness lateness;
    wxDialog* box = CloseAndWait();
    ASSERT_NE(box, nullptr) << "no box while the close waits";
    // The box's text, without the line breaks of its wrapping.
    std::string text = WaitText(box);
    std::replace(text.begin(), text.end(), '\n', ' ');
    EXPECT_EQ(text, "Waiting for lockholder (process " + std::to_string(holder_.pid()) +
                        ") to finish its scan before saving the settings...");
    for (const char* name : {"ID_SCAN", "ID_DELETE", "ID_FOLDER1"})
        EXPECT_FALSE(frame_->FindWindow(XRCID(name))->IsEnabled()) << name << " can be used while the frame closes";

    GdkPixbuf* pic = guitest::Screenshot(box->GetHandle(), Pump);
    ASSERT_NE(pic, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(pic, "songsweep-close-waiting.png", "png", nullptr, nullptr));
    g_object_unref(pic);
    pic = guitest::Screenshot(frame_->GetHandle(), Pump);
    ASSERT_NE(pic, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(pic, "songsweep-close-waiting-frame.png", "png", nullptr, nullptr));
    g_object_unref(pic);

    // A while of waiting: the loop keeps answering, nothing is written.
    PumpFor(2);
    EXPECT_TRUE(frame_);
    EXPECT_LT(lateness.WorstSeconds(), kStandStill) << "the event loop stood still";
    EXPECT_EQ(guitest::ReadFile(data_ + "scanner.conf"), kBefore);

    holder_.CloseInput();
    EXPECT_EQ(holder_.Wait(), 0);
    EXPECT_TRUE(guitest::WaitFor([this] { return !frame_; }, PumpAndIdle)) << "the frame stayed after the save";
    EXPECT_NE(guitest::ReadFile(data_ + "scanner.conf").find(dir_ / "saved-on-close/"), std::string::npos);
    EXPECT_FALSE(IsCacheOpen());
    EXPECT_LT(lateness.WorstSeconds(), kStandStill);
}

TEST_F(SongsweepCloseWhileHeld, CloseWithoutSavingLeavesTheSettingsFile) {
    wxDialog* box = CloseAndWait();
    ASSERT_NE(box, nullptr) << "no box while the close waits";
    // Closing the box itself is no answer: the close keeps waiting.
    box->Close();
    PumpAndIdle();
    ASSERT_TRUE(frame_);
    ASSERT_EQ(frame_->SaveWaitBox(), box);

    auto* button = wxStaticCast(box->FindWindow("ID_CLOSE_UNSAVED"), wxButton);
    EXPECT_EQ(button->GetLabel(), "Close Without Saving");
    gtk_button_clicked(GTK_BUTTON(button->GetHandle()));
    EXPECT_TRUE(guitest::WaitFor([this] { return !frame_; }, PumpAndIdle)) << "the frame stayed";
    EXPECT_FALSE(IsCacheOpen());

    // Even once the holder lets go, nothing is saved behind the user's back.
    holder_.CloseInput();
    EXPECT_EQ(holder_.Wait(), 0);
    PumpFor(0.6);
    EXPECT_EQ(guitest::ReadFile(data_ + "scanner.conf"), kBefore);
    EXPECT_EQ(TempFilesIn(data_), std::vector<std::string>{});
}

TEST(SongsweepDataFolderLock, ScanIsRefusedNamingTheProgramThatHoldsIt) {
    if (!guitest::HasDisplay())
        GTEST_SKIP() << "no display";
    ASSERT_TRUE(g_haveApp) << "cannot open display " << getenv("DISPLAY");
    guitest::TempDir dir;
    const std::string data = guitest::UsePrivateDataFolder(dir);
    const std::string music = dir / "music";
    guitest::MakeLibrary(music);

    ChildProgram holder;
    ProgramOptions piped;
    piped.inputPipe = true;
    ASSERT_TRUE(holder.Start({LOCKHOLDER, data}, dir / "holder.out", dir / "holder.err", piped));
    ASSERT_TRUE(holder.WaitForOutput("held\n")) << holder.Err();

    wxWeakRef<MainDlg> frame = LoadMainFrame();
    ASSERT_TRUE(frame);
    ASSERT_TRUE(frame->InitFrame());
    frame->Show();
    Pump();
    dynamic_cast<wxTextCtrl*>(frame->FindWindow(XRCID("ID_FOLDER1")))->SetValue(wxString::FromUTF8(music));
    MessageBoxes boxes;

    Click(frame, "ID_SCAN");
    EXPECT_FALSE(IsScanRunning());
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].text, "The data folder " + data + " is in use by lockholder (process " +
                                      std::to_string(holder.pid()) + "). Try again when its scan has finished.");
    EXPECT_EQ(boxes.seen[0].title, "Error");
    EXPECT_FALSE(guitest::FileExists(data + "music.lmd"));

    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
    Click(frame, "ID_SCAN");
    EXPECT_TRUE(guitest::WaitFor([] { return !IsScanRunning(); }, Pump));
    Pump();
    EXPECT_EQ(boxes.seen.size(), 1u);
    EXPECT_NE(guitest::ReadFile(data + "music.lmd").find("NumSongs=\"3\""), std::string::npos);

    frame->Close(true);
    Pump();
    wxTheApp->ProcessIdle();
    CloseCache();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    guitest::TempDir home;
    guitest::UsePrivateHome(home);
    if (!::testing::GTEST_FLAG(list_tests) && guitest::HasDisplay()) {
        wxApp::SetInstance(new MyApp);
        g_haveApp = guitest::OpenDisplay() && wxEntryStart(argc, argv);
        if (g_haveApp)
            gtk_recent_manager_get_default();
    }
    int rc = RUN_ALL_TESTS();
    if (g_haveApp)
        wxEntryCleanup();
    return rc;
}
