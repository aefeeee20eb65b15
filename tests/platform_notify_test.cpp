// The desktop notification never holds up the thread that shows it: not
// while the session bus is stopped (SIGSTOP), not with a bus address whose
// socket accepts connections and never answers. The notifier lives on a
// thread of the test's own with a GLib main loop of its own, as it lives on
// the window thread in the programs; the test's thread only watches it, so
// a Show that blocks is seen as such and then released.
#include "notify.h"

#include "session_util.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

using sessiontest::Notification;

namespace {

// A DesktopNotifier on its own thread, driven by posted tasks.
class NotifierThread {
public:
    NotifierThread() : thread_([this] { Run(); }) {}
    ~NotifierThread()
    {
        Post([this] { stop_ = true; });
        thread_.join();
    }

    // Calls Show on the notifier's thread; true when it returned within
    // `seconds` (it keeps running when not: the caller must release it).
    bool ShowWithin(const std::string& title, const std::string& body, double seconds)
    {
        auto shown = std::make_shared<std::atomic<bool>>(false);
        Post([this, title, body, shown] {
            notifier_->Show(title, body);
            *shown = true;
        });
        return WaitUntil([&] { return shown->load(); }, seconds);
    }

    // Destroys the notifier on its thread, whatever it is waiting for.
    void DestroyNotifier()
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        Post([this, done] {
            notifier_.reset();
            *done = true;
        });
        WaitUntil([&] { return done->load(); }, 30);
    }

    std::vector<std::string> Traces()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return traces_;
    }

    static bool WaitUntil(const std::function<bool()>& condition, double seconds)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    void Post(std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            tasks_.push_back(std::move(task));
        }
        std::unique_lock<std::mutex> hold(lock_);
        ready_.wait(hold, [&] { return context_ != nullptr; });
        g_main_context_wakeup(context_);
    }

    void Run()
    {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        notifier_ = std::make_unique<DesktopNotifier>(
            "deckhand", "deckhand", [] {},
            [this](const std::string& line) {
                std::lock_guard<std::mutex> hold(lock_);
                traces_.push_back(line);
            });
        {
            std::lock_guard<std::mutex> hold(lock_);
            context_ = context;
        }
        ready_.notify_all();
        while (!stop_) {
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard<std::mutex> hold(lock_);
                tasks.swap(tasks_);
            }
            for (auto& task : tasks)
                task();
            if (!stop_)
                g_main_context_iteration(context, TRUE);
        }
        notifier_.reset();
        // Let the answers still under way find the notifier gone.
        for (int i = 0; i < 100 && g_main_context_iteration(context, FALSE); ++i) {
        }
        g_main_context_pop_thread_default(context);
        {
            std::lock_guard<std::mutex> hold(lock_);
            context_ = nullptr;
        }
        g_main_context_unref(context);
    }

    std::mutex lock_;
    std::condition_variable ready_;
    GMainContext* context_ = nullptr;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::string> traces_;
    std::unique_ptr<DesktopNotifier> notifier_;
    bool stop_ = false;
    std::thread thread_;
};

// Generous for a loaded machine; a Show that waits for the bus waits for
// ever.
constexpr double kShowBound = 5;

TEST(DesktopNotifier, AStoppedBusHoldsNothingUpAndTheNotificationFollowsWhenItGoesOn)
{
    sessiontest::PrivateBus bus;
    ASSERT_TRUE(bus.Start());
    sessiontest::NotificationServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(kill(bus.pid(), SIGSTOP), 0);
    {
        NotifierThread notifier;
        bool returned = notifier.ShowWithin("Song request", "Tune\nby Ann", kShowBound);
        EXPECT_TRUE(returned) << "Show waited for the stopped bus";
        // A newer notice replaces the one that waits for the bus.
        if (returned) {
            EXPECT_TRUE(notifier.ShowWithin("Song request", "2 new requests\nTune 2\nby Bo", kShowBound));
        }
        ASSERT_EQ(kill(bus.pid(), SIGCONT), 0);
        ASSERT_TRUE(NotifierThread::WaitUntil([&] { return !server.Calls().empty(); }, 30));
        std::vector<Notification> calls = server.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].summary, "Song request");
        if (returned) {
            EXPECT_EQ(calls[0].body, "2 new requests\nTune 2\nby Bo");
        }
        EXPECT_TRUE(notifier.Traces().empty());
    }
    server.Stop();
}

TEST(DesktopNotifier, ASocketThatNeverAnswersHoldsNothingUpAndIsGivenUpWithOneTraceLine)
{
    // A bus address whose socket takes connections into its queue and never
    // says a word.
    TempFolder folder;
    std::string path = folder.File("bus");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    {
        NotifierThread notifier;
        bool returned = notifier.ShowWithin("Song request", "Tune\nby Ann", kShowBound);
        EXPECT_TRUE(returned) << "Show waited for a socket that never answers";
        if (!returned) {
            // Closing the socket ends the wait, so the thread can be joined.
            close(listener);
            listener = -1;
        } else {
            ASSERT_TRUE(NotifierThread::WaitUntil([&] { return !notifier.Traces().empty(); }, 60));
            EXPECT_EQ(notifier.Traces(),
                      std::vector<std::string>{"Notification not shown: session bus: no answer within 10 s"});
            // The next notice tries again, and the notifier can go while
            // that connect is still under way.
            EXPECT_TRUE(notifier.ShowWithin("Song request", "Tune 2\nby Bo", kShowBound));
            notifier.DestroyNotifier();
            EXPECT_EQ(notifier.Traces().size(), 1u);
        }
    }
    if (listener >= 0)
        close(listener);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
