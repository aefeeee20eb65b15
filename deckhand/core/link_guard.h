// Guards Deckhand's link to the bot: the certificate pins and the reconnect
// after a drop, wired into the network thread (netthread.h).
//
// Life of the guard:
//   1. Start-up (GUI thread, before the network thread runs): LinkGuardStart
//      loads the pins and the extra options and installs the pins as the
//      session's peer policy, so every connect checks the bot's certificate
//      before the password leaves.
//   2. The network thread calls the Link* hooks below at fixed points of its
//      loop, with ConnectionLock() held. They never wait for the GUI thread:
//      what the DJ must see or decide is pushed to MainUiQueue().
//   3. Shutdown (GUI thread, after the network thread has ended):
//      LinkGuardStop removes the policy before the pins go and saves the
//      extra options.
//
// Reconnecting: a connection lost without the DJ asking (the bot restarted,
// the network failed) is opened again to the same entry, after growing delays
// (reconnect.h). While waiting, the status shows busy, the connect button
// reads "Reconnecting..." and the response line counts down "Reconnecting in
// N s..."; pressing the button cancels. A refused login, a certificate that
// does not match its pin, a pinned bot without SSL, or an entry the DJ edited
// (host, port, user, password or mode) or deleted since the connect started
// ends the series; so does any connect or disconnect the DJ asks for. A
// reconnect goes to the bot that was connected, or nowhere: the link keeps
// what the entry named when the connect started, and a series goes on only
// while that slot still names exactly that. A drop within kDieQuietMs of the
// DJ's *Die* is not reconnected either: the bot was asked to quit.
//
// A certificate that does not match its pin stops the connect before the
// login text is sent; the network thread then asks the GUI thread (a
// UiChange of kind kTrustCertificate) whether to trust the new certificate.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pinstore.h"
#include "ui_queue.h"

// GUI thread, network thread not running. Loads the pin file and
// "deckhand_options.txt" from the data folder and installs the pin policy.
// An unreadable pin file keeps no pins and is reported in a message box
// (through SysMessageBox, caption "Warning").
void LinkGuardStart();

// GUI thread, network thread ended. Removes the peer policy, saves the extra
// options (false when they could not be written) and drops the pins.
bool LinkGuardStop();

// The pins while the guard runs, else null. Any thread (PinStore locks).
PinStore* LinkPins();

// "Reconnect when the connection drops". Any thread. Off until
// LinkGuardStart has loaded the options (default on).
bool ReconnectOnDrop();
void SetReconnectOnDrop(bool on);

// ---- Network thread, ConnectionLock() held ----------------------------------

// The DJ asked to connect or disconnect: a waiting reconnect is dropped.
void LinkOnUserRequest();

// A connect to slot index starts now (DoConnect, before the session's
// connect): remembers what the entry names (host, port, user, password,
// mode) as the bot a reconnect may go back to, and forgets an earlier Die.
void LinkConnectStarting(int index);

// Looks at how the connect of slot index just ended: a logged-in session
// starts the delays afresh; a failed reconnect attempt is planned again or
// stopped (see above); a refused certificate asks the DJ. A session that
// logged in although its entry was deleted meanwhile is closed again.
void LinkAfterConnect(int index, bool wasReconnect);

// The logged-in connection was just lost without the DJ asking (the caller
// has closed it): plans a reconnect to what was connected when the option is
// on, the entry still names it and no Die was sent within kDieQuietMs;
// otherwise says on the response line why not.
void LinkOnDrop();

// A packet the DJ handed over was sent (the network thread's send of
// queued commands): PKT_DIE starts the Die window, PKT_RESTART ends it.
constexpr int64_t kDieQuietMs = 30000;
void LinkOnCommandSent(uint32_t command);

// Once per pass while not logged in: handles a cancel from the button,
// counts down on the response line and, when an attempt is due, connects
// (through DoConnect) and returns true. While the bot's port refuses, the
// wait is filled with quick tries (DoConnectQuietly; see reconnect.h) that
// show nothing until the bot answers; one that reaches the bot is the
// step's attempt and returns true.
bool LinkTick();

// Tests: runs on the network thread when a planned reconnect or a quick
// try is about to connect to slot, after the pass has looked at the DJ's
// requests, so a test can put a click into that very moment. nullptr
// removes it. Any thread.
void SetLinkTryHook(std::function<void(int slot)> hook);

// Benchmarks: the monotonic clock (ms) of the reconnect delays, so a show
// compressed in time keeps the proportions between its drops and the
// delays (a login holds long enough to start the next series afresh).
// nullptr restores the system's clock. Network thread not running.
void SetLinkClock(std::function<int64_t()> now);

// How long the pass after LinkTick may wait: most, or less when a planned
// attempt or quick try is due sooner (at least 1 ms).
int LinkNextTickMs(int most);

// ---- GUI thread --------------------------------------------------------------

// A reconnect is planned and the button means "cancel". Any thread.
bool LinkReconnectWaiting();

// The button was pressed while waiting: the network thread drops the plan at
// its next pass and shows the link as disconnected.
void LinkCancelReconnect();

// The connection manager changed host, port, user, password or mode of slot
// (a store of the same value is no change): a reconnect no longer goes to
// it. The link itself stays.
void LinkEntryChanged(int slot);

// The connection manager deleted slot; the slots after it move up one place.
// True when it was the entry being connected or connected to: no reconnect
// goes to it, and a connect to it in progress ends without sending the
// login (Studio_HoldLogin). Whether to disconnect a logged-in link is the
// caller's decision.
bool LinkEntryDeleted(int slot);

// ---- Decisions, without side effects -----------------------------------------

// What a kTrustCertificate change carries, and how it is built and read.
struct TrustQuestion {
    int index = -1;  // slot the connect was for
    PinMismatch mismatch;
};
UiChange TrustChange(const TrustQuestion& q);
bool ReadTrustChange(const UiChange& change, TrustQuestion* q);

// The text of the box that asks the DJ, showing both fingerprints.
std::string TrustQuestionText(const PinMismatch& m);

// Whether slot fields host/port still name the bot of the mismatch (the DJ
// may have edited the entry while the box was open).
bool SameBot(const std::string& host, unsigned int port, const PinMismatch& m);
