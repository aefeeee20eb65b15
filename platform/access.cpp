#include "access.h"

#include <gtk/gtk.h>

#include <cmath>
#include <cstring>

namespace {

AtkObject* AccessibleOf(void* widget)
{
    if (!widget || !GTK_IS_WIDGET(widget))
        return nullptr;
    return gtk_widget_get_accessible(GTK_WIDGET(AccessWidgetOf(widget)));
}

double Channel(unsigned v)
{
    double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(unsigned rgb)
{
    return 0.2126 * Channel((rgb >> 16) & 0xFF) + 0.7152 * Channel((rgb >> 8) & 0xFF) + 0.0722 * Channel(rgb & 0xFF);
}

}  // namespace

std::string AccessNameFromLabel(const std::string& label)
{
    std::string out;
    for (size_t i = 0; i < label.size(); ++i) {
        char c = label[i];
        if (c == '&' && i + 1 < label.size()) {
            // A doubled mark is the character itself; a single one only
            // marks the next character.
            if (label[i + 1] == c)
                ++i;
            else
                continue;
        }
        out.push_back(label[i]);
    }
    size_t end = out.size();
    if (end > 0 && out[end - 1] == ':') {
        --end;
        while (end > 0 && out[end - 1] == ' ')
            --end;
        out.resize(end);
    }
    return out;
}

void* AccessWidgetOf(void* widget)
{
    if (!widget || !GTK_IS_WIDGET(widget))
        return widget;
    // A list or a multi-line text sits in a scroller; the reader works on
    // the view inside.
    if (GTK_IS_SCROLLED_WINDOW(widget)) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
        if (child && GTK_IS_VIEWPORT(child))
            child = gtk_bin_get_child(GTK_BIN(child));
        if (child)
            return child;
    }
    return widget;
}

void AccessSetName(void* widget, const std::string& name)
{
    if (name.empty())
        return;
    if (AtkObject* acc = AccessibleOf(widget))
        atk_object_set_name(acc, name.c_str());
    // The scroller around a list takes the focus on its way in: it says the
    // same.
    if (widget && AccessWidgetOf(widget) != widget && GTK_IS_WIDGET(widget))
        atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(widget)), name.c_str());
}

void AccessSetImageRole(void* widget)
{
    if (AtkObject* acc = AccessibleOf(widget))
        atk_object_set_role(acc, ATK_ROLE_IMAGE);
}

void AccessSetDescription(void* widget, const std::string& text)
{
    if (AtkObject* acc = AccessibleOf(widget))
        atk_object_set_description(acc, text.c_str());
}

void AccessSetLabelledBy(void* widget, void* label)
{
    AtkObject* acc = AccessibleOf(widget);
    AtkObject* labelAcc = AccessibleOf(label);
    if (!acc || !labelAcc || !GTK_IS_LABEL(label))
        return;
    AccessSetName(widget, AccessNameFromLabel(gtk_label_get_text(GTK_LABEL(label))));
    atk_object_add_relationship(acc, ATK_RELATION_LABELLED_BY, labelAcc);
    atk_object_add_relationship(labelAcc, ATK_RELATION_LABEL_FOR, acc);
}

std::string AccessGetName(void* widget)
{
    AtkObject* acc = AccessibleOf(widget);
    const char* name = acc ? atk_object_get_name(acc) : nullptr;
    return name ? name : "";
}

void AccessAnnounce(void* widget, const std::string& text)
{
    AtkObject* acc = AccessibleOf(widget);
    if (!acc || text.empty())
        return;
    // The bridge to the reader's bus turns this signal into an announcement
    // event; without a bridge (no reader) nobody listens and nothing happens.
    if (g_signal_lookup("announcement", ATK_TYPE_OBJECT) != 0)
        g_signal_emit_by_name(acc, "announcement", text.c_str());
}

namespace {

// A message box's window title says what it is about ("Certificate
// changed"); the toolkit names it only by its kind ("Warning").
gboolean NameMessageBoxByTitle(GSignalInvocationHint*, guint, const GValue* params, gpointer)
{
    GObject* object = G_OBJECT(g_value_get_object(&params[0]));
    if (!GTK_IS_MESSAGE_DIALOG(object))
        return TRUE;
    const char* title = gtk_window_get_title(GTK_WINDOW(object));
    if (!title || !*title)
        return TRUE;
    AtkObject* acc = gtk_widget_get_accessible(GTK_WIDGET(object));
    const char* kind = atk_object_get_name(acc);
    std::string description = kind && *kind && strcmp(kind, title) != 0 ? kind : "";
    atk_object_set_name(acc, title);
    if (!description.empty())
        atk_object_set_description(acc, description.c_str());
    return TRUE;
}

}  // namespace

void AccessNameMessageBoxesByTitle()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    g_type_class_ref(GTK_TYPE_WIDGET);  // its signals exist once the class does
    g_signal_add_emission_hook(g_signal_lookup("show", GTK_TYPE_WIDGET), 0, NameMessageBoxByTitle, nullptr, nullptr);
}

double ContrastRatio(unsigned rgb1, unsigned rgb2)
{
    double a = Luminance(rgb1), b = Luminance(rgb2);
    if (a < b)
        std::swap(a, b);
    return (a + 0.05) / (b + 0.05);
}

unsigned ReadableOn(unsigned colour, unsigned background, double minRatio)
{
    // Toward black on a light background, toward white on a dark one:
    // whichever end has the more contrast to give.
    bool darken = ContrastRatio(0x000000, background) >= ContrastRatio(0xFFFFFF, background);
    unsigned c = colour;
    for (int step = 1; step <= 50 && ContrastRatio(c, background) < minRatio; ++step) {
        double t = step / 50.0;
        unsigned parts[3] = {(colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF};
        for (unsigned& p : parts)
            p = darken ? (unsigned)std::lround(p * (1 - t)) : (unsigned)std::lround(p + (255 - p) * t);
        c = (parts[0] << 16) | (parts[1] << 8) | parts[2];
    }
    return c;
}
