// When Deckhand tells the DJ about song requests on the desktop: the
// decisions only (merging, rate, what the notification says). Showing it is
// the window's business (ui/request_alert.h).
//
// Rules: a request counts only while the main window is not the active one
// and the option is on. The first one is shown at once; more requests within
// kMinGap of the last notification wait and are shown together once the gap
// has passed, replacing the previous notification and saying how many came
// since the DJ last looked ("3 new requests", the newest request shown).
// Whatever arrives, at most one notification per kMinGap. When the window
// becomes active the count starts again and nothing waits any more.
//
// Threads: a RequestNoticeGate is used from one thread (the GUI thread);
// the option itself may be read and set from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// "Show a notification for requests" (on by default; kept in
// deckhand_options.txt, see extra_options.h).
bool NotifyOnRequests();
void SetNotifyOnRequests(bool on);

// What one notification says.
struct RequestNotice {
    std::string title;  // "Song request"
    std::string body;   // song line, requester line; "N new requests" first when N > 1
    int count = 0;      // requests since the DJ last looked
};

class RequestNoticeGate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kMinGap{5000};

    // A request arrived: lines are what it adds to the request list (song
    // line, requester line; a packet with more lines holds more requests,
    // two lines each, the newest last).
    void OnRequest(const std::vector<std::string>& lines, bool windowActive, bool enabled, Clock::time_point now);

    // The DJ looked: the count starts again, nothing waits.
    void OnWindowActive();

    // When a notification is due at now: fills *notice, counts it as shown
    // at now and returns true. Else false and *notice untouched.
    bool TakeDue(Clock::time_point now, RequestNotice* notice);

    // Whether a notification waits, and then in *when the time it is due.
    bool NextDue(Clock::time_point* when) const;

private:
    int unseen_ = 0;
    bool pending_ = false;
    bool shownOnce_ = false;
    Clock::time_point lastShown_{};
    std::string song_, requester_;
};
