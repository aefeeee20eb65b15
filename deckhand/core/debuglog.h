// Deckhand's trace log: every line goes to standard output and, in debug
// mode, also as one UDP datagram to the debug channel's destination, so that
// a listener elsewhere on the network can follow a running client.
//
// Use: the program sets debug_mode from its command line and, in debug mode,
// opens the channel once with OpenDebugChannel() (default destination: the
// broadcast address 255.255.255.255, port 3434). Tests and tools pass a
// loopback address and a port of their own; nothing but the program itself
// ever uses the default. CloseDebugChannel() at exit.
//
// Threads: DebugLog may be called from any thread at any time, also before
// the channel is opened and after it is closed. Open and Close run on one
// thread (the GUI thread) while no other thread is inside DebugLog's send:
// in practice before the network thread starts and after it has ended.
#pragma once

// Set from the command line before the channel is opened; false at start.
extern bool debug_mode;

// Formats printf-style into an 8192-byte buffer (at most 8191 characters
// remain; longer output is cut), writes the text to standard output and, when
// debug_mode is on and the channel is open, sends it without a terminating
// NUL as one datagram to the channel's destination. A failed send is ignored.
void DebugLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Creates the channel: an IPv4 UDP socket with broadcasting allowed, sending
// to address:port. Returns false (DebugLog then writes to standard output
// only) when the socket cannot be made. Opening again replaces the channel.
bool OpenDebugChannel(const char* address = "255.255.255.255", int port = 3434);

// Closes the channel's socket and releases its socket library object. Safe
// when no channel is open.
void CloseDebugChannel();
