// The frame program's Scan Music while another program (a real process)
// holds the data folder: the scan is refused with a message naming that
// program, and runs once it has let go.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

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
