// What the accessibility helpers tell a screen reader, read back from the
// toolkit's real accessible objects (the ones the bridge carries to the
// reader's bus), and the contrast rule for the colours the programs choose.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "gui_test_util.h"
#include "platform/access.h"
#include "screen_reader.h"
#include "ui_queue.h"

namespace {

// Cases trace the rule: a single & is dropped, && becomes &, a trailing colon goes with the spaces
// before it, an inner colon stays, a lone final & is kept, and a bare colon leaves an empty name.
TEST(AccessNames, LabelTextBecomesTheName)
{
    struct {
        const char* label;
        const char* name;
    } cases[] = {
        {"Music Folder 1:", "Music Folder 1"}, {"&Scan Music", "Scan Music"},   {"Save && Close...", "Save & Close..."},
        {"Playlist File :", "Playlist File"},  {"Port: 80", "Port: 80"},        {"Log", "Log"},
        {"Ends in &", "Ends in &"},            {":", ""},                       {"", ""},
    };
    // The label is streamed after the check so a failure names its case.
    for (const auto& c : cases)
        EXPECT_EQ(AccessNameFromLabel(c.label), c.name) << c.label;
}

// The expected ratios follow (lighter + 0.05) / (darker + 0.05) over relative luminance: white 1
// and black 0 give 1.05 / 0.05 = 21, and equal colours give exactly 1.
TEST(AccessContrast, RatiosOfKnownPairs)
{
    EXPECT_NEAR(ContrastRatio(0x000000, 0xFFFFFF), 21.0, 0.01);
    // Argument order does not change the ratio.
    EXPECT_NEAR(ContrastRatio(0xFFFFFF, 0x000000), 21.0, 0.01);
    EXPECT_NEAR(ContrastRatio(0x777777, 0x777777), 1.0, 1e-9);
    // White on pure red, as the "DJ Logout" button had it: below 4.5.
    EXPECT_NEAR(ContrastRatio(0xFFFFFF, 0xFF0000), 4.0, 0.01);
    // Green's 0x80 channel weighs about 0.154, so 1.05 / 0.204 ≈ 5.14, above 4.5; red's 0.2126
    // gave 1.05 / 0.2626 ≈ 4.0.
    EXPECT_NEAR(ContrastRatio(0xFFFFFF, 0x008000), 5.14, 0.01);
}

// Every pair must come back at 4.5 or more against its background, including mid grey and yellow
// on the same yellow, which starts at a ratio of 1.
TEST(AccessContrast, ColoursAreMadeReadableKeepingTheirHue)
{
    struct {
        unsigned colour, background;
    } cases[] = {
        {0xFF0000, 0xFFFFFF}, {0x008000, 0xFFFFFF}, {0xFF8000, 0xFFFFFF},  // greeting colours on a light text
        {0xFF0000, 0x2D2D2D}, {0x008000, 0x2D2D2D}, {0xFF8000, 0x2D2D2D},  // ... and on a dark one
        {0xFF0000, 0x808080}, {0xFFFF00, 0xFFFF00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.colour << " on " << c.background);
        unsigned got = ReadableOn(c.colour, c.background);
        EXPECT_GE(ContrastRatio(got, c.background), 4.5);
        // Only lighter or darker: a colour with no green or blue gets none.
        if ((c.colour & 0x00FFFF) == 0 && ContrastRatio(0, c.background) > ContrastRatio(0xFFFFFF, c.background)) {
            // Checked only where black beats white on that background, so the colour must move
            // darker, and darkening pure red keeps green and blue at zero.
            EXPECT_EQ(got & 0x00FFFF, 0u);
        }
    }
    // Already readable: unchanged.
    EXPECT_EQ(ReadableOn(0x000000, 0xFFFFFF), 0x000000u);
    // At about 5.14 against white, green needs no adjustment.
    EXPECT_EQ(ReadableOn(0x008000, 0xFFFFFF), 0x008000u);
}

// A busy picture beside a connected label reads Disconnecting, beside a disconnected one
// Connecting; a disconnected picture ignores a Reconnecting label.
TEST(AccessStatusPicture, NamesWhatThePictureShows)
{
    struct {
        int picture;
        const char* label;
        const char* name;
    } cases[] = {
        {STATUS_DISCONNECTED, "Disconnected", "Disconnected"},
        {STATUS_BUSY, "Disconnected", "Connecting"},  // the label follows the picture
        {STATUS_BUSY, "Connecting...", "Connecting"},
        {STATUS_BUSY, "Connected", "Disconnecting"},
        {STATUS_BUSY, "Disconnecting...", "Disconnecting"},
        {STATUS_BUSY, "Reconnecting...", "Reconnecting"},
        {STATUS_CONNECTED, "Connected", "Connected"},
        {STATUS_SECURE, "Connected", "Connected (SSL encrypted)"},
        {STATUS_DISCONNECTED, "Reconnecting...", "Disconnected"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StatusPictureName(c.picture, c.label), c.name) << c.picture << " " << c.label;
}

// Each test gets a top-level window with a vertical box that Add packs widgets into.
class AccessWidgets : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipped before any widget is made, leaving window_ null for TearDown.
        if (!guitest::HasDisplay())
            GTEST_SKIP() << "no display";
        ASSERT_TRUE(guitest::OpenDisplay());
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window_), box_);
    }
    void TearDown() override
    {
        // Destroying the window takes the box and its packed widgets with it.
        if (window_)
            gtk_widget_destroy(window_);
    }
    static std::string Name(GtkWidget* w)
    {
        const char* n = atk_object_get_name(gtk_widget_get_accessible(w));
        // A null name becomes an empty string so EXPECT_EQ compares text.
        return n ? n : "";
    }
    GtkWidget* Add(GtkWidget* w)
    {
        gtk_box_pack_start(GTK_BOX(box_), w, FALSE, FALSE, 0);
        return w;
    }
    GtkWidget* window_ = nullptr;
    GtkWidget* box_ = nullptr;
};

TEST_F(AccessWidgets, FieldIsNamedByItsLabelBothWaysLinked)
{
    GtkWidget* label = Add(gtk_label_new("Music Folder 1:"));
    GtkWidget* entry = Add(gtk_entry_new());
    EXPECT_EQ(Name(entry), "");
    // The entry takes the label's text through the same rule as AccessNameFromLabel, so the colon
    // is gone.
    AccessSetLabelledBy(entry, label);
    EXPECT_EQ(Name(entry), "Music Folder 1");
    EXPECT_EQ(AccessGetName(entry), "Music Folder 1");
    // The set comes with a reference, released after each use.
    AtkRelationSet* set = atk_object_ref_relation_set(gtk_widget_get_accessible(entry));
    AtkRelation* by = atk_relation_set_get_relation_by_type(set, ATK_RELATION_LABELLED_BY);
    ASSERT_NE(by, nullptr);
    GPtrArray* targets = atk_relation_get_target(by);
    ASSERT_EQ(targets->len, 1u);
    EXPECT_EQ(g_ptr_array_index(targets, 0), gtk_widget_get_accessible(label));
    g_object_unref(set);
    set = atk_object_ref_relation_set(gtk_widget_get_accessible(label));
    // The link is made both ways: the label reports itself as label-for.
    EXPECT_TRUE(atk_relation_set_contains(set, ATK_RELATION_LABEL_FOR));
    g_object_unref(set);
}

TEST_F(AccessWidgets, ListInItsScrollerIsNamedInsideAndOut)
{
    GtkWidget* view = gtk_tree_view_new();
    GtkWidget* scroller = Add(gtk_scrolled_window_new(nullptr, nullptr));
    gtk_container_add(GTK_CONTAINER(scroller), view);
    // The name and description given to the scroller land on the tree view inside it.
    EXPECT_EQ(AccessWidgetOf(scroller), static_cast<void*>(view));
    AccessSetName(scroller, "Requests");
    EXPECT_EQ(Name(view), "Requests");
    EXPECT_EQ(Name(scroller), "Requests");
    AccessSetDescription(scroller, "Song requests");
    EXPECT_STREQ(atk_object_get_description(gtk_widget_get_accessible(view)), "Song requests");
}

TEST_F(AccessWidgets, NameReplacesTheLabels)
{
    GtkWidget* button = Add(gtk_button_new_with_label("..."));
    EXPECT_EQ(Name(button), "...");
    AccessSetName(button, "Browse for Music Folder 1");
    EXPECT_EQ(Name(button), "Browse for Music Folder 1");
    AccessSetName(button, "");  // no name is no change
    EXPECT_EQ(Name(button), "Browse for Music Folder 1");
}

TEST_F(AccessWidgets, PictureGetsTheImageRole)
{
    GtkWidget* image = Add(gtk_image_new());
    AccessSetImageRole(image);
    EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(image)), ATK_ROLE_IMAGE);
}

TEST_F(AccessWidgets, AnnouncementReachesTheAccessibleObject)
{
    GtkWidget* label = Add(gtk_label_new("Response from Server"));
    std::string heard;
    // The unary + turns the capture-free lambda into a function pointer for G_CALLBACK.
    g_signal_connect(gtk_widget_get_accessible(label), "announcement",
                     G_CALLBACK(+[](AtkObject*, const char* text, gpointer data) {
                         *static_cast<std::string*>(data) += text;
                     }),
                     &heard);
    AccessAnnounce(label, "Logged in successfully!");
    // Nothing is pumped in between, so the signal must fire before AccessAnnounce returns.
    EXPECT_EQ(heard, "Logged in successfully!");
    AccessAnnounce(label, "");  // nothing to say: not said
    EXPECT_EQ(heard, "Logged in successfully!");
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The temporary home is a local of main, so it outlasts every test.
    guitest::TempDir home;
    guitest::UsePrivateHome(home);
    return RUN_ALL_TESTS();
}
