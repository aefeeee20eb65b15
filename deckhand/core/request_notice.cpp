/*
 * Keeps the process-wide notification switch in an atomic and implements the gate. OnRequest
 * records the newest request and adds to the unseen count, TakeDue turns a waiting notice into
 * text no sooner than kMinGap after the last, and OnWindowActive clears both.
 */
#include "request_notice.h"

#include <atomic>

namespace {

std::atomic<bool> g_notifyOnRequests{true};

}  // namespace

bool NotifyOnRequests()
{
    return g_notifyOnRequests.load();
}

void SetNotifyOnRequests(bool on)
{
    g_notifyOnRequests.store(on);
}

void RequestNoticeGate::OnRequest(const std::vector<std::string>& lines, bool windowActive, bool enabled,
                                  Clock::time_point /*now*/)
{
    if (windowActive || !enabled || lines.empty()) {
        if (!enabled)
            pending_ = false;
        return;
    }
    // Two lines make one request, and an odd last line counts as one: 5 lines give 3 requests,
    // with the newest song at index 4 and no requester line.
    size_t requests = (lines.size() + 1) / 2;
    size_t newest = 2 * (requests - 1);
    song_ = lines[newest];
    requester_ = newest + 1 < lines.size() ? lines[newest + 1] : std::string();
    unseen_ += static_cast<int>(requests);
    pending_ = true;
}

void RequestNoticeGate::OnWindowActive()
{
    unseen_ = 0;
    pending_ = false;
}

bool RequestNoticeGate::NextDue(Clock::time_point* when) const
{
    if (!pending_)
        return false;
    *when = shownOnce_ ? lastShown_ + kMinGap : Clock::time_point::min();
    return true;
}

bool RequestNoticeGate::TakeDue(Clock::time_point now, RequestNotice* notice)
{
    Clock::time_point due;
    if (!NextDue(&due) || now < due)
        return false;
    // unseen_ is not cleared here, so a later notice still counts every request since the DJ last
    // looked.
    notice->title = "Song request";
    notice->count = unseen_;
    notice->body.clear();
    if (unseen_ > 1)
        notice->body = std::to_string(unseen_) + " new requests\n";
    notice->body += song_;
    if (!requester_.empty())
        notice->body += "\n" + requester_;
    pending_ = false;
    shownOnce_ = true;
    lastShown_ = now;
    return true;
}
