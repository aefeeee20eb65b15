// Helpers of the window tests: a private HOME and data folder per test
// process, temporary folders, and small file readers.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support_test_util.h"

namespace guitest {

// A fresh folder, removed with its content at the end; dir / "name" is a
// path inside it.
class TempDir : public TempFolder {
public:
    TempDir() = default;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& rel) const { return File(rel); }
};

// Points HOME and the XDG folders of this process into dir. The toolkits
// read these once, so a test process calls it first thing in main and keeps
// dir until it ends; the real user's files are never touched.
inline void UsePrivateHome(const TempDir& dir) {
    const char* names[][2] = {{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"},
                              {"XDG_DATA_HOME", "share"}};
    for (auto& n : names) {
        std::string path = dir / n[1];
        mkdir(path.c_str(), 0700);
        setenv(n[0], path.c_str(), 1);
    }
}

// Gives the scanners a fresh per-user data folder inside dir (the engine
// looks the folder up each time it starts). Returns the folder the programs
// use, <dir>/data/Lumacast/, with its final '/'.
inline std::string UsePrivateDataFolder(const TempDir& dir) {
    std::string data = dir / "data";
    mkdir(data.c_str(), 0700);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    return data + "/Lumacast/";
}

inline bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool HasDisplay() {
    const char* d = getenv("DISPLAY");
    return d && *d;
}

// Starts GTK on the display, retrying briefly: a busy X server now and then
// refuses a connection while other test processes connect. False when the
// display stays unreachable (a failure, not a reason to skip). Choosers then
// keep no recent-files list, which would otherwise be written into whichever
// data folder a test had set.
inline bool OpenDisplay() {
    for (int i = 0; i < 10; ++i) {
        if (gtk_init_check(nullptr, nullptr)) {
            g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);
            return true;
        }
        usleep(200 * 1000);
    }
    return false;
}

// Polls cond through step (which should serve the GUI) until it holds or
// seconds pass. Returns the final value of cond.
inline bool WaitFor(const std::function<bool()>& cond, const std::function<void()>& step, double seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        step();
        usleep(2000);
    }
    return true;
}

// The first visible toplevel window of a type (a chooser or message box on
// screen), or null.
inline GtkWidget* VisibleToplevel(GType type) {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l && !found; l = l->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
}

// Every text in the rows of the tree views inside w, as they list them now
// (a file chooser shows its file names this way).
inline void CollectListedTexts(GtkWidget* w, std::vector<std::string>* out) {
    if (GTK_IS_TREE_VIEW(w)) {
        GtkTreeModel* m = gtk_tree_view_get_model(GTK_TREE_VIEW(w));
        GtkTreeIter it;
        for (bool ok = m && gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
            for (int c = 0; c < gtk_tree_model_get_n_columns(m); ++c) {
                if (gtk_tree_model_get_column_type(m, c) != G_TYPE_STRING) continue;
                gchar* s = nullptr;
                gtk_tree_model_get(m, &it, c, &s, -1);
                if (s) out->push_back(s);
                g_free(s);
            }
        }
    }
    if (GTK_IS_CONTAINER(w)) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* l = kids; l; l = l->next) CollectListedTexts(GTK_WIDGET(l->data), out);
        g_list_free(kids);
    }
}

inline bool Contains(const std::vector<std::string>& v, const std::string& s) {
    for (const std::string& x : v)
        if (x == s) return true;
    return false;
}

// Reads the file list of the file chooser on screen into *listed once it
// shows `loadedWhen` (the list loads in the background), then cancels the
// chooser as a user would; gives up after 10 s. Call while the chooser is up
// (from a prompt hook); *listed must outlive the chooser.
inline void ReadChooserListThenCancel(std::vector<std::string>* listed, const std::string& loadedWhen) {
    struct Watch {
        std::vector<std::string>* listed;
        std::string loadedWhen;
        int ticks, settled;
    };
    g_timeout_add(50, [](gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        GtkWidget* d = VisibleToplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
        if (!d) {
            delete w;
            return G_SOURCE_REMOVE;
        }
        w->listed->clear();
        CollectListedTexts(d, w->listed);
        // Rows arrive in batches: take the list after it showed the name
        // for a few looks in a row.
        bool done = Contains(*w->listed, w->loadedWhen) ? ++w->settled >= 3 : ++w->ticks > 200;
        if (done) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
        return G_SOURCE_CONTINUE;
    }, new Watch{listed, loadedWhen, 0, 0});
}

// A picture of a shown window, drawn by the window's own paint code (the
// same drawing that goes to the screen, but not hidden by the windows of
// tests that run beside this one on the same display). The caller unrefs it.
inline GdkPixbuf* Screenshot(GtkWidget* toplevel, const std::function<void()>& step) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < end) {
        step();
        usleep(5000);
    }
    int w = gtk_widget_get_allocated_width(toplevel), h = gtk_widget_get_allocated_height(toplevel);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(toplevel, cr);
    cairo_destroy(cr);
    GdkPixbuf* pic = gdk_pixbuf_get_from_surface(surface, 0, 0, w, h);
    cairo_surface_destroy(surface);
    return pic;
}

// The colour at a point of a picture, as 0xRRGGBB.
inline unsigned Pixel(GdkPixbuf* pic, int x, int y) {
    const guchar* p = gdk_pixbuf_get_pixels(pic) + y * gdk_pixbuf_get_rowstride(pic) + x * gdk_pixbuf_get_n_channels(pic);
    return (static_cast<unsigned>(p[0]) << 16) | (static_cast<unsigned>(p[1]) << 8) | p[2];
}

// The colour at a point of a widget (x, y within it) in a picture of its
// toplevel.
inline unsigned WidgetPixel(GdkPixbuf* pic, GtkWidget* w, int x, int y) {
    int tx = 0, ty = 0;
    gtk_widget_translate_coordinates(w, gtk_widget_get_toplevel(w), x, y, &tx, &ty);
    return Pixel(pic, tx, ty);
}

// The colour in the middle of the top edge's inner line of a button, where
// the default button's frame is drawn.
inline unsigned ButtonFramePixel(GdkPixbuf* pic, GtkWidget* button) {
    return WidgetPixel(pic, button, gtk_widget_get_allocated_width(button) / 2, 1);
}

inline bool Bluish(unsigned rgb) { return (rgb & 0xff) > ((rgb >> 16) & 0xff) + 60; }

// The icon a message box shows beside its text ("" for none).
inline std::string MessageBoxIcon(GtkWidget* box) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* image = gtk_message_dialog_get_image(GTK_MESSAGE_DIALOG(box));
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!image || !GTK_IS_IMAGE(image) || !gtk_widget_get_visible(image)) return "";
    const gchar* name = nullptr;
    gtk_image_get_icon_name(GTK_IMAGE(image), &name, nullptr);
    return name ? name : "";
}

}  // namespace guitest
