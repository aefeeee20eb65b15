// When Deckhand notifies the DJ of requests: the merge and rate decisions on
// a clock the test moves.
#include <gtest/gtest.h>

#include "request_notice.h"

namespace {

using Clock = RequestNoticeGate::Clock;
using std::chrono::milliseconds;

const Clock::time_point t0 = Clock::now();

std::vector<std::string> Request(int n)
{
    return {"Song " + std::to_string(n), "Requested by DJ " + std::to_string(n)};
}

TEST(RequestNotice, TheFirstRequestInTheBackgroundIsShownAtOnceWithBothLines)
{
    RequestNoticeGate gate;
    RequestNotice n;
    // An empty gate has nothing due, even at t0.
    EXPECT_FALSE(gate.TakeDue(t0, &n));
    // The case labels in ActiveWindowOptionOffAndTheDjLookingDropWhatWaits fix the flags. The
    // first flag says the window is active and the second says the option is on, so false, true is
    // the plain background case.
    gate.OnRequest(Request(1), false, true, t0);
    ASSERT_TRUE(gate.TakeDue(t0, &n));
    EXPECT_EQ(n.title, "Song request");
    EXPECT_EQ(n.body, "Song 1\nRequested by DJ 1");
    EXPECT_EQ(n.count, 1);
    Clock::time_point when;
    // Once the only pending notice is taken, NextDue has no time to report. A minute later nothing
    // is due either, so a taken notice is never repeated.
    EXPECT_FALSE(gate.NextDue(&when));
    EXPECT_FALSE(gate.TakeDue(t0 + milliseconds(60000), &n));
}

TEST(RequestNotice, ABurstWaitsForTheGapAndIsShownAsOneWithTheNewest)
{
    RequestNoticeGate gate;
    RequestNotice n;
    gate.OnRequest(Request(1), false, true, t0);
    ASSERT_TRUE(gate.TakeDue(t0, &n));
    // Requests 2 to 4 arrive at 200, 300 and 400 ms. All of these are inside kMinGap after the
    // notice shown at t0, so they are held and merged rather than shown.
    for (int i = 2; i <= 4; ++i)
        gate.OnRequest(Request(i), false, true, t0 + milliseconds(100 * i));
    Clock::time_point when;
    ASSERT_TRUE(gate.NextDue(&when));
    // The due time is counted from the last shown notice at t0, not from the newest arrival at 400
    // ms. The 4999 and 5000 ms steps below pin kMinGap at 5000 ms.
    EXPECT_EQ(when, t0 + RequestNoticeGate::kMinGap);
    EXPECT_FALSE(gate.TakeDue(t0 + milliseconds(4999), &n));
    ASSERT_TRUE(gate.TakeDue(t0 + milliseconds(5000), &n));
    // The count of 4 includes request 1, which the DJ already saw as a notice. It counts every
    // request since the window was last active, while the body names only the newest request.
    EXPECT_EQ(n.body, "4 new requests\nSong 4\nRequested by DJ 4");
    EXPECT_EQ(n.count, 4);

    // The next one, long after, still counts what the DJ has not seen.
    gate.OnRequest(Request(5), false, true, t0 + milliseconds(20000));
    // At 20000 ms the gap since the 5000 ms notice is long past, so request 5 is due at its own
    // arrival time.
    ASSERT_TRUE(gate.TakeDue(t0 + milliseconds(20000), &n));
    EXPECT_EQ(n.body, "5 new requests\nSong 5\nRequested by DJ 5");
}

TEST(RequestNotice, NeverMoreThanOnePerGapWhateverArrives)
{
    RequestNoticeGate gate;
    RequestNotice n;
    std::vector<Clock::time_point> shown;
    // A request every 7 ms for a minute, taken whenever due.
    for (int ms = 0; ms < 60000; ms += 7) {
        Clock::time_point now = t0 + milliseconds(ms);
        gate.OnRequest(Request(ms), false, true, now);
        if (gate.TakeDue(now, &n))
            shown.push_back(now);
    }
    // A minute at one notice per 5000 ms allows about twelve. At least 11 shows that constant
    // arrivals never hold the merged notice back for good.
    ASSERT_GE(shown.size(), 11u);
    // Each pair of consecutive shown times must be at least kMinGap apart.
    for (size_t i = 1; i < shown.size(); ++i)
        EXPECT_GE(shown[i] - shown[i - 1], RequestNoticeGate::kMinGap);
}

TEST(RequestNotice, ActiveWindowOptionOffAndTheDjLookingDropWhatWaits)
{
    struct Case {
        const char* what;
        void (*between)(RequestNoticeGate*);
        // In each case, request 1 is shown at t0 and request 2 waits inside the gap. Then between
        // runs, and at 6000 ms, past the gap, the test checks what is due. A count of 2 means both
        // requests are counted.
        int countAfter;  // count in the next notice, 0: none due
    } cases[] = {
        {"request while active", [](RequestNoticeGate* g) { g->OnRequest(Request(9), true, true, t0); }, 2},
        {"request with the option off", [](RequestNoticeGate* g) { g->OnRequest(Request(9), false, false, t0); }, 0},
        {"window activated", [](RequestNoticeGate* g) { g->OnWindowActive(); }, 0},
        {"nothing", [](RequestNoticeGate*) {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RequestNoticeGate gate;
        RequestNotice n;
        gate.OnRequest(Request(1), false, true, t0);
        ASSERT_TRUE(gate.TakeDue(t0, &n));
        gate.OnRequest(Request(2), false, true, t0 + milliseconds(10));
        c.between(&gate);
        bool due = gate.TakeDue(t0 + milliseconds(6000), &n);
        EXPECT_EQ(due, c.countAfter != 0);
        if (due) {
            EXPECT_EQ(n.count, c.countAfter);
        }
    }
    // Nothing at all while active or off.
    RequestNoticeGate gate;
    RequestNotice n;
    // A request while active and one with the option off are both dropped, so even a minute later
    // nothing is due.
    gate.OnRequest(Request(1), true, true, t0);
    gate.OnRequest(Request(2), false, false, t0);
    EXPECT_FALSE(gate.TakeDue(t0 + milliseconds(60000), &n));
    // After the DJ looked, the count starts again.
    gate.OnRequest(Request(3), false, true, t0);
    // OnWindowActive drops waiting request 3 and resets the count. Request 4 alone is then shown,
    // at once and without the "N new requests" line, because nothing has been shown by this gate
    // before.
    gate.OnWindowActive();
    gate.OnRequest(Request(4), false, true, t0 + milliseconds(1));
    ASSERT_TRUE(gate.TakeDue(t0 + milliseconds(1), &n));
    EXPECT_EQ(n.body, "Song 4\nRequested by DJ 4");
}

TEST(RequestNotice, APacketWithSeveralRequestsCountsThemAndShowsTheLast)
{
    RequestNoticeGate gate;
    RequestNotice n;
    // The lines are taken in pairs: "a" with "by a", "b" with "by b", and "c" alone. That gives 3
    // requests, and the body shows only the last one, which has a song line only.
    gate.OnRequest({"a", "by a", "b", "by b", "c"}, false, true, t0);
    ASSERT_TRUE(gate.TakeDue(t0, &n));
    EXPECT_EQ(n.count, 3);
    EXPECT_EQ(n.body, "3 new requests\nc");
    // An empty packet adds no request, so nothing becomes pending.
    gate.OnRequest({}, false, true, t0);
    Clock::time_point when;
    EXPECT_FALSE(gate.NextDue(&when));
}

TEST(RequestNotice, TheOptionIsOnByDefault)
{
    EXPECT_TRUE(NotifyOnRequests());
    // The option is process-wide, so it is set back to true below and later tests still see the
    // default.
    SetNotifyOnRequests(false);
    EXPECT_FALSE(NotifyOnRequests());
    SetNotifyOnRequests(true);
}

}  // namespace
