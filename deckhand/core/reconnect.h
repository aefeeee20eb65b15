// When to try again after the connection to the bot was lost without the DJ
// asking (a bot restart, a network blip).
//
// Attempts wait 1, 2, 4, 8, ... seconds, never more than 60, each shortened by
// a random part of up to a fifth (so many clients of one bot do not all come
// back at the same moment, and the wait never exceeds the figure shown). A
// login that then holds for a minute starts the series again from 1 s; a bot
// that takes the login and drops at once keeps the delays growing, so it is
// not hammered every second. Only a lost connection is
// worth retrying: a refused login, a certificate that does not match its pin
// or a bot that no longer offers the SSL it must use stop the series (see
// ShouldRetry).
//
// A restarting bot is found within the wait it comes back in, not one step
// later: while its port refuses connections (nothing listens there yet) the
// wait is filled with quick tries that stop quietly at the refusal. They are
// spaced kQuickMs apart, or a tenth of the step when that is longer, so a
// step has at most kQuickTriesPerStep of them and a long wait does not
// become a stream of connects. A refused connect costs the bot host next to
// nothing; a try that reaches the bot becomes the step's attempt, so a bot
// that takes the login and drops at once still meets the growing delays.
// Time-outs and other failures get no quick tries: the next attempt waits
// its full step.
//
// Typical use on the network thread:
//     lost without the DJ asking  -> policy.Dropped(),
//                                    policy.Schedule(policy.Attempts() == 0)
//     each loop                   -> if (policy.Due()) try Studio_Connect;
//                                    else if (policy.QuickDue())
//                                        try Studio_ConnectQuietly, and
//                                        unless it stopped at a refused
//                                        port: policy.TakeAttempt();
//                                    show ReconnectMessage(policy.SecondsLeft())
//     a connect succeeded         -> policy.LoggedIn()
//     it failed                   -> ShouldRetry(outcome)
//                                      ? policy.Schedule(outcome == NOT_LISTENING)
//                                      : policy.Reset()
//     the DJ presses Connect/Disconnect -> policy.Reset()
//
// Threads: one object is used by one thread (the network thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "libstudio.h"

class ReconnectPolicy {
public:
    // Milliseconds of a monotonic clock.
    using NowFn = std::function<int64_t()>;
    // A uniformly distributed 32-bit number.
    using RandomFn = std::function<uint32_t()>;

    static constexpr int64_t kFirstDelayMs = 1000;
    static constexpr int64_t kMaxDelayMs = 60000;
    // How long a login must hold before a drop counts as a new series.
    static constexpr int64_t kStableMs = 60000;
    // Quick tries while the port refuses: at least this far apart ...
    static constexpr int64_t kQuickMs = 200;
    // ... and at most this many in one step.
    static constexpr int kQuickTriesPerStep = 10;

    // Defaults: the system's monotonic clock and a random source seeded from
    // the system's secure random source.
    ReconnectPolicy();
    // Tests pass a clock and randomness of their own.
    ReconnectPolicy(NowFn now, RandomFn random);

    // Plans the next attempt and returns its delay in ms: the first call
    // after Reset waits about 1 s, each further call twice as long as the
    // one before, up to 60 s. quick: the wait may be filled with quick tries
    // (the bot's port refused, or the link just dropped); the first comes
    // one quick interval from now.
    int64_t Schedule(bool quick = false);
    // An attempt is planned.
    bool Pending() const { return pending_; }
    // The planned attempt's time has come. Taking it clears Pending.
    bool Due();
    // A quick try is due: the plan allows them, the attempt itself is not
    // due yet, and the step's tries are not used up. Taking it plans the
    // next quick try (each interval up to a fifth shorter, like the steps).
    bool QuickDue();
    // A quick try reached the bot: it was the planned attempt, which is
    // taken (Pending clears) as Due would have taken it.
    void TakeAttempt();
    // Milliseconds until the next planned attempt or quick try (0 when one
    // is due), or -1 when none is planned.
    int64_t MsUntilNext() const;
    // Whole seconds (rounded up) until the planned attempt; 0 when it is due
    // or none is planned.
    int SecondsLeft() const;
    // Forgets the plan and the series: after a stop, or the DJ's own
    // Connect or Disconnect.
    void Reset();
    // A reconnect logged in: the plan is done, the series is kept until the
    // link has held for kStableMs.
    void LoggedIn();
    // The link was lost again: a link that held for kStableMs since
    // LoggedIn starts a new series, a shorter one goes on with the old.
    void Dropped();

    // Number of attempts planned since the last Reset.
    int Attempts() const { return attempts_; }

    // Whether a connect that ended with this outcome is worth trying again.
    static bool ShouldRetry(StudioOutcome outcome);

private:
    int64_t Jittered(int64_t base);

    NowFn now_;
    RandomFn random_;
    bool pending_ = false;
    int attempts_ = 0;
    int64_t due_ms_ = 0;
    // Quick tries of the current step: the interval, when the next is due,
    // and how many are left (0: none in this step).
    int64_t quick_interval_ms_ = 0;
    int64_t quick_due_ms_ = 0;
    int quick_left_ = 0;
    bool logged_in_ = false;
    int64_t logged_in_ms_ = 0;
};

// The response-line text while waiting: "Reconnecting in N s...".
std::string ReconnectMessage(int seconds);
