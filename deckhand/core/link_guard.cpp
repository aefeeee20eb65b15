#include "link_guard.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "debuglog.h"
#include "extra_options.h"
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
int g_index = -1;           // slot the series reconnects to
std::string g_targetHost;   // what that slot named when the link dropped
std::string g_targetUser;
unsigned g_targetPort = 0;
int g_shownSeconds = -1;    // the countdown figure on screen

std::atomic<bool> g_waiting{false};
std::atomic<bool> g_cancel{false};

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

void RememberTarget(int index)
{
    const ConnectionEntry& e = gClientSettings.connections[index];
    g_targetHost = Field(e.host, sizeof(e.host));
    g_targetUser = Field(e.user, sizeof(e.user));
    g_targetPort = e.port;
}

// The slot still names the bot and account that dropped: a delete in the
// connection manager moves other entries into it, and the series must not
// then log in somewhere the DJ never chose.
bool StillTheTarget(int index)
{
    if (!EntryUsable(index))
        return false;
    const ConnectionEntry& e = gClientSettings.connections[index];
    return e.port == g_targetPort && Field(e.host, sizeof(e.host)) == g_targetHost &&
           Field(e.user, sizeof(e.user)) == g_targetUser;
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

void Plan()
{
    int64_t delay = Policy().Schedule();
    DebugLog("Reconnect attempt %d in %lld ms\n", Policy().Attempts(), (long long)delay);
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
    // A plan left by an earlier run in this process must not fire.
    EndSeries();
    g_index = -1;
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
    std::string error;
    bool saved = SaveExtraOptions(ExtraOptionsPath(), options, &error);
    if (!saved)
        DebugLog("Options not saved: %s\n", error.c_str());
    g_reconnectOnDrop = false;
    EndSeries();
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

void LinkAfterConnect(int index, bool wasReconnect)
{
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
        g_index = index;
        return;
    }
    StudioOutcome outcome = Studio_LastConnectOutcome();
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
        Plan();
        return;
    }
    // The reason (refused login, changed certificate, no SSL) is already on
    // the response line; trying again would only repeat it.
    EndSeries();
}

void LinkOnDrop(int index)
{
    if (!ReconnectOnDrop() || quit_requested || !EntryUsable(index))
        return;
    g_index = index;
    RememberTarget(index);
    Policy().Dropped();
    Plan();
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
    if (!Policy().Due()) {
        ShowCountdown();
        return false;
    }
    g_waiting = false;
    if (!StillTheTarget(g_index)) {
        EndSeries();
        ShowStopped();
        ShowResponse("Reconnecting stopped: the connection was changed or deleted\n");
        return false;
    }
    // A click during the attempt would be taken for "connect" otherwise.
    PushUiChange(UiChange::kLoginEnabled, 0);
    pending_connection = g_index;
    DoConnect();
    LinkAfterConnect(g_index, true);
    return true;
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
