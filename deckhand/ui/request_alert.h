// Tells the DJ about song requests that arrive while Deckhand's main window
// is in the background: a desktop notification (merged and rate-limited, see
// request_notice.h; shown through platform/notify.h) and the window's
// urgency hint, which the window manager keeps until the window is active.
// Clicking the notification brings the window back.
//
// The main dialog attaches its window once, reports each request and
// detaches before it goes. GUI thread only.
#pragma once

#include <string>
#include <vector>

class wxTopLevelWindow;

// Starts watching window (its activation clears the count and the hint);
// nothing when it watches that window already.
void AttachRequestAlert(wxTopLevelWindow* window);

// A request arrived: lines are what it added to the request list.
void AlertOnRequest(const std::vector<std::string>& lines);

// Drops the notifier and the pending notice; the window is no longer used.
void DetachRequestAlert();
