#include "link_guard.h"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "debuglog.h"
#include "extra_options.h"
#include "request_record.h"
#include "libstudio.h"
#include "netthread.h"
#include "request_notice.h"
#include "reconnect.h"
#include "settings.h"
#include "sys.h"

namespace {

std::unique_ptr<PinStore> g_pins;
std::atomic<PinStore*> g_pinsView{nullptr};
std::atomic<bool> g_reconnectOnDrop{false};

// Network thread only.
ReconnectPolicy& Policy()
{
    static ReconnectPolicy* policy = new ReconnectPolicy;  // outlives the thread
    return *policy;
}
int g_shownSeconds = -1;    // the countdown figure on screen

// What the link connected to: the slot and what it named when the connect
// started. The connection manager (GUI thread) marks it gone when it edits
// or deletes that slot, and moves the slot number when an earlier slot is
// deleted; the network thread reads it. Guarded by g_targetMutex, which is
// never held while waiting for anything else.
struct Target {
    int slot = -1;
    std::string host, user, password;
    unsigned port = 0;
    unsigned mode = 0;
    bool gone = true;
    bool deleted = false;  // gone because the entry was deleted
    // A connect to it is running (between LinkConnectStarting and
    // LinkAfterConnect).
    bool connecting = false;
};
std::mutex g_targetMutex;
Target g_target;

// The DJ sent Die: when, on the monotonic clock (ms), or -1.
std::atomic<int64_t> g_dieSentMs{-1};

std::atomic<bool> g_waiting{false};
std::atomic<bool> g_cancel{false};

std::mutex g_tryHookMutex;
std::function<void(int)> g_tryHook;

void RunTryHook(int slot)
{
    std::function<void(int)> hook;
    {
        std::lock_guard<std::mutex> hold(g_tryHookMutex);
        hook = g_tryHook;
    }
    if (hook)
        hook(slot);
}

std::string Field(const char* text, size_t size)
{
    return std::string(text, strnlen(text, size));
}

// The fields DoConnect needs; a series to an entry that lost one would ask
// about the connection manager at every attempt.
bool EntryUsable(int index)
{
    if (index < 0 || index >= kMaxConnections)
        return false;
    const ConnectionEntry& e = gClientSettings.connections[index];
    return e.name[0] && e.host[0] && e.user[0] && e.password[0];
}

void WipeString(std::string& s)
{
    volatile char* p = s.empty() ? nullptr : &s[0];
    for (size_t i = 0; i < s.size(); ++i)
        p[i] = 0;
    s.clear();
}

// The slot names exactly what was connected. Caller holds g_targetMutex.
bool SlotNamesTarget(int slot)
{
    if (g_target.gone || !EntryUsable(slot) || slot != g_target.slot)
        return false;
    const ConnectionEntry& e = gClientSettings.connections[slot];
    return e.port == g_target.port && e.mode == g_target.mode && Field(e.host, sizeof(e.host)) == g_target.host &&
           Field(e.user, sizeof(e.user)) == g_target.user &&
           Field(e.password, sizeof(e.password)) == g_target.password;
}

// The slot a reconnect may go to, or -1: a reconnect goes to the bot that
// was connected or nowhere; an entry edited or deleted since (a delete moves
// other entries into its slot) ends the series.
int ReconnectSlot()
{
    std::lock_guard<std::mutex> hold(g_targetMutex);
    return SlotNamesTarget(g_target.slot) ? g_target.slot : -1;
}

int64_t MonotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ShowWaiting()
{
    PushUiChange(UiChange::kStatusPicture, STATUS_BUSY);
    PushUiChange(UiChange::kLoginLabel, 0, "Reconnecting...");
    PushUiChange(UiChange::kLoginEnabled, 1);
}

void ShowCountdown()
{
    int seconds = Policy().SecondsLeft();
    if (seconds == g_shownSeconds)
        return;
    g_shownSeconds = seconds;
    ShowResponse("%s\n", ReconnectMessage(seconds).c_str());
}

// quick: the wait may be filled with quick tries (reconnect.h).
void Plan(bool quick)
{
    int64_t delay = Policy().Schedule(quick);
    DebugLog("Reconnect attempt %d in %lld ms%s\n", Policy().Attempts(), (long long)delay,
             quick ? ", quick tries while the port refuses" : "");
    g_waiting = true;
    g_shownSeconds = -1;
    ShowWaiting();
    ShowCountdown();
}

void EndSeries()
{
    Policy().Reset();
    g_waiting = false;
    g_shownSeconds = -1;
}

// After a cancel or a stop: the plain disconnected look.
void ShowStopped()
{
    PushUiChange(UiChange::kStatusPicture, STATUS_DISCONNECTED);
    PushUiChange(UiChange::kLoginLabel, 0, "Disconnected");
    PushUiChange(UiChange::kLoginEnabled, 1);
}

void StopChangedOrDeleted()
{
    EndSeries();
    ShowStopped();
    ShowResponse("Reconnecting stopped: the connection was changed or deleted\n");
}

// The planned attempt is due: connect as the DJ's own connect would, every
// step shown.
bool Attempt()
{
    g_waiting = false;
    int slot = ReconnectSlot();
    if (slot < 0) {
        StopChangedOrDeleted();
        return false;
    }
    // A click during the attempt would be taken for "connect" otherwise.
    PushUiChange(UiChange::kLoginEnabled, 0);
    RunTryHook(slot);
    // The slot goes to the connect directly: pending_connection is the DJ's,
    // and a click made meanwhile is served by the next pass.
    DoConnect(slot);
    LinkAfterConnect(slot, true);
    return true;
}

// A quick try within the wait: a refused port leaves the wait as it is
// shown (the button still cancels); a bot that answers makes this the
// step's attempt.
bool QuickTry()
{
    int slot = ReconnectSlot();
    if (slot < 0) {
        g_waiting = false;
        StopChangedOrDeleted();
        return false;
    }
    RunTryHook(slot);
    if (!DoConnectQuietly(slot)) {
        std::lock_guard<std::mutex> hold(g_targetMutex);
        g_target.connecting = false;
        return false;
    }
    Policy().TakeAttempt();
    g_waiting = false;
    bool deleted = Studio_LastConnectOutcome() == STUDIO_OUTCOME_CANCELLED;
    // The button still meant "cancel" while the try ran.
    bool cancelled = Studio_IsReady() && g_cancel.exchange(false);
    if (deleted || cancelled) {
        {
            std::lock_guard<std::mutex> hold(g_targetMutex);
            g_target.connecting = false;
        }
        if (deleted) {
            // The entry was deleted during the try: the wait ends as it
            // would have at the next tick.
            StopChangedOrDeleted();
        } else {
            DoDisconnect();
            EndSeries();
            ShowStopped();
            ShowResponse("Reconnecting cancelled\n");
        }
        return true;
    }
    LinkAfterConnect(slot, true);
    return true;
}

}  // namespace

void LinkGuardStart()
{
    g_pins.reset(new PinStore(PinStore::DefaultPath()));
    if (!g_pins->Load()) {
        // Without its pins every bot would pass as on first use: the DJ must
        // know before the next login.
        DebugLog("Certificate pins not read: %s\n", g_pins->LastError().c_str());
        std::string text = "The certificate pins could not be read (" + g_pins->LastError() +
                           "). Until this is fixed, Deckhand cannot tell your bots from impostors.";
        SysMessageBox(text.c_str(), "Warning");
    }
    StudioPeerPolicy policy = g_pins->Policy();
    Studio_SetPeerPolicy(&policy);
    g_pinsView = g_pins.get();
    ExtraOptions options;
    if (!LoadExtraOptions(ExtraOptionsPath(), &options))
        DebugLog("Options file not read, defaults used\n");
    g_reconnectOnDrop = options.reconnect_on_drop;
    SetNotifyOnRequests(options.notify_on_requests);
    SetRequestRetentionDays(options.request_retention_days);
    // A plan left by an earlier run in this process must not fire.
    EndSeries();
    {
        std::lock_guard<std::mutex> hold(g_targetMutex);
        WipeString(g_target.password);
        g_target = Target();
    }
    g_dieSentMs = -1;
    g_cancel = false;
}

bool LinkGuardStop()
{
    if (!g_pins)
        return true;
    // The session must not call into a store that is about to go.
    Studio_SetPeerPolicy(nullptr);
    g_pinsView = nullptr;
    g_pins.reset();
    ExtraOptions options;
    options.reconnect_on_drop = g_reconnectOnDrop;
    options.notify_on_requests = NotifyOnRequests();
    options.request_retention_days = RequestRetentionDays();
    std::string error;
    bool saved = SaveExtraOptions(ExtraOptionsPath(), options, &error);
    if (!saved) {
        DebugLog("Options not saved: %s\n", error.c_str());
        const std::string text = "Error saving the options!\n" + error + "\nThe previous options file is kept.\n";
        SysMessageBox(text.c_str(), "Error");
    }
    g_reconnectOnDrop = false;
    EndSeries();
    {
        std::lock_guard<std::mutex> hold(g_targetMutex);
        WipeString(g_target.password);
        g_target = Target();
    }
    return saved;
}

PinStore* LinkPins()
{
    return g_pinsView;
}

bool ReconnectOnDrop()
{
    return g_reconnectOnDrop;
}

void SetReconnectOnDrop(bool on)
{
    g_reconnectOnDrop = on;
}

void LinkOnUserRequest()
{
    EndSeries();
    g_cancel = false;
}

void LinkConnectStarting(int index)
{
    // A Die sent to an earlier link says nothing about this one.
    g_dieSentMs = -1;
    std::lock_guard<std::mutex> hold(g_targetMutex);
    WipeString(g_target.password);
    g_target = Target();
    if (index >= 0 && index < kMaxConnections) {
        const ConnectionEntry& e = gClientSettings.connections[index];
        g_target.slot = index;
        g_target.host = Field(e.host, sizeof(e.host));
        g_target.user = Field(e.user, sizeof(e.user));
        g_target.password = Field(e.password, sizeof(e.password));
        g_target.port = e.port;
        g_target.mode = e.mode;
        g_target.gone = false;
        g_target.connecting = true;
    }
    // A hold left by a deleted entry's connect must not stop this one; both
    // happen under the target lock, so a delete cannot slip in between.
    Studio_HoldLogin(false);
}

bool LinkTargetGone()
{
    std::lock_guard<std::mutex> hold(g_targetMutex);
    return g_target.gone;
}

void LinkAfterConnect(int index, bool wasReconnect)
{
    {
        std::lock_guard<std::mutex> hold(g_targetMutex);
        g_target.connecting = false;
    }
    bool deleted;
    {
        std::lock_guard<std::mutex> hold(g_targetMutex);
        deleted = g_target.deleted;
    }
    if (Studio_IsReady() && deleted) {
        // Deleted while the connect ran, after the session's last look.
        DoDisconnect();
        ShowResponse("The connection was deleted; disconnected\n");
    }
    if (Studio_IsReady()) {
        // A bot that drops straight after each login must not be retried
        // every second: a reconnect keeps its series until the link holds.
        if (wasReconnect) {
            Policy().LoggedIn();
            g_waiting = false;
            g_shownSeconds = -1;
        } else {
            EndSeries();
        }
        g_cancel = false;
        return;
    }
    StudioOutcome outcome = Studio_LastConnectOutcome();
    if (outcome == STUDIO_OUTCOME_CANCELLED) {
        EndSeries();
        ShowStopped();
        ShowResponse("The connection was deleted; the connect was ended\n");
        return;
    }
    if (outcome == STUDIO_OUTCOME_PEER_REFUSED && LinkPins()) {
        TrustQuestion q;
        q.index = index;
        if (LinkPins()->TakeMismatch(&q.mismatch))
            MainUiQueue().Push(TrustChange(q));
    }
    if (!wasReconnect)
        return;
    if (g_cancel.exchange(false)) {
        EndSeries();
        ShowStopped();
        ShowResponse("Reconnecting cancelled\n");
        return;
    }
    if (ReconnectPolicy::ShouldRetry(outcome) && ReconnectOnDrop()) {
        // Only a port that refused says the bot is on its way back; a bot
        // that took the connection and then failed waits its full step.
        Plan(outcome == STUDIO_OUTCOME_NOT_LISTENING);
        return;
    }
    // The reason (refused login, changed certificate, no SSL) is already on
    // the response line; trying again would only repeat it.
    EndSeries();
}

void LinkOnDrop()
{
    if (!ReconnectOnDrop() || quit_requested)
        return;
    int64_t die = g_dieSentMs.exchange(-1);
    if (die >= 0 && MonotonicMs() - die <= kDieQuietMs) {
        // The DJ asked the bot to quit: coming back would undo that.
        EndSeries();
        ShowResponse("The bot was asked to quit; not reconnecting.\n");
        return;
    }
    if (ReconnectSlot() < 0) {
        EndSeries();
        ShowResponse("Reconnecting stopped: the connection was changed or deleted\n");
        return;
    }
    Policy().Dropped();
    // A fresh series looks for the bot at once; one that goes on (the last
    // reconnect did not hold) keeps its growing delay before the bot is
    // reached again.
    Plan(Policy().Attempts() == 0);
}

void LinkOnCommandSent(uint32_t command)
{
    if (command == PKT_DIE)
        g_dieSentMs = MonotonicMs();
    else if (command == PKT_RESTART)
        g_dieSentMs = -1;
}

void LinkEntryChanged(int slot)
{
    std::lock_guard<std::mutex> hold(g_targetMutex);
    if (!g_target.gone && slot == g_target.slot) {
        DebugLog("Connection %d changed: no reconnect to it\n", slot);
        g_target.gone = true;
    }
}

bool LinkEntryDeleted(int slot)
{
    std::lock_guard<std::mutex> hold(g_targetMutex);
    if (g_target.gone || slot > g_target.slot)
        return false;
    if (slot < g_target.slot) {
        // The entry moved up one place; it still names the same bot.
        g_target.slot--;
        return false;
    }
    DebugLog("Connection %d deleted: its connect ends, no reconnect to it\n", slot);
    g_target.gone = true;
    g_target.deleted = true;
    if (g_target.connecting)
        Studio_HoldLogin(true);
    return true;
}

bool LinkTick()
{
    if (quit_requested)
        return false;
    if (g_cancel.exchange(false) && Policy().Pending()) {
        EndSeries();
        ShowStopped();
        ShowResponse("Reconnecting cancelled\n");
        return false;
    }
    if (!Policy().Pending())
        return false;
    // The DJ's own connect or disconnect, handed over since the pass looked,
    // is served by the next pass and ends the series; a try now would only
    // delay it.
    if (NetUserRequestWaiting())
        return false;
    if (Policy().Due())
        return Attempt();
    if (Policy().QuickDue())
        return QuickTry();
    ShowCountdown();
    return false;
}

void SetLinkClock(std::function<int64_t()> now)
{
    if (!now) {
        Policy() = ReconnectPolicy();
        return;
    }
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    Policy() = ReconnectPolicy(std::move(now), [engine] { return (uint32_t)(*engine)(); });
}

void SetLinkTryHook(std::function<void(int slot)> hook)
{
    std::lock_guard<std::mutex> hold(g_tryHookMutex);
    g_tryHook = std::move(hook);
}

int LinkNextTickMs(int most)
{
    int64_t next = Policy().MsUntilNext();
    if (next < 0 || next >= most)
        return most;
    return next < 1 ? 1 : (int)next;
}

bool LinkReconnectWaiting()
{
    return g_waiting;
}

void LinkCancelReconnect()
{
    g_cancel = true;
}

UiChange TrustChange(const TrustQuestion& q)
{
    UiChange c;
    c.kind = UiChange::kTrustCertificate;
    c.value = q.index;
    c.lines = {q.mismatch.host, std::to_string(q.mismatch.port), q.mismatch.pinned, q.mismatch.presented};
    return c;
}

bool ReadTrustChange(const UiChange& change, TrustQuestion* q)
{
    if (change.kind != UiChange::kTrustCertificate || change.lines.size() != 4)
        return false;
    q->index = change.value;
    q->mismatch.host = change.lines[0];
    q->mismatch.port = (unsigned int)strtoul(change.lines[1].c_str(), nullptr, 10);
    q->mismatch.pinned = change.lines[2];
    q->mismatch.presented = change.lines[3];
    return true;
}

std::string TrustQuestionText(const PinMismatch& m)
{
    return "The certificate of " + m.host + ":" + std::to_string(m.port) +
           " is not the one you trusted before. Someone may be posing as your bot; the login was not sent.\n\n"
           "Trusted: " + m.pinned + "\nNow:     " + m.presented +
           "\n\nTrust the new certificate and connect? Only answer Yes if you know the bot's certificate was "
           "replaced.";
}

bool SameBot(const std::string& host, unsigned int port, const PinMismatch& m)
{
    // As the pins compare: host names in any letter case, port 0 as 10001.
    auto normal = [](unsigned int p) { return p == 0 ? 10001u : p; };
    return normal(port) == normal(m.port) && strcasecmp(host.c_str(), m.host.c_str()) == 0;
}
