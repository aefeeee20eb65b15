// The system side of the socket library: socket handles, the system's last
// socket error and its text, non-blocking control, options that differ in
// shape between systems, and readiness waits. Everything here is a thin
// wrapper; callers keep all policy.
//
// Error numbers are the system's (errno values). Failed name lookups are
// reported through NetResolverError, which turns the resolver's result into
// a number that NetErrorText can explain. All functions are safe to call from
// any thread; the last error is per thread.

#ifndef PLATFORM_NET_H
#define PLATFORM_NET_H

#include <stddef.h>
#include <stdint.h>

struct sockaddr;
struct timeval;

typedef int NET_SOCKET;
#define NET_INVALID_SOCKET (-1)

// Start-up and shut-down of the system socket layer. Start-up makes a
// write to a connection the peer has closed fail with an error instead of
// ending the process.
bool NetStartup();
void NetShutdown();

// The calling thread's last socket error, and setting it.
int NetLastError();
void NetSetLastError(int n);
// Writes the system's text for n into buf (at most size - 1 characters and
// a NUL). Returns false, leaving buf untouched, when the system has no text.
bool NetErrorText(int n, char *buf, size_t size);
// n means "no error", "would block" or "in progress": not worth printing.
bool NetIsQuietError(int n);
// n is what a blocking call reports when its socket time-out ran out.
bool NetIsTimeoutError(int n);
// n is the host's "connection refused": it is up, but nothing listens on
// that port.
bool NetIsRefusedError(int n);
// Turns a getaddrinfo result into an error number and makes it the last
// error (0 stays 0). Lookup failures keep the resolver's code, which is
// negative and so never collides with a system number; a failure inside the
// system gives the system's number.
int NetResolverError(int gai_result);

NET_SOCKET NetSocket(int family, int type, int protocol);
int NetClose(NET_SOCKET s);  // 0 or -1
// Ends both directions of a connection without releasing the descriptor:
// a wait or a blocking call on it, in any thread, returns at once. 0 or -1.
int NetShutdownBoth(NET_SOCKET s);
bool NetSocketValid(NET_SOCKET s);

// Address operations; 0 or -1 (last error set). Lengths are in bytes.
int NetConnect(NET_SOCKET s, const struct sockaddr *addr, int len);
int NetBind(NET_SOCKET s, const struct sockaddr *addr, int len);
int NetListen(NET_SOCKET s, int backlog);
// The new socket or NET_INVALID_SOCKET. addr may be NULL; *len in: its
// size, out: the address length.
NET_SOCKET NetAccept(NET_SOCKET s, struct sockaddr *addr, int *len);
int NetPeerName(NET_SOCKET s, struct sockaddr *addr, int *len);

int NetSetNonBlocking(NET_SOCKET s, bool on);  // 0 or -1
// Receive (recv true) or send time-out in milliseconds; 0 means none.
int NetSetTimeout(NET_SOCKET s, bool recv, int ms);
// The socket's receive (recv true) or send time-out in milliseconds: 0 when
// none is set, -1 when it cannot be read.
int NetGetTimeout(NET_SOCKET s, bool recv);
int NetSetLinger(NET_SOCKET s, bool on, uint16_t seconds);
enum NetFlagOption { NET_OPT_REUSEADDR, NET_OPT_NODELAY, NET_OPT_KEEPALIVE, NET_OPT_BROADCAST };
int NetSetFlag(NET_SOCKET s, NetFlagOption option, bool on);
// Whether a datagram socket reports connection resets; false when the
// system has no such control.
bool NetSetUdpConnReset(NET_SOCKET s, bool report);
// The error a non-blocking connect ended with (0: none), -1 when unknown.
int NetPendingError(NET_SOCKET s);
// Drops a stream socket's pending or failed connect so it can connect to
// another address.
void NetDissolve(NET_SOCKET s);

// Stream and datagram transfer; the results are the system's (-1 on error,
// last error set). A send never raises a signal.
long NetSend(NET_SOCKET s, const void *data, size_t len);
long NetRecv(NET_SOCKET s, void *buf, size_t len, bool peek);
long NetSendTo(NET_SOCKET s, const void *data, size_t len, const struct sockaddr *to, int tolen);
// from: an area of fromlen bytes; fromlen is updated.
long NetRecvFrom(NET_SOCKET s, void *buf, size_t len, bool peek, struct sockaddr *from, int *fromlen);

// The peer has ended its sending: nothing will arrive beyond what is
// already queued. Does not wait.
bool NetPeerClosed(NET_SOCKET s);

// Readiness waits. tv NULL waits without limit. Result: number of ready
// sockets, 0 on time-out, -1 on error (last error set). A socket with an
// error or a closed peer counts as ready.
int NetWaitReadable(NET_SOCKET s, const struct timeval *tv);
int NetWaitWritable(NET_SOCKET s, const struct timeval *tv);
// Waits for any of n sockets; ready[i] is set to whether socks[i] is
// readable.
int NetWaitReadableMany(const NET_SOCKET *socks, bool *ready, int n, const struct timeval *tv);

// A monotonic clock in milliseconds, for deadlines.
int64_t NetNowMs();

// Fills len bytes from the system's secure random source; false on failure.
bool NetSecureRandom(void *buf, size_t len);

#endif
