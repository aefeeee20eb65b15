// Deckhand's network thread ("Connection Manager") and the connection state
// it shares with the main dialog.
//
// Nothing here touches a window: every change the thread wants on screen is
// a UiChange pushed to MainUiQueue() (ui_queue.h), which the main dialog
// applies on the GUI thread. So the whole thread, its packet handling and
// its poll timing run and are tested without a display.
//
// Locks: ConnectionLock() is taken for each whole pass of the loop and
// re-entered by DoConnect and DoDisconnect; inside it the session takes its
// own lock. Nothing here waits for the GUI thread, with or without a lock,
// and the GUI thread takes neither lock: the session lock is held for a
// whole connect (up to its time-outs) and for each one-second wait, so any
// wait for it would freeze the window.
//
// Hand-overs: the window hands every command packet (QueueCommand), connect
// (NetRequestConnect), disconnect (NetRequestDisconnect) and the quit
// (NetRequestQuit) to the thread, and each wakes it at once: its wait for
// the bot's data (or its 100 ms pause while not connected) ends, the next
// pass serves what was handed over, in order and with the same bytes, and
// the thread goes back to waiting. The poll timing does not change.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "GenLib.h"
#include "studio_protocol.h"
#include "ui_queue.h"

// Flags written by the GUI thread and read by the network thread at the
// start of a pass. pending_connection is written before connect_requested.
// Set them through the NetRequest* functions below, which also wake the
// thread. pending_connection is the DJ's choice alone: a reconnect never
// writes it. connect_requested stays raised until the thread has served
// the newest connect request (a request made while a connect runs is
// served by the next pass).
extern std::atomic<bool> quit_requested;
extern std::atomic<bool> connect_requested;
extern std::atomic<bool> disconnect_requested;
extern std::atomic<int> pending_connection;

// Serialises connect, disconnect and each pass of the network thread. Lives
// for the whole process.
RecursiveLock& ConnectionLock();

// Which of the two controls that DoConnect and DoDisconnect need the main
// dialog has; set by the dialog on the GUI thread when it opens.
void SetMainControlsPresent(bool loginButton, bool statusPicture);

// printf-style; any thread. Formats into 4096 bytes (at most 4095 kept) and,
// unless quit_requested is set, puts the text on the response line. Also the
// session's log sink.
void ShowResponse(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Network thread only, ConnectionLock held: connects to slot index of the
// settings record (the DJ's pending connection as the pass took it, or the
// slot a reconnect goes back to), showing each step.
void DoConnect(int index);

// DoConnect for a reconnect's quick try (link_guard.h): when the bot's port
// refuses the connection it returns false having shown and logged nothing
// (the picture and the button keep what the wait shows). Otherwise it
// returns true, and the try was a DoConnect in all but the busy picture and
// the "Connecting..." label before the bot answered. Network thread only,
// ConnectionLock held.
bool DoConnectQuietly(int index);

// Network thread only (it takes ConnectionLock, which the thread holds for
// each whole pass): closes the connection and shows it. Does nothing while
// not logged in.
void DoDisconnect();

// GUI thread: records index as the connection to open and raises the
// connect request, both under one lock, so the network thread takes the
// two together. (The dialog's RequestConnect disables the button first.)
void NetRequestConnect(int index);

// Whether a connect or disconnect the DJ asked for waits for the network
// thread's next pass. Any thread.
bool NetUserRequestWaiting();

// Any thread, never waits: asks the network thread to disconnect (it ends a
// waiting reconnect too). When done is given, it runs on the GUI thread
// (through MainUiQueue(), as a UiChange of kind kRun) once the thread has
// done the disconnect, after the display changes of the disconnect; it does
// not run when the queue is closed first (the program is closing). Requests
// made before the thread serves them are served by one disconnect.
void NetRequestDisconnect(std::function<void()> done = nullptr);

// Any thread, never waits: sets quit_requested and the disconnect request.
// The thread closes the session and ends within one pass (longer only while
// a connect runs: NetConnectInProgress).
void NetRequestQuit();

// Any thread: ends the thread's current wait, for a hand-over made by
// other means (cancelling a waiting reconnect).
void WakeNetworkThread();

// Whether the thread has been started and has not yet ended. Any thread.
bool NetworkThreadRunning();

// Whether the thread is inside a connect (it may take up to the session's
// time-outs). Any thread.
bool NetConnectInProgress();

// Starts the network thread through the thread starter. False when it
// could not be started.
bool StartNetworkThread();

// Hands one packet (code and data bytes, sent as they are) to the network
// thread and wakes it. Any thread; never waits for the session. False when the hand-off
// queue is full (kMaxQueuedCommands); nothing is sent then.
constexpr size_t kMaxQueuedCommands = 64;
bool QueueCommand(uint32_t command, const std::string& data);

// Clock of the poll timing, wall-clock seconds; replaceable by tests.
// nullptr restores the system clock. Call while the thread is not polling.
typedef int64_t (*NetClockFn)();
void SetNetClock(NetClockFn clock);

// ---- Decisions of the loop, without side effects ----------------------------

// True when a poll is due at now; then *lastPoll becomes now. A poll is due
// when now exceeds *lastPoll by more than 30 seconds, so a clock set back
// sends nothing until it passes the stored time by that much again.
bool PollDue(int64_t now, int64_t* lastPoll);

// bytes as valid UTF-8: every byte sequence that is not UTF-8 becomes U+FFFD,
// so a broken text from the bot still shows what can be shown.
std::string Utf8Lossy(const char* bytes, size_t size);

// The request lines of a packet-18 body: pieces between 0xFE bytes, empty
// pieces skipped, each as valid UTF-8.
std::vector<std::string> SplitRequestLines(const unsigned char* data, size_t size);

// The display changes one received packet causes. data holds the packet's
// `length` data bytes (at most 4096) followed by at least one NUL. beep is
// the request-sound option.
std::vector<UiChange> PacketChanges(const PacketHeader& header, const unsigned char* data, bool beep);
