/*
 * Keeps one RequestAlert bound to a top-level window. Every request goes to a RequestNoticeGate;
 * in the background the window also gets the urgency hint and any notice the gate yields is shown
 * through a DesktopNotifier made on first use. A one-shot timer picks up later notices, and
 * activation tells the gate, stops the timer and clears the hint.
 */
#include "request_alert.h"

#include <memory>

#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>

#include "debuglog.h"
#include "platform/notify.h"
#include "platform/urgency.h"
#include "request_notice.h"
#include "screen_reader.h"

namespace {

class RequestAlert : public wxEvtHandler {
public:
    // The timer's owner is this handler, so its ticks reach the lambda bound here.
    explicit RequestAlert(wxTopLevelWindow* window) : window_(window), timer_(this)
    {
        Bind(wxEVT_TIMER, [this](wxTimerEvent&) { ShowDue(); });
        window->Bind(wxEVT_ACTIVATE, &RequestAlert::OnActivate, this);
    }
    ~RequestAlert() override
    {
        timer_.Stop();
        // window_ is a weak reference: once the window is destroyed it reads null and there is
        // nothing to unbind.
        if (window_)
            window_->Unbind(wxEVT_ACTIVATE, &RequestAlert::OnActivate, this);
    }

    void OnRequest(const std::vector<std::string>& lines)
    {
        if (!window_)
            return;
        bool active = WindowActive();
        // The gate hears of every request, in front or not, before the branch below.
        gate_.OnRequest(lines, active, NotifyOnRequests(), RequestNoticeGate::Clock::now());
        if (active) {
            // No notification for the window in front: readers speak it
            // from there.
            AnnounceRequest(window_, lines);
            return;
        }
        // The task bar marks the window until the DJ activates it.
        SetWindowUrgency(window_->GetHandle(), true);
        ShowDue();
    }

    wxTopLevelWindow* Window() const { return window_; }

private:
    bool WindowActive() const { return window_ && window_->IsActive() && !window_->IsIconized(); }

    void OnActivate(wxActivateEvent& event)
    {
        if (event.GetActive()) {
            gate_.OnWindowActive();
            timer_.Stop();
            if (window_)
                SetWindowUrgency(window_->GetHandle(), false);
        }
        // Skip lets the window's own activation handling run as well.
        event.Skip();
    }

    void ShowDue()
    {
        auto now = RequestNoticeGate::Clock::now();
        RequestNotice notice;
        if (gate_.TakeDue(now, &notice)) {
            if (!notifier_)
                notifier_ = std::make_unique<DesktopNotifier>(
                    "deckhand", "deckhand", [this] { Raise(); },
                    [](const std::string& line) { DebugLog("%s\n", line.c_str()); });
            notifier_->Show(notice.title, notice.body);
        }
        RequestNoticeGate::Clock::time_point due;
        // Only one timer runs; a later due time waits for its tick, which calls ShowDue again and
        // reschedules.
        if (gate_.NextDue(&due) && !timer_.IsRunning()) {
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
            // One millisecond is added so the tick lands after the due time: 250 ms left starts a
            // 251 ms timer, an overdue time 1 ms.
            timer_.StartOnce(static_cast<int>(wait < 1 ? 1 : wait + 1));
        }
    }

    void Raise()
    {
        if (!window_)
            return;
        // Show() only for a hidden window: showing a dialog initialises it
        // again.
        if (!window_->IsShown())
            window_->Show();
        if (window_->IsIconized())
            window_->Iconize(false);
        window_->Raise();
    }

    wxWeakRef<wxTopLevelWindow> window_;
    wxTimer timer_;
    RequestNoticeGate gate_;
    std::unique_ptr<DesktopNotifier> notifier_;
};

// At most one alert exists; attaching another window destroys the old one, whose destructor
// unbinds it.
std::unique_ptr<RequestAlert> g_alert;

}  // namespace

void AttachRequestAlert(wxTopLevelWindow* window)
{
    if (g_alert && g_alert->Window() == window)
        return;  // shown again: the count and the notifier stay
    g_alert = std::make_unique<RequestAlert>(window);
}

void AlertOnRequest(const std::vector<std::string>& lines)
{
    if (g_alert)
        g_alert->OnRequest(lines);
}

void DetachRequestAlert()
{
    g_alert.reset();
}
