// The dialog layer against real GTK windows: layout in dialog units, the
// dialog manager's keyboard handling, control messages, messages sent from
// other threads, message boxes and choosers.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gui_test_util.h"
#include "win32ui/win32ui.h"

namespace {

// Only OK, Other, the read-only edit, the list and the check box carry WS_TABSTOP, so Tab should
// cycle through just those five; the label (id -1), "No tab" and the editable input are skipped.
enum { ID_OK = 100, ID_OTHER = 101, ID_EDIT = 102, ID_LIST = 103, ID_CHECK = 104, ID_NOTAB = 105, ID_INPUT = 106 };
// A message only TestProc handles. It answers 42, so a delivered send can be told from the 0 a
// send to a destroyed window yields.
const UINT WM_PROBE = 0x8001;

// Places and sizes are in dialog units inside a 200 by 120 unit dialog. The read-only edit starts
// at x 100, exactly half the width, which the scaling test relies on.
const DlgItem kItems[] = {
    {ID_OK, DLG_DEFPUSHBUTTON, "OK", 10, 10, 50, 14, WS_TABSTOP},
    {ID_OTHER, DLG_PUSHBUTTON, "Other", 70, 10, 50, 14, WS_TABSTOP},
    {-1, DLG_LTEXT, "A label", 10, 30, 60, 10, 0},
    {ID_EDIT, DLG_EDIT, "", 100, 30, 90, 12, ES_READONLY | WS_TABSTOP},
    {ID_LIST, DLG_LISTBOX, "", 10, 50, 180, 40, WS_TABSTOP},
    {ID_CHECK, DLG_AUTOCHECKBOX, "Check", 10, 95, 60, 10, WS_TABSTOP},
    {ID_NOTAB, DLG_PUSHBUTTON, "No tab", 130, 95, 60, 14, 0},
    {ID_INPUT, DLG_EDIT, "", 10, 107, 80, 11, 0},  // editable
};

// Only the point size changes between calls, so dialogs built at 8 and 16 points can be compared.
// The item count is taken from kItems itself, so adding a row needs no other change.
DlgTemplate MakeTemplate(int points) {
    return DlgTemplate{200, 120, "Layer test", "MS Shell Dlg", points, kItems,
                       static_cast<int>(sizeof kItems / sizeof kItems[0])};
}

// One WM_COMMAND as TestProc received it: the control id from the low word of wParam and the
// notification code from the high word.
struct Command {
    int id;
    unsigned code;
};
// Appended by TestProc on the GUI thread and cleared in SetUp and per case, so each check sees
// only the commands its own actions caused.
std::vector<Command> g_commands;
// Incremented by TestProc and read by the test body. g_probeThread records which thread ran the
// last WM_PROBE.
std::atomic<int> g_probeCount{0};
std::thread::id g_probeThread;

// Shows the dialog at initialisation and records commands. WM_PROBE returns 42; every other
// message returns FALSE, leaving it to the layer's default handling.
INT_PTR TestProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG:
      ShowWindow(hDlg, SW_SHOW);
      return TRUE;
    case WM_COMMAND:
      g_commands.push_back({static_cast<int>(LOWORD(wParam)), HIWORD(wParam)});
      return TRUE;
    case WM_PROBE:
      g_probeThread = std::this_thread::get_id();
      ++g_probeCount;
      return 42;
  }
  return FALSE;
}

// Each test gets a fresh dialog from the 8-point template. Without DISPLAY the test is skipped; a
// display that is set but cannot be opened is a failure.
class LayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!guitest::HasDisplay()) GTEST_SKIP() << "no display";
        ASSERT_TRUE(guitest::OpenDisplay()) << "cannot open display " << getenv("DISPLAY");
        ASSERT_TRUE(InitUserInterface(nullptr, nullptr));
        g_commands.clear();
        tmpl_ = MakeTemplate(8);
        dlg_ = CreateDialogIndirectParam(&tmpl_, nullptr, TestProc, 0);
        ASSERT_NE(dlg_, nullptr);
        // Runs pending work so the dialog is shown and focus is placed before the test's first
        // check.
        PumpMessages(dlg_);
    }
    void TearDown() override {
        // Prompt hooks capture the test body's locals by reference; clearing the hook here keeps a
        // later prompt from calling into a finished test's frame.
        SetUiPromptHook(nullptr);
        // Some tests destroy the dialog themselves, so IsWindow guards against destroying it a
        // second time.
        if (dlg_ && IsWindow(dlg_)) DestroyWindow(dlg_);
        PumpMessages(nullptr);
    }

    // A key press as the X server would deliver it to the dialog.
    void PressKey(guint keyval, bool shift = false) {
        // Builds a key press and feeds it straight to GTK, as if the X server had sent it to the
        // dialog's window.
        GtkWidget* top = static_cast<GtkWidget*>(UiNativeHandle(dlg_));
        GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
        // The window is referenced because gdk_event_free releases the event's window.
        ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
        ev->key.send_event = TRUE;
        ev->key.time = GDK_CURRENT_TIME;
        ev->key.keyval = keyval;
        ev->key.state = shift ? GDK_SHIFT_MASK : 0;
        // Real key events carry the seat's keyboard as their device, so the synthetic one is given
        // the same.
        gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_main_do_event(ev);
        gdk_event_free(ev);
        // Lets the dialog react, by moving focus or sending WM_COMMAND, before the caller checks
        // the result.
        PumpMessages(dlg_);
    }

    int FocusedId() { return GetDlgCtrlID(GetFocus()); }

    DlgTemplate tmpl_{};
    HWND dlg_ = nullptr;
};

// Walk traced through kItems: OK → Other → edit → list → check box → back to OK. Backwards,
// Shift+ISO_Left_Tab (what X sends for Shift+Tab) and Shift+Tab both step back: check box, then
// list. Moving focus must send no command.
TEST_F(LayerTest, TabWalksTheTabStopsInTemplateOrder) {
    ASSERT_EQ(FocusedId(), ID_OK);  // the first tab stop after initialisation
    const int forward[] = {ID_OTHER, ID_EDIT, ID_LIST, ID_CHECK, ID_OK};
    for (int id : forward) {
        PressKey(GDK_KEY_Tab);
        EXPECT_EQ(FocusedId(), id);
    }
    PressKey(GDK_KEY_ISO_Left_Tab, true);
    EXPECT_EQ(FocusedId(), ID_CHECK);
    PressKey(GDK_KEY_Tab, true);
    EXPECT_EQ(FocusedId(), ID_LIST);
    EXPECT_TRUE(g_commands.empty());
}

// Enter on the edit, list or check box clicks the default button OK. Enter on a push button clicks
// that button, even "No tab", which has no tab stop.
TEST_F(LayerTest, EnterPressesTheFocusedPushButtonElseTheDefaultButton) {
    struct Case {
        int focus;
        int pressed;
    } cases[] = {
        {ID_EDIT, ID_OK}, {ID_LIST, ID_OK}, {ID_CHECK, ID_OK}, {ID_OTHER, ID_OTHER}, {ID_NOTAB, ID_NOTAB},
    };
    for (const Case& c : cases) {
        g_commands.clear();
        SetFocus(GetDlgItem(dlg_, c.focus));
        ASSERT_EQ(FocusedId(), c.focus);
        PressKey(GDK_KEY_Return);
        ASSERT_EQ(g_commands.size(), 1u) << "focus " << c.focus;
        EXPECT_EQ(g_commands[0].id, c.pressed) << "focus " << c.focus;
        EXPECT_EQ(g_commands[0].code, BN_CLICKED);
    }
    // Enter on the focused check box clicked OK instead, so the box must still be unchecked.
    EXPECT_EQ(IsDlgButtonChecked(dlg_, ID_CHECK), BST_UNCHECKED);
}

// Setting the state through CheckDlgButton sends no notification. BM_CLICK toggles the box from
// checked to unchecked and reports exactly one BN_CLICKED.
TEST_F(LayerTest, CheckBoxTellsTheDialogOnlyAboutClicks) {
    CheckDlgButton(dlg_, ID_CHECK, BST_CHECKED);
    EXPECT_EQ(IsDlgButtonChecked(dlg_, ID_CHECK), BST_CHECKED);
    EXPECT_TRUE(g_commands.empty());
    SendDlgItemMessage(dlg_, ID_CHECK, BM_CLICK, 0, 0);
    EXPECT_EQ(IsDlgButtonChecked(dlg_, ID_CHECK), BST_UNCHECKED);
    ASSERT_EQ(g_commands.size(), 1u);
    EXPECT_EQ(g_commands[0].id, ID_CHECK);
    EXPECT_EQ(g_commands[0].code, BN_CLICKED);
}

TEST_F(LayerTest, TextsAndListBoxMessages) {
    SetDlgItemText(dlg_, ID_EDIT, "/music/folder/");
    char buf[64];
    // The return value counts characters without the terminator: 14 for "/music/folder/". With a
    // 6-byte buffer, 5 characters and the NUL fit, giving "/musi".
    EXPECT_EQ(GetDlgItemText(dlg_, ID_EDIT, buf, sizeof buf), 14u);
    EXPECT_STREQ(buf, "/music/folder/");
    EXPECT_EQ(GetDlgItemText(dlg_, ID_EDIT, buf, 6), 5u);  // cut to the buffer
    EXPECT_STREQ(buf, "/musi");
    SetWindowText(dlg_, "New title");
    GetWindowText(dlg_, buf, sizeof buf);
    EXPECT_STREQ(buf, "New title");
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(UiNativeHandle(dlg_))), "New title");

    // LB_ADDSTRING returns the new line's index: 0, then 1.
    EXPECT_EQ(SendDlgItemMessage(dlg_, ID_LIST, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("first")), 0);
    EXPECT_EQ(SendDlgItemMessage(dlg_, ID_LIST, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("second")), 1);
    EXPECT_EQ(SendDlgItemMessage(dlg_, ID_LIST, LB_SETCURSEL, 1, 0), 1);
    EXPECT_EQ(SendDlgItemMessage(dlg_, ID_LIST, LB_GETCURSEL, 0, 0), 1);
    // Index 5 is past the two lines. The call fails with LB_ERR and also leaves no line selected,
    // as the next LB_GETCURSEL shows.
    EXPECT_EQ(SendDlgItemMessage(dlg_, ID_LIST, LB_SETCURSEL, 5, 0), LB_ERR);
    EXPECT_EQ(SendDlgItemMessage(dlg_, ID_LIST, LB_GETCURSEL, 0, 0), LB_ERR);
    // "second" is 6 characters long; index 2 does not exist, so its length query gives LB_ERR.
    EXPECT_EQ(SendDlgItemMessage(dlg_, ID_LIST, LB_GETTEXTLEN, 1, 0), 6);
    SendDlgItemMessage(dlg_, ID_LIST, LB_GETTEXT, 1, reinterpret_cast<LPARAM>(buf));
    EXPECT_STREQ(buf, "second");
    EXPECT_EQ(SendDlgItemMessage(dlg_, ID_LIST, LB_GETTEXTLEN, 2, 0), LB_ERR);
}

// The job thread's way of reaching the window: every message runs on the GUI
// thread, in order, while the sender waits for its result.
TEST_F(LayerTest, MessagesSentFromAnotherThreadRunOnTheGuiThreadInOrder) {
    // 300 lines, each sent from the worker. `line` is reused each turn, which holds only because
    // every send waits for the GUI thread to finish with it.
    const int kLines = 300;
    std::vector<LRESULT> results;
    LRESULT probe = 0;
    std::thread worker([&] {
        for (int i = 0; i < kLines; ++i) {
            char line[32];
            snprintf(line, sizeof line, "line %d", i);
            results.push_back(SendDlgItemMessage(dlg_, ID_LIST, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line)));
        }
        probe = SendMessage(dlg_, WM_PROBE, 0, 0);
        PostQuitMessage(7);
    });
    MSG msg;
    // The main thread serves messages until the worker's PostQuitMessage(7) makes GetMessage
    // return false. That post comes after the last send has returned, so every line is in the list
    // by then.
    while (GetMessage(&msg)) {
        if (!IsDialogMessage(dlg_, &msg)) DispatchMessage(&msg);
    }
    // results is written only by the worker, so it is read only after the join.
    worker.join();
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_EQ(probe, 42);
    // The probe ran on this main thread, the one serving the loop, not on the worker.
    EXPECT_EQ(g_probeThread, std::this_thread::get_id());
    ASSERT_EQ(SendDlgItemMessage(dlg_, ID_LIST, LB_GETCOUNT, 0, 0), kLines);
    char buf[32];
    for (int i = 0; i < kLines; ++i) {
        // Each add returning i, with line i at index i, shows the sends were handled in the order
        // they were made.
        EXPECT_EQ(results[static_cast<size_t>(i)], i);
        SendDlgItemMessage(dlg_, ID_LIST, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buf));
        EXPECT_EQ(std::string(buf), "line " + std::to_string(i));
    }
}

// The worker's send blocks because nothing serves messages yet. Destroying the window must release
// it with result 0 without ever running TestProc.
TEST_F(LayerTest, SendersAreReleasedWhenTheWindowGoes) {
    g_probeCount = 0;
    std::atomic<bool> returned{false};
    LRESULT result = -1;
    std::thread worker([&] {
        result = SendMessage(dlg_, WM_PROBE, 0, 0);  // the GUI thread is not serving yet
        returned = true;
    });
    usleep(100 * 1000);
    // After 100 ms of no serving, the sender must still be waiting.
    EXPECT_FALSE(returned);
    DestroyWindow(dlg_);
    worker.join();
    EXPECT_EQ(result, 0);
    PumpMessages(nullptr);
    EXPECT_EQ(g_probeCount, 0);  // never delivered to the dead window
    // From here on dlg_ names a destroyed window: sends yield 0, posts fail and item lookups find
    // nothing. TearDown's IsWindow check skips destroying it again.
    EXPECT_EQ(SendMessage(dlg_, WM_PROBE, 0, 0), 0);
    EXPECT_FALSE(PostMessage(dlg_, WM_PROBE, 0, 0));
    EXPECT_EQ(GetDlgItem(dlg_, ID_OK), nullptr);
}

// Dialog units follow the font: the same template at twice the point size
// is about twice as large, and controls keep their relative places.
TEST_F(LayerTest, DialogUnitsScaleWithTheFont) {
    // Builds a dialog at the given point size, waits until it is mapped and lays it out once more,
    // then reads its sizes and destroys it.
    auto measure = [](int points, int* width, int* height, int* editX) {
        static DlgTemplate t;
        t = MakeTemplate(points);
        HWND d = CreateDialogIndirectParam(&t, nullptr, TestProc, 0);
        EXPECT_NE(d, nullptr);
        guitest::WaitFor([&] { return gtk_widget_get_mapped(GTK_WIDGET(UiNativeHandle(d))); },
                         [&] { PumpMessages(d); });
        PumpMessages(d);
        GtkWidget* top = GTK_WIDGET(UiNativeHandle(d));
        // The toplevel's single child holds the controls. Measuring it leaves out the window
        // frame, so the sizes reflect only dialog units.
        GtkWidget* fixed = gtk_bin_get_child(GTK_BIN(top));
        GtkAllocation a;
        gtk_widget_get_allocation(fixed, &a);
        *width = a.width;
        *height = a.height;
        // Allocation x is relative to that container, the same frame as the width it is divided
        // by.
        gtk_widget_get_allocation(GTK_WIDGET(UiNativeHandle(GetDlgItem(d, ID_EDIT))), &a);
        *editX = a.x;
        DestroyWindow(d);
    };
    int w8, h8, x8, w16, h16, x16;
    measure(8, &w8, &h8, &x8);
    measure(16, &w16, &h16, &x16);
    // 200 units map to more than 200 pixels at 8 points. A 16-point dialog should be about twice
    // that size: for w8 = 300, w16 must fall between 510 and 690.
    ASSERT_GT(w8, 200);  // more than one pixel per unit for an 8-point font
    EXPECT_NEAR(static_cast<double>(w16) / w8, 2.0, 0.3);
    EXPECT_NEAR(static_cast<double>(h16) / h8, 2.0, 0.3);
    // x 100 of 200 units stays near half the width at either size.
    EXPECT_NEAR(static_cast<double>(x8) / w8, 0.5, 0.02);  // x 100 of 200 units
    EXPECT_NEAR(static_cast<double>(x16) / w16, 0.5, 0.02);
}

// The hook runs while the message box is up. It reads the box's icon, and its return value becomes
// MessageBox's result. For MB_OK with no icon flag, the expected icon is "".
TEST_F(LayerTest, MessageBoxShowsTextTitleAndIconAndReturnsTheAnswer) {
    struct Case {
        UINT type;
        int answer;
        std::string icon;  // as shown beside the text
    } cases[] = {
        {MB_OK | MB_ICONERROR, IDOK, "dialog-error"},
        {MB_OK, IDOK, ""},
        {MB_YESNO | MB_ICONWARNING, IDNO, "dialog-warning"},
        {MB_YESNO | MB_ICONQUESTION, IDYES, "dialog-question"},
        {MB_OKCANCEL | MB_ICONINFORMATION, IDCANCEL, "dialog-information"},
    };
    for (const Case& c : cases) {
        std::vector<UiPrompt> seen;
        // Starts with a value no case expects, so a box that never appeared shows up as a
        // mismatch.
        std::string icon = "not looked at";
        SetUiPromptHook([&](const UiPrompt& p) -> int {
            seen.push_back(p);
            GtkWidget* box = guitest::VisibleToplevel(GTK_TYPE_MESSAGE_DIALOG);
            if (box) icon = guitest::MessageBoxIcon(box);
            return c.answer;
        });
        EXPECT_EQ(MessageBox(dlg_, "Something to say", "A title", c.type), c.answer);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].kind, UI_MESSAGEBOX);
        EXPECT_EQ(seen[0].owner, dlg_);
        EXPECT_EQ(seen[0].text, "Something to say");
        EXPECT_EQ(seen[0].caption, "A title");
        EXPECT_EQ(seen[0].type, c.type);
        EXPECT_EQ(icon, c.icon) << c.type;
    }
}

// A read-only edit has the dialog's face, an editable one does not; the
// default button has a frame of the selection colour that the other buttons
// lack. Read from the pixels on the X server.
TEST_F(LayerTest, ReadOnlyEditShowsTheDialogFaceAndTheDefaultButtonItsFrame) {
    GtkWidget* top = GTK_WIDGET(UiNativeHandle(dlg_));
    // Focus goes to the list so that no focus ring changes the sampled pixels of the buttons and
    // edits.
    SetFocus(GetDlgItem(dlg_, ID_LIST));  // no focus ring on a button or an edit
    ASSERT_TRUE(guitest::WaitFor([&] { return gtk_widget_get_mapped(top); }, [&] { PumpMessages(dlg_); }));
    GdkPixbuf* pic = guitest::Screenshot(top, [&] { PumpMessages(dlg_); });
    ASSERT_NE(pic, nullptr);
    auto widget = [&](int id) { return GTK_WIDGET(UiNativeHandle(GetDlgItem(dlg_, id))); };
    auto middle = [&](int id) {
        GtkWidget* w = widget(id);
        return guitest::WidgetPixel(pic, w, gtk_widget_get_allocated_width(w) / 2, gtk_widget_get_allocated_height(w) / 2);
    };
    // Near the top-left corner of the toplevel, taken as the dialog's background colour.
    unsigned face = guitest::Pixel(pic, 2, 2);
    EXPECT_EQ(middle(ID_EDIT), face);
    EXPECT_NE(middle(ID_INPUT), face);
    unsigned framed = guitest::ButtonFramePixel(pic, widget(ID_OK));
    unsigned plain = guitest::ButtonFramePixel(pic, widget(ID_OTHER));
    // Bluish asks that blue exceed red by more than 60. For example, 0x3584e4 has blue 228 and red
    // 53, and 228 > 113.
    EXPECT_TRUE(guitest::Bluish(framed)) << std::hex << framed;
    EXPECT_FALSE(guitest::Bluish(plain)) << std::hex << plain;
    g_object_unref(pic);
}

// The whole text of a list line that the list shows cut, as the tooltip a
// user gets by pointing at it; a line that fits has none.
TEST_F(LayerTest, ListLineTooLongForTheListShowsWholeInItsTooltip) {
    // Grown to at least 300 characters, far wider than the 180-unit list, so row 1 is shown cut
    // while "short" in row 0 fits.
    std::string longLine = "Music database written to /srv/station/";
    while (longLine.size() < 300) longLine += "a-long-folder-name/";
    longLine += "music.lmd";
    SendDlgItemMessage(dlg_, ID_LIST, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("short"));
    SendDlgItemMessage(dlg_, ID_LIST, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(longLine.c_str()));
    GtkWidget* top = GTK_WIDGET(UiNativeHandle(dlg_));
    GtkTreeView* view = GTK_TREE_VIEW(UiNativeHandle(GetDlgItem(dlg_, ID_LIST)));
    ASSERT_TRUE(guitest::WaitFor([&] { return gtk_widget_get_mapped(top); }, [&] { PumpMessages(dlg_); }));
    // Into a corner, away from the centred windows of tests that run beside
    // this one on the same display, where the pointer would meet them.
    gtk_window_move(GTK_WINDOW(top), 0, 0);
    // Raised so the pointer lands on this dialog and not on another window over it. The wait below
    // gives the window manager up to 5 s to carry out the move.
    gdk_window_raise(gtk_widget_get_window(top));
    guitest::WaitFor([&] {
        int x = -1, y = -1;
        gdk_window_get_origin(gtk_widget_get_window(top), &x, &y);
        return x == 0 && y == 0;
    }, [&] { PumpMessages(dlg_); }, 5);
    PumpMessages(dlg_);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    // The texts of the tooltip on screen, if one is.
    auto tooltip = [] {
        std::string text;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
            GtkWidget* w = GTK_WIDGET(l->data);
            if (gtk_widget_get_visible(w) && gtk_window_get_window_type(GTK_WINDOW(w)) == GTK_WINDOW_POPUP) {
                std::function<void(GtkWidget*)> walk = [&](GtkWidget* x) {
                    if (GTK_IS_LABEL(x)) text += gtk_label_get_text(GTK_LABEL(x));
                    if (GTK_IS_CONTAINER(x)) gtk_container_foreach(GTK_CONTAINER(x), [](GtkWidget* c, gpointer f) {
                        (*static_cast<std::function<void(GtkWidget*)>*>(f))(c);
                    }, &walk);
                };
                walk(w);
            }
        }
        g_list_free(all);
        return text;
    };
    struct Case {
        int row;
        std::string shown;
    } cases[] = {{0, ""}, {1, longLine}};
    GdkScreen* screen = gdk_screen_get_default();
    // Bottom-right pixel of the screen, a place away from the dialog to park the pointer.
    int farX = gdk_window_get_width(gdk_screen_get_root_window(screen)) - 1;
    int farY = gdk_window_get_height(gdk_screen_get_root_window(screen)) - 1;
    for (const Case& c : cases) {
        // Off the dialog first, so that each row gets a fresh pause.
        gdk_device_warp(pointer, screen, farX, farY);
        PumpMessages(dlg_);
        // The cell's centre is in the tree's bin-window coordinates. It is converted to widget,
        // then toplevel, then screen coordinates by adding the window's origin before warping.
        GtkTreePath* path = gtk_tree_path_new_from_indices(c.row, -1);
        GdkRectangle cell;
        gtk_tree_view_get_cell_area(view, path, gtk_tree_view_get_column(view, 0), &cell);
        gtk_tree_path_free(path);
        int wx = 0, wy = 0, tx = 0, ty = 0, ox = 0, oy = 0;
        gtk_tree_view_convert_bin_window_to_widget_coords(view, cell.x + cell.width / 2, cell.y + cell.height / 2, &wx, &wy);
        gtk_widget_translate_coordinates(GTK_WIDGET(view), top, wx, wy, &tx, &ty);
        gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
        gdk_device_warp(pointer, screen, ox + tx, oy + ty);
        // A tooltip comes after the pointer rests for half a second.
        std::string shown;
        // For row 0 no tooltip should come, so the wait runs its full 2.5 s and shown stays "".
        guitest::WaitFor([&] { return !(shown = tooltip()).empty(); }, [&] { PumpMessages(dlg_); }, 2.5);
        EXPECT_EQ(shown, c.shown) << "row " << c.row;
    }
    // Leaves the pointer off the dialog so no tooltip lingers into later tests.
    gdk_device_warp(pointer, screen, farX, farY);
    PumpMessages(dlg_);
}

// With IDYES the existing file is kept as the choice. With IDNO the chooser returns, and the
// hook's second chooser call picks fresh.lmz.
TEST_F(LayerTest, SaveChooserStartsAtTheGivenNameAndAsksBeforeOverwriting) {
    guitest::TempDir dir;
    std::string existing = dir / "exists.lmd";
    guitest::WriteFile(existing, "old");
    struct Case {
        int overwriteAnswer;
        std::string result;
    } cases[] = {{IDNO, dir / "fresh.lmz"}, {IDYES, existing}};
    for (const Case& c : cases) {
        char name[260];
        // The start path is split by the layer: the folder becomes startFolder and "start.LMD"
        // becomes startName.
        snprintf(name, sizeof name, "%s", (dir / "start.LMD").c_str());
        OPENFILENAMEA ofn = {};
        ofn.hwndOwner = dlg_;
        // The filter is a name and a pattern, each NUL-terminated, with a final extra NUL. Only
        // the name is expected in the prompt.
        ofn.lpstrFilter = "Lumacast Music Databases (*.LMD, *.LMZ)\0*.LMD;*.LMZ\0";
        ofn.lpstrFile = name;
        ofn.nMaxFile = sizeof name;
        ofn.Flags = OFN_NOCHANGEDIR | OFN_OVERWRITEPROMPT;
        std::vector<UiPrompt> seen;
        // Calls are counted in seen. The first chooser call answers the existing file; a second
        // chooser call, made only after a refused overwrite, answers fresh.lmz.
        SetUiPromptHook([&](const UiPrompt& p) -> int {
            seen.push_back(p);
            if (p.kind == UI_MESSAGEBOX) return c.overwriteAnswer;
            *p.chosen = seen.size() == 1 ? existing : dir / "fresh.lmz";
            return IDOK;
        });
        ASSERT_TRUE(GetSaveFileNameA(&ofn));
        EXPECT_EQ(std::string(name), c.result);
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[0].kind, UI_SAVE_CHOOSER);
        EXPECT_EQ(seen[0].caption, "Save As");
        EXPECT_EQ(seen[0].startName, "start.LMD");
        EXPECT_EQ(seen[0].startFolder, dir.path());
        EXPECT_EQ(seen[0].filterName, "Lumacast Music Databases (*.LMD, *.LMZ)");
        EXPECT_TRUE(seen[0].confirmsOverwrite);
        EXPECT_EQ(seen[1].kind, UI_MESSAGEBOX);
        EXPECT_EQ(seen[1].text, "exists.lmd already exists.\nDo you want to replace it?");
        EXPECT_EQ(seen[1].type, static_cast<UINT>(MB_YESNO | MB_ICONWARNING));
        // A refused overwrite goes back to the chooser.
        EXPECT_EQ(seen.size(), c.overwriteAnswer == IDNO ? 3u : 2u);
    }
    // The chooser must only pick a name and never write the file.
    EXPECT_EQ(guitest::ReadFile(existing), "old");  // choosing never writes
}

TEST_F(LayerTest, SaveChooserRefusesANameLongerThanTheBufferAndCancelKeepsIt) {
    // 16 bytes, while the chosen path needs 32 plus the NUL. The call must fail and leave the
    // buffer as it was.
    char name[16] = "short.lmd";
    OPENFILENAMEA ofn = {};
    ofn.lpstrFile = name;
    ofn.nMaxFile = sizeof name;
    SetUiPromptHook([](const UiPrompt& p) {
        *p.chosen = "/tmp/a-name-that-is-too-long.lmd";
        return IDOK;
    });
    EXPECT_FALSE(GetSaveFileNameA(&ofn));
    EXPECT_STREQ(name, "short.lmd");
    // Cancel also returns false without touching the buffer.
    SetUiPromptHook([](const UiPrompt&) { return IDCANCEL; });
    EXPECT_FALSE(GetSaveFileNameA(&ofn));
    EXPECT_STREQ(name, "short.lmd");
}

// The chooser opens at the given folder, else at home, and its own Select
// button takes the folder shown, with nothing picked in the list.
TEST_F(LayerTest, FolderChooserOpensAtTheStartFolderAndSelectTakesIt) {
    guitest::TempDir dir;
    std::string music = dir / "music";
    ASSERT_EQ(mkdir(music.c_str(), 0755), 0);
    std::string missing = dir / "missing";
    std::string home = g_get_home_dir();
    struct Case {
        const char* start;
        std::string opened;
    } cases[] = {{music.c_str(), music}, {missing.c_str(), home}, {"", home}, {nullptr, home}};
    for (const Case& c : cases) {
        std::string startFolder = "not asked";
        SetUiPromptHook([&](const UiPrompt& p) {
            startFolder = p.startFolder;
            // Press Select as a user does, until the chooser takes it.
            struct Press {
                GtkWidget* chooser;  // cleared when it is gone
                int tries;
            };
            // Freed by the timer when the chooser goes or after 100 tries. The weak pointer nulls
            // `chooser` when the dialog is destroyed.
            auto* press = new Press{guitest::VisibleToplevel(GTK_TYPE_FILE_CHOOSER_DIALOG), 0};
            if (!press->chooser) {
                delete press;
                return static_cast<int>(IDCANCEL);
            }
            g_object_add_weak_pointer(G_OBJECT(press->chooser), reinterpret_cast<gpointer*>(&press->chooser));
            g_timeout_add(50, [](gpointer data) -> gboolean {
                auto* p = static_cast<Press*>(data);
                // After 100 tries at 50 ms, about 5 s, the chooser is cancelled so a chooser that
                // never accepts cannot hang the test.
                if (p->chooser && ++p->tries > 100) gtk_dialog_response(GTK_DIALOG(p->chooser), GTK_RESPONSE_CANCEL);
                if (!p->chooser || p->tries > 100) {
                    if (p->chooser) g_object_remove_weak_pointer(G_OBJECT(p->chooser), reinterpret_cast<gpointer*>(&p->chooser));
                    delete p;
                    return G_SOURCE_REMOVE;
                }
                // Clicks the chooser's own accept button with no row picked, so the folder being
                // shown is what gets taken.
                gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(p->chooser), GTK_RESPONSE_ACCEPT)));
                return G_SOURCE_CONTINUE;
            }, press);
            // 0 leaves the chooser on screen for the timer to answer, instead of the hook
            // supplying the answer.
            return 0;  // left to the user
        });
        std::string path = "unchanged";
        EXPECT_TRUE(BrowseForFolder(nullptr, "Pick one", &path, c.start)) << (c.start ? c.start : "null");
        EXPECT_EQ(startFolder, c.opened);
        EXPECT_EQ(path, c.opened);
        // Lets the chooser's teardown finish before the next case opens another.
        PumpMessages(nullptr);
    }
}

TEST_F(LayerTest, FolderChooserReportsThePickOrLeavesThePathOnCancel) {
    std::string path = "unchanged";
    // Cancel must leave path untouched; an OK answer must store the hook's chosen folder.
    SetUiPromptHook([](const UiPrompt& p) {
        EXPECT_EQ(p.kind, UI_FOLDER_CHOOSER);
        EXPECT_EQ(p.caption, "Pick one");
        return IDCANCEL;
    });
    EXPECT_FALSE(BrowseForFolder(nullptr, "Pick one", &path));
    EXPECT_EQ(path, "unchanged");
    SetUiPromptHook([](const UiPrompt& p) {
        *p.chosen = "/srv/music";
        return IDOK;
    });
    EXPECT_TRUE(BrowseForFolder(nullptr, "Pick one", &path));
    EXPECT_EQ(path, "/srv/music");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Set before any test opens the display, and kept alive until every test has run, since the
    // toolkits read these folders only once.
    guitest::TempDir home;
    guitest::UsePrivateHome(home);
    return RUN_ALL_TESTS();
}
