#include "reconnect.h"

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
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    return [engine]() { return (uint32_t)(*engine)(); };
}

}  // namespace

ReconnectPolicy::ReconnectPolicy() : ReconnectPolicy(SteadyNowMs, DefaultRandom()) {}

ReconnectPolicy::ReconnectPolicy(NowFn now, RandomFn random) : now_(std::move(now)), random_(std::move(random)) {}

int64_t ReconnectPolicy::Schedule()
{
    int64_t base = kFirstDelayMs;
    for (int i = 0; i < attempts_ && base < kMaxDelayMs; i++)
        base *= 2;
    if (base > kMaxDelayMs)
        base = kMaxDelayMs;
    // Up to a fifth off: spread out, and never longer than the series says.
    int64_t jitter = (int64_t)(random_() % (uint32_t)(base / 5 + 1));
    int64_t delay = base - jitter;
    attempts_++;
    pending_ = true;
    due_ms_ = now_() + delay;
    return delay;
}

bool ReconnectPolicy::Due()
{
    if (!pending_ || now_() < due_ms_)
        return false;
    pending_ = false;
    return true;
}

int ReconnectPolicy::SecondsLeft() const
{
    if (!pending_)
        return 0;
    int64_t left = due_ms_ - now_();
    return left <= 0 ? 0 : (int)((left + 999) / 1000);
}

void ReconnectPolicy::Reset()
{
    pending_ = false;
    attempts_ = 0;
    logged_in_ = false;
}

void ReconnectPolicy::LoggedIn()
{
    pending_ = false;
    logged_in_ = true;
    logged_in_ms_ = now_();
}

void ReconnectPolicy::Dropped()
{
    if (logged_in_ && now_() - logged_in_ms_ >= kStableMs)
        attempts_ = 0;
    logged_in_ = false;
}

bool ReconnectPolicy::ShouldRetry(StudioOutcome outcome)
{
    return outcome == STUDIO_OUTCOME_NETWORK;
}

std::string ReconnectMessage(int seconds)
{
    return "Reconnecting in " + std::to_string(seconds) + " s...";
}
