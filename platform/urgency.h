// Platform layer: the urgency hint of a top-level window, which asks the
// window manager and the task bar to mark the window until the user looks
// (ICCCM's UrgencyHint). GUI thread only.
#pragma once

// native: the toolkit's top-level window (a GtkWindow*, what the window
// object's GetHandle() returns); null is ignored.
void SetWindowUrgency(void* native, bool urgent);
