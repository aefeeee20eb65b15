/*
 * Implements the backoff plan from reconnect.h. Schedule derives a capped, jittered delay from the
 * attempt count and may add a budget of quick tries. Due, QuickDue and TakeAttempt use up the
 * plan, and LoggedIn and Dropped decide whether the count survives a drop. Every time comes from
 * now_, so a test clock drives each decision.
 */
#include "reconnect.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

namespace {

int64_t SteadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ReconnectPolicy::RandomFn DefaultRandom()
{
    // The engine sits behind a shared_ptr, so every copy of the returned std::function draws from
    // the one seeded engine.
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    return [engine]() { return (uint32_t)(*engine)(); };
}

}  // namespace

ReconnectPolicy::ReconnectPolicy() : ReconnectPolicy(SteadyNowMs, DefaultRandom()) {}

ReconnectPolicy::ReconnectPolicy(NowFn now, RandomFn random) : now_(std::move(now)), random_(std::move(random)) {}

// The modulus is base / 5 + 1, so base 1000 yields 800..1000 and base 60000 yields 48000..60000;
// the result is never above base.
int64_t ReconnectPolicy::Jittered(int64_t base)
{
    // Up to a fifth off: spread out, and never longer than the series says.
    return base - (int64_t)(random_() % (uint32_t)(base / 5 + 1));
}

int64_t ReconnectPolicy::Schedule(bool quick)
{
    // Doubles once per earlier attempt and stops at the cap, so a large count cannot overflow:
    // attempts 0 gives 1000, 3 gives 8000, and 6 gives 64000, which is clipped to 60000.
    int64_t base = kFirstDelayMs;
    for (int i = 0; i < attempts_ && base < kMaxDelayMs; i++)
        base *= 2;
    if (base > kMaxDelayMs)
        base = kMaxDelayMs;
    int64_t delay = Jittered(base);
    attempts_++;
    pending_ = true;
    int64_t now = now_();
    due_ms_ = now + delay;
    quick_left_ = 0;
    if (quick) {
        // Base 1000 gives 200 ms spacing and base 60000 gives 6000 ms, so a step holds at most ten
        // quick tries.
        quick_interval_ms_ = std::max(kQuickMs, base / kQuickTriesPerStep);
        quick_due_ms_ = now + Jittered(quick_interval_ms_);
        quick_left_ = kQuickTriesPerStep;
    }
    return delay;
}

bool ReconnectPolicy::QuickDue()
{
    if (!pending_ || quick_left_ <= 0)
        return false;
    int64_t now = now_();
    // From here on the attempt itself is next.
    if (now >= due_ms_ || quick_due_ms_ >= due_ms_)
        return false;
    if (now < quick_due_ms_)
        return false;
    quick_left_--;
    quick_due_ms_ = now + Jittered(quick_interval_ms_);
    return true;
}

void ReconnectPolicy::TakeAttempt()
{
    // Unlike Reset, this leaves attempts_ alone, so the next Schedule still doubles the delay.
    pending_ = false;
    quick_left_ = 0;
}

int64_t ReconnectPolicy::MsUntilNext() const
{
    if (!pending_)
        return -1;
    int64_t next = due_ms_;
    if (quick_left_ > 0 && quick_due_ms_ < next)
        next = quick_due_ms_;
    int64_t left = next - now_();
    return left < 0 ? 0 : left;
}

bool ReconnectPolicy::Due()
{
    if (!pending_ || now_() < due_ms_)
        return false;
    pending_ = false;
    quick_left_ = 0;
    return true;
}

int ReconnectPolicy::SecondsLeft() const
{
    if (!pending_)
        return 0;
    int64_t left = due_ms_ - now_();
    // Rounds up: 1001 ms left shows 2 s, and 1000 ms shows 1 s.
    return left <= 0 ? 0 : (int)((left + 999) / 1000);
}

void ReconnectPolicy::Reset()
{
    pending_ = false;
    quick_left_ = 0;
    attempts_ = 0;
    logged_in_ = false;
}

void ReconnectPolicy::LoggedIn()
{
    pending_ = false;
    quick_left_ = 0;
    logged_in_ = true;
    logged_in_ms_ = now_();
}

void ReconnectPolicy::Dropped()
{
    // A login at 0 that drops at 60000 restarts the series; one that drops at 59999 keeps
    // doubling.
    if (logged_in_ && now_() - logged_in_ms_ >= kStableMs)
        attempts_ = 0;
    logged_in_ = false;
}

bool ReconnectPolicy::ShouldRetry(StudioOutcome outcome)
{
    return outcome == STUDIO_OUTCOME_NETWORK || outcome == STUDIO_OUTCOME_NOT_LISTENING;
}

std::string ReconnectMessage(int seconds)
{
    return "Reconnecting in " + std::to_string(seconds) + " s...";
}
