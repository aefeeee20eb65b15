// A wake-up signal one thread raises and another waits for together with
// its sockets: a thread blocked in a readiness wait on a connection can be
// woken at once when work is handed to it.
//
// The signal is a handle that the socket readiness waits of net.h accept
// (NetWaitReadableMany): it reads as readable from the first NetWakeRaise
// until NetWakeClear. Raising it again while it is raised changes nothing,
// so a burst of hand-overs costs one wake-up.
//
// Threads: NetWakeRaise may be called from any thread, any number of times;
// NetWakeClear and the wait belong to the thread that is woken.
#ifndef PLATFORM_WAKE_H
#define PLATFORM_WAKE_H

#include "net.h"

// A new signal, not raised; NET_INVALID_SOCKET when the system has none left
// (last error set).
NET_SOCKET NetWakeCreate();
// Closes the signal; nothing may wait on it or raise it any more.
void NetWakeClose(NET_SOCKET wake);

// Raises the signal. Never blocks.
void NetWakeRaise(NET_SOCKET wake);
// Lowers the signal. Never blocks. A raise that comes after the clear is
// kept, so the waker checks its work after clearing, never before.
void NetWakeClear(NET_SOCKET wake);

// Waits up to ms milliseconds for the signal to be raised, without lowering
// it. True when it is raised; false on time-out or error.
bool NetWakeWait(NET_SOCKET wake, int ms);

#endif
