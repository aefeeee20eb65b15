// The frame program against its real window under X: buttons are clicked
// through GTK, message boxes and choosers are answered by a modal dialog
// hook, and the results are read from the window, standard output,
// scanner.conf, the scan cache and the music database on disk.
#include <gtk/gtk.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <wx/dirdlg.h>
#include <wx/weakref.h>
#include <wx/filedlg.h>
#include <wx/filesys.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/xrc/xmlres.h>

#include "gui_scan_util.h"
#include "gui_test_util.h"
#include "scanner.h"
#include "songsweep.h"

namespace {

using guitest::MakeLibrary;
using guitest::TempDir;

struct Prompt {
    std::string kind;  // "message", "dir", "file"
    std::string text;  // message or chooser message
    std::string title;
    std::string start;  // choosers: the starting path or file name
    std::string shownPath;  // choosers: what GTK showed once on screen
    std::string name;   // choosers: the window name
    std::string wildcard;
    long style = 0;
};

// Answers every modal dialog of the program from a script, before it shows.
class Prompts : public wxModalDialogHook {
public:
    using Answer = std::function<int(wxDialog*)>;
    Prompts() { Register(); }
    ~Prompts() override { Unregister(); }
    void Press(int id) {
        answers.push_back([id](wxDialog*) { return id; });
    }
    // Choosers are answered on screen, the way a user does it: the folder
    // or name is put into GTK's chooser and its accept button is pressed.
    void PickDir(const std::string& path) { PickOnScreen(path, false); }
    void PickFile(const std::string& path) { PickOnScreen(path, true); }
    std::vector<Prompt> seen;
    std::deque<Answer> answers;

protected:
    int Enter(wxDialog* d) override {
        // A chooser that is let through reaches the hook a second time from
        // the base dialog's ShowModal.
        if (onScreen_.count(d)) return wxID_NONE;
        Prompt p;
        if (auto* m = dynamic_cast<wxMessageDialog*>(d)) {
            p.kind = "message";
            p.text = m->GetMessage().utf8_string();
        } else if (auto* dd = dynamic_cast<wxDirDialog*>(d)) {
            p.kind = "dir";
            p.text = dd->GetMessage().utf8_string();
        } else if (auto* fd = dynamic_cast<wxFileDialog*>(d)) {
            p.kind = "file";
            p.text = fd->GetMessage().utf8_string();
            p.start = fd->GetFilename().utf8_string();
            p.wildcard = fd->GetWildcard().utf8_string();
        }
        p.title = d->GetTitle().utf8_string();
        p.name = d->GetName().utf8_string();
        p.style = d->GetWindowStyleFlag();
        seen.push_back(p);
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected dialog: " << p.title << " / " << p.text;
            return wxID_CANCEL;
        }
        Answer a = answers.front();
        answers.pop_front();
        int r = a(d);
        if (r == wxID_NONE) onScreen_.insert(d);
        return r;
    }
    void Exit(wxDialog* d) override { onScreen_.erase(d); }

private:
    std::set<wxDialog*> onScreen_;
    struct OnScreen {
        Prompts* self;
        wxDialog* dialog;
        std::string path;
        bool file;
        int tries;
        int phase;
    };
    void PickOnScreen(const std::string& path, bool file) {
        answers.push_back([this, path, file](wxDialog* d) {
            g_timeout_add(20, AnswerOnScreen, new OnScreen{this, d, path, file, 0, 0});
            return static_cast<int>(wxID_NONE);  // let it show
        });
    }
    static gboolean AnswerOnScreen(gpointer data) {
        auto* a = static_cast<OnScreen*>(data);
        GtkWidget* w = GTK_WIDGET(a->dialog->GetHandle());
        GtkFileChooser* fc = GTK_FILE_CHOOSER(w);
        if (a->phase == 0) {
            // Wait until the chooser has loaded its starting place.
            gchar* cur = gtk_widget_get_mapped(w) ? gtk_file_chooser_get_filename(fc) : nullptr;
            if (!cur && ++a->tries < 250) return G_SOURCE_CONTINUE;
            a->self->seen.back().shownPath = cur ? cur : "";
            g_free(cur);
            if (a->file) {
                std::string dir = a->path.substr(0, a->path.rfind('/'));
                gtk_file_chooser_set_current_folder(fc, dir.c_str());
                gtk_file_chooser_set_current_name(fc, a->path.substr(a->path.rfind('/') + 1).c_str());
            } else {
                gtk_file_chooser_set_current_folder(fc, a->path.c_str());
            }
            a->phase = 1;
            a->tries = 0;
            return G_SOURCE_CONTINUE;
        }
        // The chooser changes folders in the background; press its button
        // once it shows the pick.
        gchar* cur = gtk_file_chooser_get_filename(fc);
        bool there = cur && a->path == cur;
        g_free(cur);
        if (!there && ++a->tries < 250) return G_SOURCE_CONTINUE;
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
        delete a;
        return G_SOURCE_REMOVE;
    }
};

void Pump() {
    for (int i = 0; i < 5; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxYield();
    }
}

template <class T>
T* Ctrl(wxWindow* frame, const char* name) {
    wxWindow* w = frame->FindWindow(XRCID(name));
    EXPECT_NE(w, nullptr) << name;
    return dynamic_cast<T*>(w);
}

// A click as GTK delivers it, so the frame's event table does the rest.
void Click(wxWindow* frame, const char* name) {
    gtk_button_clicked(GTK_BUTTON(Ctrl<wxWindow>(frame, name)->GetHandle()));
    Pump();
}

std::string Text(wxWindow* frame, const char* name) { return Ctrl<wxTextCtrl>(frame, name)->GetValue().utf8_string(); }

void Type(wxWindow* frame, const char* name, const std::string& text) {
    Ctrl<wxTextCtrl>(frame, name)->SetValue(wxString::FromUTF8(text.c_str()));
}

std::vector<std::string> LogLines(wxWindow* frame) {
    std::vector<std::string> lines;
    wxListBox* log = Ctrl<wxListBox>(frame, "ID_LOG");
    for (unsigned i = 0; i < log->GetCount(); ++i) lines.push_back(log->GetString(i).utf8_string());
    return lines;
}

bool WaitScanDone() {
    bool done = guitest::WaitFor([] { return !IsScanRunning(); }, Pump);
    Pump();
    return done;
}

bool g_haveApp = false;

class SongsweepTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!guitest::HasDisplay()) GTEST_SKIP() << "no display";
        ASSERT_TRUE(g_haveApp) << "cannot open display " << getenv("DISPLAY");
        data_ = guitest::UsePrivateDataFolder(dir_);
    }
    void TearDown() override {
        if (!g_haveApp) return;  // skipped, or no toolkit to clean up after
        if (!Closed()) {
            WaitScanDone();
            frame_->Close(true);
        }
        Pump();
        wxTheApp->ProcessIdle();  // deletes closed frames
        CloseCache();
    }

    // Settings as a previous run left them.
    void Preset(const std::function<void()>& edit) {
        ASSERT_TRUE(InitScannerCore(nullptr, nullptr, SCAN_VARIANT_SONGSWEEP));
        edit();
        ASSERT_TRUE(SaveScanSettings());
        CloseCache();
    }
    // A frame as start-up makes it.
    void Open() {
        frame_ = LoadMainFrame();
        ASSERT_TRUE(frame_);
        ASSERT_TRUE(frame_->InitFrame());
        frame_->Show();
        Pump();
    }
    void CloseLikeTheWindowManager() {
        gtk_window_close(GTK_WINDOW(frame_->GetHandle()));
        guitest::WaitFor([&] { return Closed() || closeSeen(); }, Pump, 10);
        Pump();
    }
    std::function<bool()> closeSeen = [] { return false; };

    TempDir dir_;
    std::string data_;
    // Gone, or on its way out.
    bool Closed() const { return !frame_ || frame_->IsBeingDeleted(); }

    wxWeakRef<MainDlg> frame_;  // cleared when the frame is deleted
};

TEST_F(SongsweepTest, StartUpLoadsTheEmbeddedLayoutAndShowsTheSettings) {
    Preset([] {
        snprintf(g_ScanSettings.MusicFolder[0], SCAN_MAX_PATH, "/srv/one/");
        snprintf(g_ScanSettings.MusicFolder[2], SCAN_MAX_PATH, "/srv/three/");
        snprintf(g_ScanSettings.OutFile, SCAN_MAX_PATH, "/srv/out/music.lmz");
        g_ScanSettings.Compress = true;
    });
    ASSERT_TRUE(wxTheApp->CallOnInit());
    frame_ = dynamic_cast<MainDlg*>(wxTheApp->GetTopWindow());
    ASSERT_TRUE(frame_);
    Pump();
    std::unique_ptr<wxFSFile> xrc(wxFileSystem().OpenFile("memory:XRC_resource/scanner_wdr.xrc"));
    EXPECT_NE(xrc, nullptr);
    EXPECT_EQ(frame_->GetTitle(), "Cuewire Songsweep 2.1/Win32");
    EXPECT_TRUE(frame_->IsShown());
    EXPECT_EQ(Text(frame_, "ID_FOLDER1"), "/srv/one/");
    EXPECT_EQ(Text(frame_, "ID_FOLDER2"), "");
    EXPECT_EQ(Text(frame_, "ID_FOLDER3"), "/srv/three/");
    EXPECT_EQ(Text(frame_, "ID_OUTFILE"), "/srv/out/music.lmz");
    EXPECT_TRUE(Ctrl<wxCheckBox>(frame_, "ID_COMPRESS")->GetValue());
    EXPECT_EQ(Ctrl<wxListBox>(frame_, "ID_LOG")->GetCount(), 0u);  // the layout's placeholder is gone
    EXPECT_EQ(frame_->GetBackgroundColour(), Ctrl<wxButton>(frame_, "ID_SCAN")->GetBackgroundColour());

    // Nothing is clipped: every control has the room its content asks for.
    for (const char* name : {"ID_BROWSEM1", "ID_BROWSEM2", "ID_BROWSEM3", "ID_BROWSEOUT", "ID_DELETE", "ID_SCAN",
                             "ID_COMPRESS"}) {
        wxWindow* w = Ctrl<wxWindow>(frame_, name);
        EXPECT_GE(w->GetSize().x, w->GetBestSize().x) << name;
        EXPECT_GE(w->GetSize().y, w->GetBestSize().y) << name;
    }
    for (const char* name : {"ID_FOLDER1", "ID_FOLDER2", "ID_FOLDER3", "ID_OUTFILE"})
        EXPECT_EQ(Ctrl<wxWindow>(frame_, name)->GetSize().x, 200) << name;
    wxRect client = frame_->GetClientRect();
    wxWindowList children = frame_->GetChildren();
    for (wxWindow* w : children) EXPECT_TRUE(client.Contains(w->GetRect())) << w->GetName();

    // Closing saves the settings and closes the cache; the exit finds it closed.
    CloseLikeTheWindowManager();
    EXPECT_TRUE(Closed());
    EXPECT_FALSE(IsCacheOpen());
    g_ScanSettings = ScanSettings();
    ASSERT_TRUE(InitScannerCore(nullptr, nullptr, SCAN_VARIANT_SONGSWEEP));
    EXPECT_EQ(std::string(g_ScanSettings.MusicFolder[2]), "/srv/three/");
    EXPECT_TRUE(g_ScanSettings.Compress);
    CloseCache();
    frame_ = nullptr;
    wxTheApp->ProcessIdle();
    EXPECT_EQ(wxTheApp->OnExit(), 0);
}

TEST_F(SongsweepTest, ScanOfRealFilesFromTheFrame) {
    std::string music = dir_ / "music";
    MakeLibrary(music);
    std::string outDir = dir_ / "out.v2";
    mkdir(outDir.c_str(), 0755);
    Open();
    Type(frame_, "ID_FOLDER2", music);  // no final '/'
    Type(frame_, "ID_OUTFILE", outDir + "/library");
    Click(frame_, "ID_COMPRESS");
    Click(frame_, "ID_SCAN");
    EXPECT_EQ(Text(frame_, "ID_OUTFILE"), outDir + "/library.lmz");
    EXPECT_EQ(Text(frame_, "ID_FOLDER2"), music);  // the separator is added only in the settings
    EXPECT_EQ(std::string(g_ScanSettings.MusicFolder[1]), music + "/");
    ASSERT_TRUE(WaitScanDone());

    std::vector<std::string> log = LogLines(frame_);
    std::vector<std::string> expected = {
        "Beginning file scan...",
        "ScanDir: " + music + "/",
        "ScanDir: " + music + "/sub/",
        "ScanDir: " + music + "/sub/deeper/",
    };
    ASSERT_GE(log.size(), expected.size() + 2);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(log[i], expected[i]);
    EXPECT_EQ(log[log.size() - 2].rfind("3 files scanned in ", 0), 0u) << log[log.size() - 2];
    EXPECT_NE(log[log.size() - 2].find("(0/3)"), std::string::npos);
    EXPECT_EQ(log.back().rfind("Music database written to " + outDir + "/library.lmz", 0), 0u) << log.back();
    EXPECT_EQ(Ctrl<wxListBox>(frame_, "ID_LOG")->GetSelection(), static_cast<int>(log.size()) - 1);
    EXPECT_EQ(guitest::ReadFile(outDir + "/library.lmz").substr(0, 4), "LMDZ");
    EXPECT_EQ(CountRows(data_ + "music.db", "SELECT COUNT(*) FROM Songs WHERE Seen=1"), 3);

    // The next scan starts with an empty list and finds everything cached.
    Click(frame_, "ID_SCAN");
    ASSERT_TRUE(WaitScanDone());
    std::vector<std::string> again = LogLines(frame_);
    ASSERT_EQ(again.size(), log.size());
    EXPECT_EQ(again[0], "Beginning file scan...");
    EXPECT_NE(again[again.size() - 2].find("(3/0)"), std::string::npos) << again[again.size() - 2];

    // What is saved is what the last scan used, not what the fields say now.
    Type(frame_, "ID_FOLDER2", "/somewhere/else");
    Type(frame_, "ID_FOLDER3", "/also/not/scanned");
    CloseLikeTheWindowManager();
    ASSERT_TRUE(Closed());
    frame_ = nullptr;
    g_ScanSettings = ScanSettings();
    ASSERT_TRUE(InitScannerCore(nullptr, nullptr, SCAN_VARIANT_SONGSWEEP));
    EXPECT_EQ(std::string(g_ScanSettings.MusicFolder[1]), music + "/");
    EXPECT_EQ(std::string(g_ScanSettings.MusicFolder[2]), "");
    EXPECT_EQ(std::string(g_ScanSettings.OutFile), outDir + "/library.lmz");
}

TEST_F(SongsweepTest, ScanFixesTheOutputExtension) {
    struct Case {
        std::string typed;
        bool compress;
        std::string fixed;
    } cases[] = {
        {"/srv/out.v2/music", true, "/srv/out.v2/music.lmz"},
        {"/srv/music.LMD", true, "/srv/music.lmz"},
        {"/srv/music.LMZ", false, "/srv/music.lmd"},
        {"/srv/music.lmd", false, "/srv/music.lmd"},
        {"/srv/nodot/music", false, "/srv/nodot/music.lmd"},
        {"/srv/music.mp3", true, "/srv/music.mp3.lmz"},
    };
    Open();
    for (const Case& c : cases) {
        Type(frame_, "ID_OUTFILE", c.typed);
        Ctrl<wxCheckBox>(frame_, "ID_COMPRESS")->SetValue(c.compress);
        Click(frame_, "ID_SCAN");
        EXPECT_EQ(Text(frame_, "ID_OUTFILE"), c.fixed) << c.typed;
        EXPECT_EQ(std::string(g_ScanSettings.OutFile), c.fixed) << c.typed;
        EXPECT_EQ(g_ScanSettings.Compress, c.compress);
        ASSERT_TRUE(WaitScanDone());
        // No folders: the job's result is the last line, and nothing is written.
        std::vector<std::string> log = LogLines(frame_);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "No files found! Double-check your Music folders!");
        EXPECT_FALSE(guitest::FileExists(c.fixed));
    }

    Prompts prompts;
    prompts.Press(wxID_OK);
    Type(frame_, "ID_OUTFILE", "");
    Click(frame_, "ID_SCAN");
    EXPECT_FALSE(IsScanRunning());
    ASSERT_EQ(prompts.seen.size(), 1u);
    EXPECT_EQ(prompts.seen[0].text, "No output file specified!");
    EXPECT_EQ(prompts.seen[0].title, "Error");
}

TEST_F(SongsweepTest, ScanCacheAndCloseAreRefusedWhileAScanRuns) {
    std::string music = dir_ / "music";
    MakeLibrary(music);
    Open();
    Type(frame_, "ID_FOLDER1", music);
    Type(frame_, "ID_OUTFILE", dir_ / "db.lmd");
    Prompts prompts;

    // The job waits for the settings while the test holds them, so the scan
    // is certainly running during the clicks below.
    LockScanSettings();
    Click(frame_, "ID_SCAN");
    ASSERT_TRUE(IsScanRunning());
    prompts.Press(wxID_OK);
    Click(frame_, "ID_SCAN");
    prompts.Press(wxID_OK);
    Click(frame_, "ID_DELETE");
    prompts.Press(wxID_OK);
    closeSeen = [&] { return prompts.seen.size() == 3; };
    CloseLikeTheWindowManager();
    ASSERT_FALSE(Closed());
    EXPECT_TRUE(frame_->IsShown());
    UnlockScanSettings();
    ASSERT_TRUE(WaitScanDone());

    ASSERT_EQ(prompts.seen.size(), 3u);
    EXPECT_EQ(prompts.seen[0].text, "A scan is already in progress!");
    EXPECT_EQ(prompts.seen[1].text, "A scan is already in progress,!");
    EXPECT_EQ(prompts.seen[2].text, "You can not close the window while the scan is in progress!");
    for (const Prompt& p : prompts.seen) EXPECT_EQ(p.title, "Error");

    std::vector<std::string> log = LogLines(frame_);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Beginning file scan..."), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Wiping data cache..."), 0);
    EXPECT_EQ(log.back().rfind("Music database written to ", 0), 0u) << log.back();
    std::string db = guitest::ReadFile(dir_ / "db.lmd");
    EXPECT_NE(db.find("NumSongs=\"3\""), std::string::npos) << db;
    for (const char* title : {"Title=\"One\"", "Title=\"Two\"", "Title=\"Three\""})
        EXPECT_NE(db.find(title), std::string::npos) << title;

    // After the scan the cache can be wiped, and the window closes.
    Click(frame_, "ID_DELETE");
    log = LogLines(frame_);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "Wiping data cache...");
    EXPECT_EQ(log.back(), "...done.");
    EXPECT_EQ(CountRows(data_ + "music.db", "SELECT COUNT(*) FROM sqlite_master WHERE name='Songs'"), 0);
    closeSeen = [] { return false; };
    CloseLikeTheWindowManager();
    EXPECT_TRUE(Closed());
    EXPECT_FALSE(IsCacheOpen());
    EXPECT_EQ(prompts.seen.size(), 3u);
    frame_ = nullptr;
}

// Lines logged on another thread reach the list in order and go to standard
// output; once the frame is gone they are dropped.
TEST_F(SongsweepTest, LogLinesFromTheJobThreadKeepTheirOrder) {
    Open();
    const int kLines = 500;
    std::string out = CaptureStdout([&] {
        std::thread worker([] {
            for (int i = 0; i < kLines; ++i) FrameScanLog("line %d", i);
            FrameScanLog("with a line feed\n");
        });
        guitest::WaitFor([&] { return Ctrl<wxListBox>(frame_, "ID_LOG")->GetCount() == kLines + 1; }, Pump);
        worker.join();
        Pump();
    });

    std::vector<std::string> log = LogLines(frame_);
    ASSERT_EQ(log.size(), static_cast<size_t>(kLines + 1));
    std::string expectedOut;
    for (int i = 0; i < kLines; ++i) {
        EXPECT_EQ(log[static_cast<size_t>(i)], "line " + std::to_string(i));
        expectedOut += "line " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(log.back(), "with a line feed");
    EXPECT_EQ(Ctrl<wxListBox>(frame_, "ID_LOG")->GetSelection(), kLines);
    EXPECT_EQ(out, expectedOut + "with a line feed\n\n");

    frame_->Close(true);
    Pump();
    std::thread late([] { FrameScanLog("after the frame closed"); });
    late.join();
    Pump();
    wxTheApp->ProcessIdle();
    frame_ = nullptr;
}

TEST_F(SongsweepTest, ChoosersStartFromTheFieldsAndFillThem) {
    std::string music = dir_ / "music";
    mkdir(music.c_str(), 0755);
    Open();
    Type(frame_, "ID_FOLDER2", music);
    Prompts prompts;
    std::string picked = dir_ / "picked";
    mkdir(picked.c_str(), 0755);
    prompts.PickDir(picked);
    Click(frame_, "ID_BROWSEM2");
    EXPECT_EQ(Text(frame_, "ID_FOLDER2"), picked);  // no separator added here
    prompts.Press(wxID_CANCEL);
    Click(frame_, "ID_BROWSEM3");
    EXPECT_EQ(Text(frame_, "ID_FOLDER3"), "");

    prompts.PickFile(dir_ / "new.lmd");
    Click(frame_, "ID_BROWSEOUT");
    EXPECT_EQ(Text(frame_, "ID_OUTFILE"), dir_ / "new.lmd");

    ASSERT_EQ(prompts.seen.size(), 3u);
    EXPECT_EQ(prompts.seen[0].kind, "dir");
    EXPECT_EQ(prompts.seen[0].text, "Select a folder with your music in it:");
    EXPECT_EQ(prompts.seen[0].shownPath, music);
    EXPECT_EQ(prompts.seen[2].kind, "file");
    EXPECT_EQ(prompts.seen[2].text, "Select an output file...");
    EXPECT_EQ(prompts.seen[2].start, "music.lmd");
    EXPECT_EQ(prompts.seen[2].wildcard, "Lumacast Music Databases (*.LMD, *.LMZ)|*.LMD;*.LMZ");
    EXPECT_TRUE(prompts.seen[2].style & wxFD_SAVE);
    EXPECT_TRUE(prompts.seen[2].style & wxFD_OVERWRITE_PROMPT);
}

// The chooser of an empty folder field opens at the home folder, not at the
// toolkit's list of recent files, which holds no folders.
TEST_F(SongsweepTest, EmptyFieldsChooserStartsAtHome) {
    Open();
    Type(frame_, "ID_FOLDER1", "");
    Prompts prompts;
    std::string picked = dir_ / "picked";
    mkdir(picked.c_str(), 0755);
    prompts.PickDir(picked);
    Click(frame_, "ID_BROWSEM1");
    EXPECT_EQ(Text(frame_, "ID_FOLDER1"), picked);
    ASSERT_EQ(prompts.seen.size(), 1u);
    EXPECT_EQ(prompts.seen[0].shownPath, getenv("HOME"));
}

// The Save As list shows the databases whatever the letter case of their
// extension; the name box keeps the default name.
TEST_F(SongsweepTest, SaveAsListsDatabasesInAnyLetterCase) {
    std::string out = dir_ / "out";
    mkdir(out.c_str(), 0755);
    mkdir((out + "/sub").c_str(), 0755);
    for (const char* name : {"music.lmd", "OLDER.LMZ", "notes.txt"}) guitest::WriteFile(out + "/" + name, "x");
    Open();
    Type(frame_, "ID_OUTFILE", "/before/music.lmd");
    Prompts prompts;
    std::vector<std::string> listed;
    std::string nameShown;
    prompts.answers.push_back([&](wxDialog* d) {
        GtkFileChooser* fc = GTK_FILE_CHOOSER(d->GetHandle());
        gchar* name = gtk_file_chooser_get_current_name(fc);
        nameShown = name ? name : "";
        g_free(name);
        gtk_file_chooser_set_current_folder(fc, out.c_str());  // where the user goes
        guitest::ReadChooserListThenCancel(&listed, "OLDER.LMZ");
        return static_cast<int>(wxID_NONE);  // let it show
    });
    Click(frame_, "ID_BROWSEOUT");
    ASSERT_EQ(prompts.seen.size(), 1u);
    EXPECT_EQ(nameShown, "music.lmd");
    EXPECT_TRUE(guitest::Contains(listed, "music.lmd"));
    EXPECT_TRUE(guitest::Contains(listed, "OLDER.LMZ"));
    EXPECT_FALSE(guitest::Contains(listed, "notes.txt"));
    EXPECT_EQ(Text(frame_, "ID_OUTFILE"), "/before/music.lmd");  // cancelled
}

// Cues read from the window: the output field shows the end of a long path,
// Scan Music carries the default button's frame, a message box shows its
// icon, and the log scrolls sideways to a line longer than it is wide.
TEST_F(SongsweepTest, CuesForTheOperator) {
    std::string longPath = "/srv/station";
    while (longPath.size() < 150) longPath += "/a-long-folder-name";
    longPath += "/music.lmd";
    Preset([&] { snprintf(g_ScanSettings.OutFile, SCAN_MAX_PATH, "%s", longPath.c_str()); });
    Open();
    GtkWidget* top = frame_->GetHandle();
    ASSERT_TRUE(guitest::WaitFor([&] { return gtk_widget_get_mapped(top); }, Pump));
    GtkWidget* out = Ctrl<wxWindow>(frame_, "ID_OUTFILE")->GetHandle();
    guitest::WaitFor([&] { return gtk_widget_get_mapped(out); }, Pump);
    Pump();
    int offset = 0;
    g_object_get(out, "scroll-offset", &offset, nullptr);
    EXPECT_GT(offset, 0) << "the field shows the start of the path";
    EXPECT_EQ(gtk_editable_get_position(GTK_EDITABLE(out)), static_cast<int>(longPath.size()));

    GdkPixbuf* pic = guitest::Screenshot(top, Pump);
    ASSERT_NE(pic, nullptr);
    EXPECT_TRUE(guitest::Bluish(guitest::ButtonFramePixel(pic, Ctrl<wxWindow>(frame_, "ID_SCAN")->GetHandle())));
    EXPECT_FALSE(guitest::Bluish(guitest::ButtonFramePixel(pic, Ctrl<wxWindow>(frame_, "ID_DELETE")->GetHandle())));
    g_object_unref(pic);

    Prompts prompts;
    std::string icon = "not shown";
    prompts.answers.push_back([&](wxDialog*) {
        g_timeout_add(50, [](gpointer data) -> gboolean {
            GtkWidget* box = guitest::VisibleToplevel(GTK_TYPE_MESSAGE_DIALOG);
            if (!box) return G_SOURCE_CONTINUE;
            *static_cast<std::string*>(data) = guitest::MessageBoxIcon(box);
            gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
            return G_SOURCE_REMOVE;
        }, &icon);
        return static_cast<int>(wxID_NONE);
    });
    Type(frame_, "ID_OUTFILE", "");
    Click(frame_, "ID_SCAN");
    ASSERT_EQ(prompts.seen.size(), 1u);
    EXPECT_EQ(prompts.seen[0].text, "No output file specified!");
    // The toolkit's default for a box with only an OK button.
    EXPECT_EQ(icon, "dialog-information");

    FrameScanLog("short");
    FrameScanLog("Music database written to %s (%d songs)", longPath.c_str(), 12345);
    GtkScrollable* view = GTK_SCROLLABLE(Ctrl<wxListBox>(frame_, "ID_LOG")->m_treeview);
    GtkAdjustment* h = gtk_scrollable_get_hadjustment(view);
    EXPECT_TRUE(guitest::WaitFor(
        [&] { return gtk_adjustment_get_upper(h) > gtk_adjustment_get_page_size(h) + 100; }, Pump, 5))
        << gtk_adjustment_get_upper(h) << " " << gtk_adjustment_get_page_size(h);
    GtkPolicyType hp, vp;
    gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(gtk_widget_get_parent(GTK_WIDGET(view))), &hp, &vp);
    EXPECT_EQ(hp, GTK_POLICY_AUTOMATIC);  // a scroll bar appears for it
}

// A music folder that holds no music now (an unmounted share's mount point)
// keeps its songs unless the user says they were removed on purpose; No is
// the default answer.
TEST_F(SongsweepTest, AnEmptyMusicFolderAsksBeforeItsSongsLeaveTheDatabase) {
    const std::string music = dir_ / "music", share = dir_ / "share", out = dir_ / "music.lmd";
    MakeLibrary(music);
    mkdir(share.c_str(), 0755);
    std::string err;
    ASSERT_TRUE(MakeAudioFixture(share + "/far.flac", AudioFormat::Flac, AudioTags(), 1, &err)) << err;
    Open();
    Type(frame_, "ID_FOLDER1", music);
    Type(frame_, "ID_FOLDER2", share);
    Type(frame_, "ID_OUTFILE", out);
    Click(frame_, "ID_SCAN");
    ASSERT_TRUE(WaitScanDone());
    ASSERT_EQ(CountRows(data_ + "music.db", "SELECT COUNT(*) FROM Songs WHERE Seen=1"), 4);
    ASSERT_EQ(unlink((share + "/far.flac").c_str()), 0);

    Prompts prompts;
    long style = 0;
    auto answer = [&](int id) {
        prompts.answers.push_back([&style, id](wxDialog* d) {
            auto* m = dynamic_cast<wxMessageDialog*>(d);
            style = m ? m->GetMessageDialogStyle() : 0;
            return id;
        });
    };
    const std::string question =
        share + "/ holds no songs now (1 at the last scan). Write the music database without them?";
    answer(wxID_NO);
    Click(frame_, "ID_SCAN");
    ASSERT_TRUE(guitest::WaitFor([&] { return !prompts.seen.empty() && !IsScanRunning(); }, Pump));
    EXPECT_EQ(prompts.seen[0].text, question);
    EXPECT_EQ(prompts.seen[0].title, "Cuewire Songsweep 2.1/Win32");
    EXPECT_EQ(style & (wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    Pump();
    EXPECT_EQ(CountRows(data_ + "music.db", "SELECT COUNT(*) FROM Songs WHERE Seen=1"), 4);
    EXPECT_NE(guitest::ReadFile(out).find("FN=\"far.flac\""), std::string::npos);
    EXPECT_NE(LogLines(frame_).back().find("1 of the songs were kept from the last scan"), std::string::npos);

    answer(wxID_YES);
    Click(frame_, "ID_SCAN");
    // Yes writes the database again, without the folder's songs.
    const std::string leftOut =
        share + "/ holds no songs now (1 at the last scan); they are left out of the music database, as asked.";
    ASSERT_TRUE(guitest::WaitFor(
        [&] {
            std::vector<std::string> log = LogLines(frame_);
            return !IsScanRunning() && std::find(log.begin(), log.end(), leftOut) != log.end() &&
                   log.back().rfind("Music database written to ", 0) == 0;
        },
        Pump))
        << ::testing::PrintToString(LogLines(frame_));
    EXPECT_EQ(prompts.seen.size(), 2u);
    EXPECT_EQ(guitest::ReadFile(out).find("far.flac"), std::string::npos);
    EXPECT_EQ(CountRows(data_ + "music.db", "SELECT COUNT(*) FROM Songs WHERE Seen=1"), 3);
}

TEST_F(SongsweepTest, EngineStartFailureIsFatal) {
    ASSERT_EQ(mkdir(data_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((data_ + "music.db").c_str(), 0755), 0);  // the cache cannot be opened
    Prompts prompts;
    prompts.Press(wxID_OK);
    EXPECT_FALSE(wxTheApp->CallOnInit());
    ASSERT_EQ(prompts.seen.size(), 1u);
    EXPECT_EQ(prompts.seen[0].text, "Error initializing Scanner Core!\n\nthe scan cache cannot be opened: " + data_ +
                                        "music.db: unable to open database file (Is a directory)");
    EXPECT_EQ(prompts.seen[0].title, "Fatal Error");
    wxTheApp->ProcessIdle();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    TempDir home;
    guitest::UsePrivateHome(home);
    if (!::testing::GTEST_FLAG(list_tests) && guitest::HasDisplay()) {
        wxApp::SetInstance(new MyApp);
        g_haveApp = guitest::OpenDisplay() && wxEntryStart(argc, argv);
        // The recent-files list, off as it is, is bound to the private home
        // now rather than to whichever data folder a test sets later.
        if (g_haveApp) gtk_recent_manager_get_default();
    }
    int rc = RUN_ALL_TESTS();
    if (g_haveApp) wxEntryCleanup();
    return rc;
}
