/*
 * Sets or clears a GTK window's urgency hint from an untyped handle.
 */
#include "urgency.h"

#include <gtk/gtk.h>

void SetWindowUrgency(void* native, bool urgent)
{
    // A handle that is not a GTK window is ignored, never cast.
    if (native && GTK_IS_WINDOW(native))
        gtk_window_set_urgency_hint(GTK_WINDOW(native), urgent ? TRUE : FALSE);
}
