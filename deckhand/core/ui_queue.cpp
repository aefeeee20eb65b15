/*
 * Hands display changes from any thread to one consumer thread in push order. Pushes from other
 * threads land in a mutex-guarded deque, and one wake per batch schedules Drain on the consumer
 * thread. Drain applies a bounded batch outside the lock and wakes again while work is left.
 * pending_lines_ and sound_pending_ mirror what the deque holds, so the bounds are checked without
 * scanning it. SetConsumer must come first; until then every push is dropped.
 */
#include "ui_queue.h"

#include <utility>

namespace {

bool IsReplaceable(UiChange::Kind k)
{
    return k == UiChange::kResponse || k == UiChange::kTitle || k == UiChange::kListeners;
}

bool IsDroppable(UiChange::Kind k)
{
    return IsReplaceable(k) || k == UiChange::kRequestLines || k == UiChange::kRequestSound;
}

}  // namespace

void UiQueue::SetConsumer(ApplyFn apply, WakeFn wake)
{
    std::lock_guard<std::mutex> hold(mutex_);
    apply_ = std::move(apply);
    wake_ = std::move(wake);
    consumer_ = std::this_thread::get_id();
    has_consumer_ = true;
    // A new consumer reopens the queue and forgets any wake still owed to the old one.
    closed_ = false;
    wake_pending_ = false;
}

bool UiQueue::OnConsumerThread() const
{
    return has_consumer_ && std::this_thread::get_id() == consumer_;
}

void UiQueue::EnqueueLocked(UiChange change)
{
    // Drain subtracts the same counts when it takes a change out, and Close zeroes them.
    if (change.kind == UiChange::kRequestLines)
        pending_lines_ += change.lines.size();
    if (change.kind == UiChange::kRequestSound)
        sound_pending_ = true;
    queue_.push_back(std::move(change));
}

bool UiQueue::Push(UiChange change)
{
    WakeFn wake;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (closed_ || !has_consumer_) {
            ++dropped_;
            return false;
        }
        // Bounds and merging apply only to other threads; a push from the consumer thread is never
        // dropped for size.
        if (!OnConsumerThread()) {
            if (IsDroppable(change.kind)) {
                // A request-lines change is also refused when it would pass the line bound: with
                // 1990 lines waiting, one of 20 lines (2010) is dropped.
                bool over = queue_.size() >= kMaxPendingChanges;
                if (change.kind == UiChange::kRequestLines)
                    over = over || pending_lines_ + change.lines.size() > kMaxPendingLines;
                if (change.kind == UiChange::kRequestSound && sound_pending_) {
                    // One queued sound is as good as many: a new one cuts
                    // the old one off anyway.
                    return true;
                }
                // Merging happens only with the newest queued change, and before the bound check,
                // so a replacing text gets through even when the queue is full.
                if (IsReplaceable(change.kind) && !queue_.empty() && queue_.back().kind == change.kind) {
                    queue_.back().text = std::move(change.text);
                    return true;
                }
                if (over) {
                    ++dropped_;
                    return false;
                }
            }
            EnqueueLocked(std::move(change));
            // Only the first push after a drain calls the waker; later pushes ride on the wake
            // already scheduled.
            if (!wake_pending_) {
                wake_pending_ = true;
                wake = wake_;
            }
        }
    }
    if (wake) {
        wake();
        return true;
    }
    // The waker was already called, or no waker was installed; in either case the change waits in
    // the queue.
    if (!OnConsumerThread())
        return true;
    // On the GUI thread: what the network thread queued earlier goes first.
    Drain();
    ApplyFn apply;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (closed_) {
            ++dropped_;
            return false;
        }
        if (!queue_.empty()) {
            // A modal box is up inside an outer Drain: keep the order by
            // queueing behind what it has not applied yet.
            EnqueueLocked(std::move(change));
            return true;
        }
        apply = apply_;
    }
    apply(change);
    return true;
}

void UiQueue::Drain()
{
    if (draining_)
        return;
    draining_ = true;
    // The lock is released before each apply, so an applied change may push, or open a modal box
    // that runs a nested Drain.
    for (size_t done = 0; done < kDrainBatch; ++done) {
        UiChange change;
        ApplyFn apply;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (closed_ || queue_.empty())
                break;
            change = std::move(queue_.front());
            queue_.pop_front();
            if (change.kind == UiChange::kRequestLines)
                pending_lines_ -= change.lines.size();
            if (change.kind == UiChange::kRequestSound)
                sound_pending_ = false;
            apply = apply_;
        }
        apply(change);
    }
    draining_ = false;
    WakeFn wake;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Leaving wake_pending_ set while more is queued keeps other threads from scheduling a
        // second wake.
        if (!closed_ && !queue_.empty())
            wake = wake_;
        else
            wake_pending_ = false;
    }
    if (wake)
        wake();
}

void UiQueue::Close()
{
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
    // Changes discarded here count as dropped, like the pushes refused later.
    dropped_ += queue_.size();
    queue_.clear();
    pending_lines_ = 0;
    sound_pending_ = false;
}

bool UiQueue::IsClosed() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return closed_;
}

size_t UiQueue::Pending() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return queue_.size();
}

uint64_t UiQueue::Dropped() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return dropped_;
}

UiQueue& MainUiQueue()
{
    // Built on first use; C++11 makes that first construction thread-safe, whichever thread gets
    // there first.
    static UiQueue queue;
    return queue;
}

bool PushUiChange(UiChange::Kind kind, int value, const std::string& text)
{
    UiChange c;
    c.kind = kind;
    c.value = value;
    c.text = text;
    return MainUiQueue().Push(std::move(c));
}
