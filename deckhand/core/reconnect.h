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
// Typical use on the network thread:
//     lost without the DJ asking  -> policy.Schedule()
//     each loop                   -> if (policy.Due()) try Studio_Connect;
//                                    show ReconnectMessage(policy.SecondsLeft())
//     Studio_Connect succeeded    -> policy.LoggedIn()
//     lost again                  -> policy.Dropped(), then policy.Schedule()
//     it failed                   -> ShouldRetry(outcome) ? policy.Schedule()
//                                                         : policy.Reset()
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

    // Defaults: the system's monotonic clock and a random source seeded from
    // the system's secure random source.
    ReconnectPolicy();
    // Tests pass a clock and randomness of their own.
    ReconnectPolicy(NowFn now, RandomFn random);

    // Plans the next attempt and returns its delay in ms: the first call
    // after Reset waits about 1 s, each further call twice as long as the
    // one before, up to 60 s.
    int64_t Schedule();
    // An attempt is planned.
    bool Pending() const { return pending_; }
    // The planned attempt's time has come. Taking it clears Pending.
    bool Due();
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
    NowFn now_;
    RandomFn random_;
    bool pending_ = false;
    int attempts_ = 0;
    int64_t due_ms_ = 0;
    bool logged_in_ = false;
    int64_t logged_in_ms_ = 0;
};

// The response-line text while waiting: "Reconnecting in N s...".
std::string ReconnectMessage(int seconds);
