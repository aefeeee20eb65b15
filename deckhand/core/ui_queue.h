// The one way display changes travel from Deckhand's network thread to its
// GUI thread.
//
// The network thread never touches a window: it describes each change as a
// UiChange and pushes it here. The GUI thread applies the changes in the
// order they were pushed. After Close() every change is dropped, so nothing
// reaches a dialog that is going away.
//
// Use:
//   1. The GUI thread calls SetConsumer once with the function that applies
//      one change and a waker that arranges (without waiting) for Drain to
//      run on the GUI thread soon, e.g. through the toolkit's CallAfter.
//   2. Any thread calls Push. A push from the consumer's own thread first
//      applies whatever is still queued and then the new change at once, so
//      the order holds across both threads.
//   3. The GUI thread's Drain applies a bounded batch and wakes itself again
//      when more is left, so a flood never starves the user's input.
//
// Bounds: a hostile bot may flood requests or texts. The queue keeps at most
// kMaxPendingLines request lines and kMaxPendingChanges changes in all;
// beyond that request lines, sounds and texts are dropped (counted in
// Dropped()). Changes of the connection state (picture, button, boxes) are
// never dropped, and there are only a few per connect. A text change that
// follows a queued change of the same kind replaces it (the screen would
// show only the last one anyway), and at most one request sound waits at a
// time.
//
// Threads: every member may be called from any thread; Push never waits for
// the GUI thread (it holds an internal mutex only while it edits the queue,
// and calls the waker outside it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Status pictures, in the order of the built-in picture set.
enum StatusPicture : int {
    STATUS_DISCONNECTED = 0,
    STATUS_BUSY = 1,
    STATUS_CONNECTED = 2,
    STATUS_SECURE = 3,
};

struct UiChange {
    enum Kind {
        kStatusPicture,  // value: StatusPicture
        kLoginLabel,     // text: label of IDC_LOGIN
        kLoginEnabled,   // value: 1 enabled, 0 disabled
        kResponse,       // text: the response line (UTF-8)
        kRequestLines,   // lines: appended to the request list (UTF-8)
        kRequestSound,   // play the request sound
        kTitle,          // text: the stream title (UTF-8)
        kListeners,      // text: the listener line
        kAskConnMgr,     // ask whether to open the connection manager
        kErrorBox,       // text: an error message box, caption "Error"
        kTrustCertificate,  // a changed certificate to ask about (link_guard.h)
        kRun,            // run: what the window asked to be told once the
                         // network thread had done a request (netthread.h)
    };
    Kind kind;
    int value = 0;
    std::string text;
    std::vector<std::string> lines;
    // kRequestLines: for each line, the request record's serial of the
    // request it belongs to (request_record.h); empty when not recorded.
    std::vector<uint64_t> requestIds;
    std::function<void()> run;
};

class UiQueue {
public:
    static constexpr size_t kMaxPendingLines = 2000;
    static constexpr size_t kMaxPendingChanges = 1000;
    static constexpr size_t kDrainBatch = 64;

    using ApplyFn = std::function<void(const UiChange&)>;
    using WakeFn = std::function<void()>;

    // Installs the consumer; the calling thread becomes the consumer's
    // thread. Reopens a closed queue.
    void SetConsumer(ApplyFn apply, WakeFn wake);

    // Queues change (see the class comment). Returns false when it was
    // dropped (closed, no consumer, or over a bound).
    bool Push(UiChange change);

    // Consumer's thread: applies up to kDrainBatch queued changes in order.
    // When more are left, the waker is called again. Re-entered from inside
    // an applied change (a modal box), it returns at once; the outer call
    // goes on afterwards.
    void Drain();

    // Drops everything queued and everything pushed from now on.
    void Close();
    bool IsClosed() const;

    size_t Pending() const;
    uint64_t Dropped() const;

private:
    bool OnConsumerThread() const;
    void EnqueueLocked(UiChange change);

    mutable std::mutex mutex_;
    std::deque<UiChange> queue_;
    ApplyFn apply_;
    WakeFn wake_;
    std::thread::id consumer_;
    bool has_consumer_ = false;
    bool closed_ = false;
    bool wake_pending_ = false;
    bool draining_ = false;  // consumer thread only
    size_t pending_lines_ = 0;
    bool sound_pending_ = false;
    uint64_t dropped_ = 0;
};

// The process-wide queue of Deckhand's main dialog.
UiQueue& MainUiQueue();

// Pushes a change that carries at most a value and a text to MainUiQueue();
// returns what UiQueue::Push returns.
bool PushUiChange(UiChange::Kind kind, int value = 0, const std::string& text = std::string());
