// The dialog program against its real window under X: the controls are
// pressed through the dialog layer, prompts are answered through its hook,
// and the results are read from the window, scanner.conf, the scan cache and
// the music database on disk.
#include <gtk/gtk.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "gui_scan_util.h"
#include "gui_test_util.h"
#include "resource.h"
#include "scanner.h"
#include "songsweep2.h"

namespace {

using guitest::MakeLibrary;
using guitest::TempDir;

// Answers prompts in order from a script and keeps what each one showed.
class Prompts {
public:
    using Answer = std::function<int(const UiPrompt&)>;
    Prompts() {
        SetUiPromptHook([this](const UiPrompt& p) -> int {
            seen.push_back(p);
            if (answers.empty()) {
                ADD_FAILURE() << "unexpected prompt: " << p.caption << " / " << p.text;
                return p.kind == UI_MESSAGEBOX ? IDOK : IDCANCEL;
            }
            Answer a = answers.front();
            answers.pop_front();
            return a(p);
        });
    }
    ~Prompts() { SetUiPromptHook(nullptr); }
    void Pick(const std::string& path) {
        answers.push_back([path](const UiPrompt& p) {
            *p.chosen = path;
            return IDOK;
        });
    }
    void Press(int button) {
        answers.push_back([button](const UiPrompt&) { return button; });
    }
    std::vector<UiPrompt> seen;
    std::deque<Answer> answers;
};

std::vector<std::string> LogLines(HWND hDlg) {
    std::vector<std::string> lines;
    LRESULT n = SendDlgItemMessage(hDlg, IDC_LOG, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
        std::string s(static_cast<size_t>(SendDlgItemMessage(hDlg, IDC_LOG, LB_GETTEXTLEN, i, 0)), '\0');
        SendDlgItemMessage(hDlg, IDC_LOG, LB_GETTEXT, i, reinterpret_cast<LPARAM>(&s[0]));
        lines.push_back(s);
    }
    return lines;
}

std::string ItemText(HWND hDlg, int id) {
    char buf[1024];
    GetDlgItemText(hDlg, id, buf, sizeof buf);
    return buf;
}

class Songsweep2Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!guitest::HasDisplay()) GTEST_SKIP() << "no display";
        ASSERT_TRUE(guitest::OpenDisplay()) << "cannot open display " << getenv("DISPLAY");
        ASSERT_TRUE(InitUserInterface(nullptr, nullptr));
        data_ = guitest::UsePrivateDataFolder(dir_);
    }
    void TearDown() override {
        if (hDlg_ && IsWindow(hDlg_)) {
            guitest::WaitFor([] { return !IsScanRunning(); }, [this] { PumpMessages(hDlg_); });
            DestroyWindow(hDlg_);
        }
        PumpMessages(nullptr);
        CloseCache();
    }

    // Starts the engine, optionally with settings saved beforehand, and
    // opens the dialog as the program does.
    void Open(const std::function<void()>& presets = nullptr) {
        ASSERT_TRUE(InitScannerCore(DialogScanLog, nullptr, SCAN_VARIANT_SONGSWEEP2));
        if (presets) {
            presets();
            ASSERT_TRUE(SaveScanSettings());
            ASSERT_TRUE(InitScannerCore(DialogScanLog, nullptr, SCAN_VARIANT_SONGSWEEP2));
        }
        hDlg_ = CreateScannerDialog();
        ASSERT_NE(hDlg_, nullptr);
        PumpMessages(hDlg_);
    }
    void Click(int id) {
        SendDlgItemMessage(hDlg_, id, BM_CLICK, 0, 0);
        PumpMessages(hDlg_);
    }
    bool WaitScanDone() {
        bool done = guitest::WaitFor([] { return !IsScanRunning(); }, [this] { PumpMessages(hDlg_); });
        PumpMessages(hDlg_);
        return done;
    }
    void PressKey(guint keyval) {
        GtkWidget* top = static_cast<GtkWidget*>(UiNativeHandle(hDlg_));
        GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
        ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
        ev->key.send_event = TRUE;
        ev->key.keyval = keyval;
        gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_main_do_event(ev);
        gdk_event_free(ev);
        PumpMessages(hDlg_);
    }

    TempDir dir_;
    std::string data_;
    HWND hDlg_ = nullptr;
};

// The whole program, from its entry to its exit code, with the user's steps
// played from a timer inside its own message loop.
TEST_F(Songsweep2Test, ProgramScansRealFilesAndSavesSettingsOnClose) {
    std::string music = dir_ / "music";
    MakeLibrary(music);
    std::string outDir = dir_ / "out.v2";
    mkdir(outDir.c_str(), 0755);
    Prompts prompts;
    prompts.Pick(music);               // "..." of Music Folder 1, no final '/'
    prompts.Pick(outDir + "/library");  // output chooser: a name with no extension

    struct Run {
        int step = 0;
        std::vector<std::string> log;
        std::string folderShown, outShown, title;
        int ticks = 0;
    } run;
    guint timer = g_timeout_add(20, [](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        HWND h = ScannerDialog();
        if (++r->ticks > 1500) {  // 30 s: give up, let the program end
            if (h) PostMessage(h, WM_CLOSE, 0, 0);
            return G_SOURCE_REMOVE;
        }
        if (!h) return G_SOURCE_CONTINUE;
        if (r->step == 0) {
            char buf[300];
            GetWindowText(h, buf, sizeof buf);
            r->title = buf;
            SendDlgItemMessage(h, IDC_BROWSE1, BM_CLICK, 0, 0);
            r->folderShown = ItemText(h, IDC_FOLDER1);
            SendDlgItemMessage(h, IDC_BROWSEOUT, BM_CLICK, 0, 0);
            SendDlgItemMessage(h, IDC_COMPRESS, BM_CLICK, 0, 0);
            r->outShown = ItemText(h, IDC_OUTFILE);
            SendDlgItemMessage(h, IDC_SCAN, BM_CLICK, 0, 0);
            r->step = 1;
        } else if (r->step == 1 && !IsScanRunning()) {
            r->log = LogLines(h);
            // The user closes the window the way the window manager does.
            gtk_window_close(GTK_WINDOW(UiNativeHandle(h)));
            r->step = 2;
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }, &run);

    char arg0[] = "songsweep2";
    char* argv[] = {arg0, nullptr};
    int rc = Songsweep2Main(1, argv);
    if (run.step < 2) g_source_remove(timer);

    EXPECT_EQ(rc, 0);
    ASSERT_EQ(run.step, 2) << "the scan did not finish";
    EXPECT_EQ(run.title, "Cuewire Songsweep 2.1/Win32");
    EXPECT_EQ(run.folderShown, music + "/");
    EXPECT_EQ(run.outShown, outDir + "/library.lmz");
    EXPECT_EQ(ScannerDialog(), nullptr);

    // The walk is breadth first and the job's result is the last line.
    std::vector<std::string> expected = {
        "Beginning file scan...",
        "ScanDir: " + music + "/",
        "ScanDir: " + music + "/sub/",
        "ScanDir: " + music + "/sub/deeper/",
    };
    ASSERT_GE(run.log.size(), expected.size() + 2);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.log[i], expected[i]);
    EXPECT_EQ(run.log[run.log.size() - 2].rfind("3 files scanned in ", 0), 0u) << run.log[run.log.size() - 2];
    EXPECT_NE(run.log[run.log.size() - 2].find("(0/3)"), std::string::npos);
    EXPECT_EQ(run.log.back().rfind("Music database written to " + outDir + "/library.lmz", 0), 0u) << run.log.back();

    EXPECT_EQ(guitest::ReadFile(outDir + "/library.lmz").substr(0, 4), "LMDZ");
    EXPECT_EQ(CountRows(data_ + "music.db", "SELECT COUNT(*) FROM Songs WHERE Seen=1"), 3);

    // What the next start reads back.
    std::string conf = guitest::ReadFile(data_ + "scanner.conf");
    EXPECT_NE(conf.find(music + "/"), std::string::npos) << conf;
    g_ScanSettings = ScanSettings();
    ASSERT_TRUE(InitScannerCore(nullptr, nullptr, SCAN_VARIANT_SONGSWEEP2));
    EXPECT_EQ(std::string(g_ScanSettings.MusicFolder[0]), music + "/");
    EXPECT_EQ(std::string(g_ScanSettings.MusicFolder[1]), "");
    EXPECT_EQ(std::string(g_ScanSettings.OutFile), outDir + "/library.lmz");
    EXPECT_TRUE(g_ScanSettings.Compress);
    ASSERT_EQ(prompts.seen.size(), 2u);
    EXPECT_EQ(prompts.seen[0].caption, "Select a folder...");
    EXPECT_EQ(prompts.seen[0].owner, nullptr);
    EXPECT_EQ(prompts.seen[1].kind, UI_SAVE_CHOOSER);
    EXPECT_EQ(prompts.seen[1].startName, "music.lmd");  // the default output name
    EXPECT_EQ(prompts.seen[1].filterName, "Lumacast Music Databases (*.LMD, *.LMZ)");
}

TEST_F(Songsweep2Test, ScanCacheAndCloseAreRefusedWhileAScanRuns) {
    std::string music = dir_ / "music";
    MakeLibrary(music);
    Open([&] { snprintf(g_ScanSettings.MusicFolder[0], SCAN_MAX_PATH, "%s/", music.c_str()); });
    Prompts prompts;
    const char* busy = "You can not do this when a scan is already in progress!";

    // The job waits for the settings while the test holds them, so the scan
    // is certainly running during the clicks below.
    LockScanSettings();
    Click(IDC_SCAN);
    ASSERT_TRUE(IsScanRunning());
    prompts.Press(IDOK);
    Click(IDC_SCAN);
    prompts.Press(IDOK);
    Click(IDC_DELETECACHE);
    prompts.Press(IDOK);
    SendMessage(hDlg_, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(hDlg_));
    // Allowed during a scan: clearing a folder and the Compress box.
    Click(IDC_CLEAR3);
    Click(IDC_COMPRESS);
    EXPECT_TRUE(g_ScanSettings.Compress);
    UnlockScanSettings();
    ASSERT_TRUE(WaitScanDone());

    ASSERT_EQ(prompts.seen.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(prompts.seen[static_cast<size_t>(i)].text, busy);
        EXPECT_EQ(prompts.seen[static_cast<size_t>(i)].caption, "Error");
        EXPECT_EQ(prompts.seen[static_cast<size_t>(i)].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
        EXPECT_EQ(prompts.seen[static_cast<size_t>(i)].owner, hDlg_);
    }
    EXPECT_EQ(prompts.seen[2].text, "Please wait for the current scan to complete before closing the window!");
    EXPECT_EQ(prompts.seen[2].caption, "Error");
    EXPECT_EQ(prompts.seen[2].type, static_cast<UINT>(MB_OK));

    std::vector<std::string> log = LogLines(hDlg_);
    auto count = [&](const std::string& line) { return std::count(log.begin(), log.end(), line); };
    EXPECT_EQ(count("Beginning file scan..."), 1);
    EXPECT_EQ(count("Wiping data cache..."), 0);
    // The Compress click during the scan reached the job before it wrote.
    EXPECT_EQ(log.back().rfind("Music database written to " + data_ + "music.lmz", 0), 0u) << log.back();
    EXPECT_EQ(guitest::ReadFile(data_ + "music.lmz").substr(0, 4), "LMDZ");
    EXPECT_FALSE(guitest::FileExists(data_ + "music.lmd"));

    // Once the scan is over the same buttons work, and the log keeps growing.
    Click(IDC_DELETECACHE);
    Click(IDC_SCAN);
    ASSERT_TRUE(WaitScanDone());
    log = LogLines(hDlg_);
    EXPECT_EQ(count("Wiping data cache..."), 1);
    EXPECT_EQ(count("Beginning file scan..."), 2);
    EXPECT_NE(log[log.size() - 2].find("(0/3)"), std::string::npos) << "a wiped cache has no hits";
    EXPECT_EQ(LRESULT(log.size() - 1), SendDlgItemMessage(hDlg_, IDC_LOG, LB_GETCURSEL, 0, 0));

    SendMessage(hDlg_, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(hDlg_));
    EXPECT_FALSE(PumpMessages(nullptr)) << "closing posts the quit message";
    EXPECT_EQ(prompts.seen.size(), 3u);
}

// The label of the default button of the message box on screen.
std::string DefaultButtonOfMessageBox() {
    std::string label;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        if (!GTK_IS_MESSAGE_DIALOG(w) || !gtk_widget_get_visible(w)) continue;
        GtkWidget* def = gtk_window_get_default_widget(GTK_WINDOW(w));
        if (def && GTK_IS_BUTTON(def) && gtk_widget_is_focus(def)) label = gtk_button_get_label(GTK_BUTTON(def));
    }
    g_list_free(tops);
    return label;
}

// A music folder that holds no music now (an unmounted share's mount point)
// keeps its songs unless the user says they were removed on purpose; No is
// the default answer, on screen.
TEST_F(Songsweep2Test, AnEmptyMusicFolderAsksBeforeItsSongsLeaveTheDatabase) {
    const std::string music = dir_ / "music", share = dir_ / "share";
    MakeLibrary(music);
    mkdir(share.c_str(), 0755);
    std::string err;
    ASSERT_TRUE(MakeAudioFixture(share + "/far.flac", AudioFormat::Flac, AudioTags(), 1, &err)) << err;
    Open([&] {
        snprintf(g_ScanSettings.MusicFolder[0], SCAN_MAX_PATH, "%s/", music.c_str());
        snprintf(g_ScanSettings.MusicFolder[1], SCAN_MAX_PATH, "%s/", share.c_str());
    });
    Click(IDC_SCAN);
    ASSERT_TRUE(WaitScanDone());
    ASSERT_EQ(CountRows(data_ + "music.db", "SELECT COUNT(*) FROM Songs WHERE Seen=1"), 4);
    ASSERT_EQ(unlink((share + "/far.flac").c_str()), 0);

    Prompts prompts;
    std::string defaultButton;
    auto answer = [&](int id) {
        prompts.answers.push_back([&defaultButton, id](const UiPrompt&) {
            defaultButton = DefaultButtonOfMessageBox();
            return id;
        });
    };
    const std::string question =
        share + "/ holds no songs now (1 at the last scan). Write the music database without them?";
    answer(IDNO);
    Click(IDC_SCAN);
    ASSERT_TRUE(guitest::WaitFor([&] { return !prompts.seen.empty() && !IsScanRunning(); },
                                 [this] { PumpMessages(hDlg_); }));
    EXPECT_EQ(prompts.seen[0].text, question);
    EXPECT_EQ(prompts.seen[0].caption, "Cuewire Songsweep 2.1/Win32");
    EXPECT_EQ(prompts.seen[0].type, static_cast<UINT>(MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2));
    EXPECT_EQ(prompts.seen[0].owner, hDlg_);
    EXPECT_EQ(defaultButton, "_No");
    PumpMessages(hDlg_);
    EXPECT_EQ(CountRows(data_ + "music.db", "SELECT COUNT(*) FROM Songs WHERE Seen=1"), 4);
    EXPECT_NE(guitest::ReadFile(data_ + "music.lmd").find("FN=\"far.flac\""), std::string::npos);

    answer(IDYES);
    Click(IDC_SCAN);
    // Yes writes the database again, without the folder's songs.
    const std::string leftOut =
        share + "/ holds no songs now (1 at the last scan); they are left out of the music database, as asked.";
    ASSERT_TRUE(guitest::WaitFor(
        [&] {
            std::vector<std::string> log = LogLines(hDlg_);
            return !IsScanRunning() && std::find(log.begin(), log.end(), leftOut) != log.end() &&
                   log.back().rfind("Music database written to ", 0) == 0;
        },
        [this] { PumpMessages(hDlg_); }))
        << ::testing::PrintToString(LogLines(hDlg_));
    EXPECT_EQ(prompts.seen.size(), 2u);
    EXPECT_EQ(guitest::ReadFile(data_ + "music.lmd").find("far.flac"), std::string::npos);
    EXPECT_EQ(CountRows(data_ + "music.db", "SELECT COUNT(*) FROM Songs WHERE Seen=1"), 3);
}

TEST_F(Songsweep2Test, CompressClickFixesTheOutputExtension) {
    struct Case {
        std::string start;
        std::vector<std::pair<bool, std::string>> clicks;  // Compress after the click, output shown
    } cases[] = {
        {"/srv/out.v2/music", {{true, "/srv/out.v2/music.lmz"}, {false, "/srv/out.v2/music.lmd"}}},
        {"/srv/music.LMD", {{true, "/srv/music.lmz"}}},
        {"/srv/music.lmz", {{true, "/srv/music.lmz"}, {false, "/srv/music.lmd"}}},
        {"/srv/music.mp3", {{true, "/srv/music.mp3.lmz"}}},
        {"/srv/nodot/music", {{true, "/srv/nodot/music"}, {false, "/srv/nodot/music"}}},
    };
    Open();
    for (const Case& c : cases) {
        CheckDlgButton(hDlg_, IDC_COMPRESS, BST_UNCHECKED);
        g_ScanSettings.Compress = false;
        Prompts prompts;
        prompts.Pick(c.start);
        Click(IDC_BROWSEOUT);
        ASSERT_EQ(ItemText(hDlg_, IDC_OUTFILE), c.start);
        for (const auto& click : c.clicks) {
            Click(IDC_COMPRESS);
            EXPECT_EQ(g_ScanSettings.Compress, click.first);
            EXPECT_EQ(std::string(g_ScanSettings.OutFile), click.second) << c.start;
            EXPECT_EQ(ItemText(hDlg_, IDC_OUTFILE), click.second) << c.start;
        }
    }
}

// An output name chosen while Compress is on is taken as it is, and the
// compressed form goes into it.
TEST_F(Songsweep2Test, ChosenLmdNameKeepsItsExtensionAndGetsTheCompressedForm) {
    std::string music = dir_ / "music";
    MakeLibrary(music);
    Open([&] {
        snprintf(g_ScanSettings.MusicFolder[1], SCAN_MAX_PATH, "%s", music.c_str());  // no final '/'
        g_ScanSettings.Compress = true;
    });
    EXPECT_EQ(IsDlgButtonChecked(hDlg_, IDC_COMPRESS), BST_CHECKED);
    EXPECT_EQ(ItemText(hDlg_, IDC_FOLDER2), music + "/");  // loading adds the separator
    Prompts prompts;
    prompts.Pick(dir_ / "plain-name.lmd");
    Click(IDC_BROWSEOUT);
    EXPECT_EQ(ItemText(hDlg_, IDC_OUTFILE), dir_ / "plain-name.lmd");
    Click(IDC_SCAN);
    ASSERT_TRUE(WaitScanDone());
    EXPECT_EQ(guitest::ReadFile(dir_ / "plain-name.lmd").substr(0, 4), "LMDZ");
}

TEST_F(Songsweep2Test, FolderButtonsPickAndClearTheSlots) {
    Open();
    struct Case {
        int browse, edit, slot;
        bool pick;
        std::string picked, shown;
    } cases[] = {
        {IDC_BROWSE1, IDC_FOLDER1, 0, true, "/srv/music", "/srv/music/"},
        {IDC_BROWSE2, IDC_FOLDER2, 1, true, "/", "/"},
        {IDC_BROWSE3, IDC_FOLDER3, 2, true, "/srv/other/", "/srv/other/"},
        {IDC_BROWSE1, IDC_FOLDER1, 0, false, "", "/srv/music/"},  // cancel keeps the slot
    };
    for (const Case& c : cases) {
        Prompts prompts;
        if (c.pick) prompts.Pick(c.picked);
        else prompts.Press(IDCANCEL);
        Click(c.browse);
        EXPECT_EQ(ItemText(hDlg_, c.edit), c.shown);
        EXPECT_EQ(std::string(g_ScanSettings.MusicFolder[c.slot]), c.shown);
    }
    Click(IDC_CLEAR2);
    EXPECT_EQ(ItemText(hDlg_, IDC_FOLDER2), "");
    EXPECT_EQ(std::string(g_ScanSettings.MusicFolder[1]), "");
    EXPECT_EQ(std::string(g_ScanSettings.MusicFolder[0]), "/srv/music/");
}

// Neither the chooser nor scanner.conf (an empty value reads as absent) can
// empty the output name, so the test empties it in the settings.
TEST_F(Songsweep2Test, ScanWithoutOutputFileIsRefused) {
    Open();
    g_ScanSettings.OutFile[0] = '\0';
    Prompts prompts;
    prompts.Press(IDOK);
    Click(IDC_SCAN);
    EXPECT_FALSE(IsScanRunning());
    ASSERT_EQ(prompts.seen.size(), 1u);
    EXPECT_EQ(prompts.seen[0].text, "No output file specified!");
    EXPECT_EQ(prompts.seen[0].caption, "Error");
    EXPECT_EQ(prompts.seen[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_TRUE(LogLines(hDlg_).empty());
}

// Enter presses "Scan Music" unless the focus is on another push button.
TEST_F(Songsweep2Test, EnterKeyPressesScanMusicOrTheFocusedButton) {
    Open();
    struct Case {
        int focus;
        const char* firstLine;
    } cases[] = {{IDC_FOLDER1, "Beginning file scan..."},
                 {IDC_COMPRESS, "Beginning file scan..."},
                 {IDC_DELETECACHE, "Wiping data cache..."}};
    for (const Case& c : cases) {
        LRESULT before = SendDlgItemMessage(hDlg_, IDC_LOG, LB_GETCOUNT, 0, 0);
        SetFocus(GetDlgItem(hDlg_, c.focus));
        PressKey(GDK_KEY_Return);
        ASSERT_TRUE(WaitScanDone());
        std::vector<std::string> log = LogLines(hDlg_);
        ASSERT_GT(static_cast<LRESULT>(log.size()), before) << "focus " << c.focus;
        EXPECT_EQ(log[static_cast<size_t>(before)], c.firstLine) << "focus " << c.focus;
    }
}

TEST_F(Songsweep2Test, EngineStartFailureEndsTheProgramWithAFatalError) {
    // A folder where the cache file should be: it cannot be opened.
    ASSERT_EQ(mkdir(data_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((data_ + "music.db").c_str(), 0755), 0);
    Prompts prompts;
    prompts.Press(IDOK);
    char arg0[] = "songsweep2";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(Songsweep2Main(1, argv), 1);
    ASSERT_EQ(prompts.seen.size(), 1u);
    EXPECT_EQ(prompts.seen[0].text, "Error initializing Scanner Core!\n\nthe scan cache cannot be opened: " + data_ +
                                        "music.db: unable to open database file (Is a directory)");
    EXPECT_EQ(prompts.seen[0].caption, "Fatal Error");
    EXPECT_EQ(prompts.seen[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_EQ(prompts.seen[0].owner, nullptr);
    EXPECT_EQ(ScannerDialog(), nullptr);
}

// The Save As list shows the databases whatever the letter case of their
// extension, and nothing else but folders.
TEST_F(Songsweep2Test, SaveAsListsDatabasesInAnyLetterCase) {
    std::string out = dir_ / "out";
    mkdir(out.c_str(), 0755);
    mkdir((out + "/sub").c_str(), 0755);
    for (const char* name : {"music.lmd", "OLDER.LMZ", "notes.txt"}) guitest::WriteFile(out + "/" + name, "x");
    Open([&] { snprintf(g_ScanSettings.OutFile, SCAN_MAX_PATH, "%s/music.lmd", out.c_str()); });
    std::vector<std::string> listed;
    Prompts prompts;
    prompts.answers.push_back([&](const UiPrompt&) {
        guitest::ReadChooserListThenCancel(&listed, "OLDER.LMZ");
        return 0;  // the chooser stays up
    });
    Click(IDC_BROWSEOUT);
    ASSERT_EQ(prompts.seen.size(), 1u);
    EXPECT_EQ(prompts.seen[0].startFolder, out);
    EXPECT_EQ(prompts.seen[0].filterName, "Lumacast Music Databases (*.LMD, *.LMZ)");
    EXPECT_TRUE(guitest::Contains(listed, "music.lmd"));
    EXPECT_TRUE(guitest::Contains(listed, "OLDER.LMZ"));
    EXPECT_FALSE(guitest::Contains(listed, "notes.txt"));
    EXPECT_EQ(ItemText(hDlg_, IDC_OUTFILE), out + "/music.lmd");  // cancelled: unchanged
}

// The folder chooser opens at the slot's folder, or at home for an empty
// slot, never on an empty recent-files view.
TEST_F(Songsweep2Test, FolderChooserOpensAtTheSlotsFolderElseHome) {
    std::string music = dir_ / "music";
    mkdir(music.c_str(), 0755);
    Open([&] { snprintf(g_ScanSettings.MusicFolder[0], SCAN_MAX_PATH, "%s/", music.c_str()); });
    Prompts prompts;
    prompts.Press(IDCANCEL);
    prompts.Press(IDCANCEL);
    Click(IDC_BROWSE1);
    Click(IDC_BROWSE3);
    ASSERT_EQ(prompts.seen.size(), 2u);
    EXPECT_EQ(prompts.seen[0].startFolder, music);
    EXPECT_EQ(prompts.seen[1].startFolder, std::string(g_get_home_dir()));
}

// Read from the dialog's pixels: the read-only fields have the dialog's
// face, and Scan Music carries the default button's frame.
TEST_F(Songsweep2Test, ReadOnlyFieldsShowTheDialogFaceAndScanMusicIsMarkedDefault) {
    Open();
    GtkWidget* top = static_cast<GtkWidget*>(UiNativeHandle(hDlg_));
    SetFocus(GetDlgItem(hDlg_, IDC_LOG));
    ASSERT_TRUE(guitest::WaitFor([&] { return gtk_widget_get_mapped(top); }, [this] { PumpMessages(hDlg_); }));
    GdkPixbuf* pic = guitest::Screenshot(top, [this] { PumpMessages(hDlg_); });
    ASSERT_NE(pic, nullptr);
    auto widget = [&](int id) { return static_cast<GtkWidget*>(UiNativeHandle(GetDlgItem(hDlg_, id))); };
    unsigned face = guitest::Pixel(pic, 2, 2);
    // Folders 2 and 3 are empty: their middle shows the field's background.
    for (int id : {IDC_FOLDER2, IDC_FOLDER3}) {
        GtkWidget* w = widget(id);
        EXPECT_EQ(guitest::WidgetPixel(pic, w, gtk_widget_get_allocated_width(w) / 2,
                                       gtk_widget_get_allocated_height(w) / 2), face) << id;
    }
    EXPECT_TRUE(guitest::Bluish(guitest::ButtonFramePixel(pic, widget(IDC_SCAN))));
    EXPECT_FALSE(guitest::Bluish(guitest::ButtonFramePixel(pic, widget(IDC_DELETECACHE))));
    g_object_unref(pic);
}

// Every control fits the place the template gives it: a control whose
// content needs more would be drawn larger and overlap its neighbours.
TEST_F(Songsweep2Test, LayoutClipsNoControl) {
    Open();
    GtkWidget* top = static_cast<GtkWidget*>(UiNativeHandle(hDlg_));
    guitest::WaitFor([&] { return gtk_widget_get_mapped(top); }, [this] { PumpMessages(hDlg_); });
    PumpMessages(hDlg_);
    GtkWidget* fixed = gtk_bin_get_child(GTK_BIN(top));
    GtkAllocation client;
    gtk_widget_get_allocation(fixed, &client);
    GList* children = gtk_container_get_children(GTK_CONTAINER(fixed));
    int checked = 0;
    for (GList* l = children; l; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        GtkAllocation a;
        gtk_widget_get_allocation(w, &a);
        int placeW, placeH;
        gtk_widget_get_size_request(w, &placeW, &placeH);
        std::string what = G_OBJECT_TYPE_NAME(w);
        if (GTK_IS_LABEL(w)) what += std::string(" ") + gtk_label_get_text(GTK_LABEL(w));
        if (GTK_IS_BUTTON(w)) what += std::string(" ") + gtk_button_get_label(GTK_BUTTON(w));
        EXPECT_EQ(a.width, placeW) << what;
        EXPECT_EQ(a.height, placeH) << what;
        EXPECT_LE(a.x + a.width, client.x + client.width) << what;
        EXPECT_LE(a.y + a.height, client.y + client.height) << what;
        ++checked;
    }
    g_list_free(children);
    EXPECT_EQ(checked, 21);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    guitest::TempDir home;
    guitest::UsePrivateHome(home);
    return RUN_ALL_TESTS();
}
