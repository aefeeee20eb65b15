// libstudio: the one remote-control session of the process with the bot.
//
// The session holds the connection, copies of the credentials it was opened
// with, the client name sent in the login, what the login reply said about
// the user, and a sink for human-readable messages.
//
// Threads: every operation except Studio_SetClientName, Studio_IsReady,
// Studio_IsSSL and the user-level getters takes the session's recursive lock,
// so a GUI thread and a network thread may both call in; a caller blocks at
// most for the time-outs below while another thread is inside. The log sink
// runs with that lock held on whichever thread is inside the session: it must
// not wait for another thread that may itself be waiting for the session.
//
// Time-outs: TCP connect 5 s, send readiness 15 s, reply and receive
// readiness 30 s.
//
// Errors are values: operations return false / -1 and explain why through the
// log sink (each message ends in a line feed). The password is never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "studio_protocol.h"

// printf-style message sink.
typedef void (*StudioLogSink)(const char* format, ...);

// Who the bot is, as the connect sees it. Both hooks run on the connecting
// thread with the session lock held: they must answer from what they hold
// (a pin file, a flag) and never wait for another thread. context is passed
// back unchanged. A hook left null counts as "no" / "go on".
struct StudioPeerPolicy {
    void* context;
    // True when host:port must not be logged in to without SSL, even in
    // STUDIO_MODE_AUTO (its certificate is pinned): a bot that declines the
    // upgrade, or a client without a usable certificate file, then fails the
    // connect before the login text is sent. Not asked in STUDIO_MODE_PLAIN,
    // which the DJ chose on purpose.
    bool (*ssl_required)(void* context, const char* host, unsigned int port);
    // Called after the SSL handshake and before the login text is sent, with
    // the bot's certificate fingerprint (SHA-256, "AB:01:..."). true goes on;
    // false ends the connect with nothing more sent, and the session logs
    // "Error: " followed by what the hook wrote into why (a NUL-terminated
    // text of at most why_size bytes, e.g. which fingerprints differ).
    bool (*accept_peer)(void* context, const char* host, unsigned int port, const char* fingerprint, char* why,
                        size_t why_size);
};

// Connection modes.
enum : int {
    STUDIO_MODE_AUTO = 0,   // SSL tried; on failure the login goes on plain
    STUDIO_MODE_SSL = 1,    // SSL required; without it the connect fails
    STUDIO_MODE_PLAIN = 2,  // SSL not tried (as is every mode above 2)
};

// Starts the session: creates its lock and socket library object, resets
// every field (client name "libstudio/1.03", sink writing to standard output)
// and, when "client.pem" exists in the working directory, loads it as SSL
// certificate and key (Studio_LoadCertificate). A file that is not there is
// no error and prints nothing. Without a certificate SSL is never offered
// until Studio_LoadCertificate succeeds. Call once before any other
// operation (a second call while initialised does nothing). Not
// thread-safe: call before other threads use the session.
void Studio_Init();

// Loads the SSL certificate and private key for every later connect from
// one PEM file, in place of any loaded before. true when loaded. On false no
// certificate is loaded any more (SSL is not offered), OpenSSL's lines about
// the file have been printed on standard error, and "<path>: <reason>" is
// kept as the reason that the next connect that would try SSL reports (see
// Studio_SetNoCertificateReason). Takes the lock.
bool Studio_LoadCertificate(const char* path);

// The file and SHA-256 fingerprint ("AB:01:...") of the certificate in use;
// false, both left as they were, when none is loaded. Takes the lock.
bool Studio_GetCertificate(std::string* path, std::string* fingerprint);

// Why no certificate is loaded: the text kept by the last failed load, or
// "client.pem was not found in the working folder" after a Studio_Init that
// found none; "" while a certificate is loaded. Takes the lock.
std::string Studio_NoCertificateReason();

// Replaces that reason. While no certificate is loaded, the first connect in
// a mode that tries SSL logs "SSL is not available: <reason>" once (per
// Studio_Init) before it goes on as the mode says. Takes the lock.
void Studio_SetNoCertificateReason(const char* why);

// Disconnects and destroys what Studio_Init made. Safe without Studio_Init.
// Not thread-safe: call after other threads stopped using the session.
void Studio_Shutdown();

// Installs the message sink; null drops every message from now on.
void Studio_SetLogSink(StudioLogSink sink);

// Installs the peer policy used by every later connect (copied); null
// removes it, and the connect then trusts any certificate and lets Auto fall
// back to plain text. Takes the lock.
void Studio_SetPeerPolicy(const StudioPeerPolicy* policy);

// Sets the name sent in the next login; keeps at most its first 63 bytes.
// Takes no lock: call from the thread that is about to connect.
void Studio_SetClientName(const char* name);

// Closes any earlier connection, then connects (port 0 means 10001), upgrades
// to SSL as the mode says and logs in. Returns true when logged in; on false
// the session is idle and the sink has been told why (except when host, user
// or password is null, which fails silently). A login text that would exceed
// 1023 bytes is refused before anything is sent. A handshake that fails
// after the bot agreed to SSL ends the connect, in every mode: the login is
// never sent over a connection in an unknown state; the sink gets the
// handshake's reason ("Error: %s") and then "Error: Could not connect with
// SSL!". The peer policy (above)
// may demand SSL or refuse the bot's certificate; either ends the connect
// before any login byte is sent. Studio_LastConnectOutcome tells how it ended.
bool Studio_Connect(const char* host, const char* user, unsigned int port, const char* password,
                    int mode);

// Studio_Connect for a caller that looks for a bot coming back: when the
// host refuses the connection (nothing listens on the port) it fails with
// outcome STUDIO_OUTCOME_NOT_LISTENING and tells the sink nothing; the bot
// sees nothing either. Everything past that point (a time-out, SSL, the
// login and their messages) is Studio_Connect's.
bool Studio_ConnectQuietly(const char* host, const char* user, unsigned int port, const char* password,
                           int mode);

// How the last Studio_Connect ended, for a caller that decides whether
// trying again can help (a reconnect loop retries only after
// STUDIO_OUTCOME_NETWORK or STUDIO_OUTCOME_NOT_LISTENING). Takes the lock.
enum StudioOutcome : int {
    STUDIO_OUTCOME_NONE = 0,          // no connect yet, or bad arguments
    STUDIO_OUTCOME_LOGGED_IN = 1,
    STUDIO_OUTCOME_NETWORK = 2,       // no connection, or it failed or went quiet
                                      // before the login reply came
    STUDIO_OUTCOME_REFUSED = 3,       // the bot refused the login (or sent a
                                      // version-5 reply without flags)
    STUDIO_OUTCOME_NO_SSL = 4,        // SSL was required (mode or policy) and the
                                      // bot or this client could not provide it
    STUDIO_OUTCOME_PEER_REFUSED = 5,  // the policy refused the bot's certificate
    STUDIO_OUTCOME_CANCELLED = 6,     // Studio_HoldLogin held it
    STUDIO_OUTCOME_NOT_LISTENING = 7, // the host refused the connection:
                                      // nothing listens on the port (yet)
};
StudioOutcome Studio_LastConnectOutcome();

// Closes the connection (ending SSL on it) and forgets the credentials.
void Studio_Disconnect();

// While held, every connect fails (outcome STUDIO_OUTCOME_CANCELLED, the sink
// told "The connect was cancelled") and sends no login text from then on; a
// connect that is waiting for the bot when the hold starts is woken at once
// (its connection is shut down) and ends. Any thread; never waits for the
// session lock. Stays until released with false.
void Studio_HoldLogin(bool hold);

// Sends header and header.length bytes of data. True when all went out.
// Refuses a length above 4096 before anything is sent. Needs a connection but
// not a completed login. A failure leaves the session as it was; the caller
// decides whether to disconnect.
bool Studio_SendPacket(const PacketHeader& header, const void* data);

// Reads one packet: the header into `header`, its data into buffer (cleared
// first, all `size` bytes). True when the whole packet was read. When the
// data is longer than size (or buffer is null and length is not 0) it fails
// with the data left unread: the stream is out of step and the caller must
// disconnect. Fails silently without a connection.
bool Studio_RecvPacket(PacketHeader& header, void* buffer, size_t size);

// Sends header and the first header.length bytes of buffer, waits up to 30 s
// for one reply and reads it into header and buffer. buffer must hold at
// least 1024 bytes and header.length must not exceed the buffer. A reply
// with more than 1024 data bytes fails as in Studio_RecvPacket, its data
// left unread. A wait that ends without data fails without a message.
bool Studio_SendAndWait(PacketHeader& header, void* buffer);

// Waits for incoming data while logged in, holding the session lock for the
// whole wait. Returns 1 when data is waiting (also when SSL has decrypted
// bytes buffered), 0 on time-out, -1 when not logged in or on error.
int Studio_WaitForData(long seconds, long microseconds);

// Studio_WaitForData that also ends when wake (a handle from NetWakeCreate,
// platform/wake.h; -1 for none) is raised, so the waiting thread can be
// handed work at once. Returns 1 when data is waiting (checked first, so
// data is never passed over for a wake-up), 2 when woken, 0 on time-out, -1
// when not logged in or on error. Does not lower wake. Holds the session
// lock for the whole wait.
int Studio_WaitForDataOrWake(long seconds, long microseconds, int wake);

// Lock-free reads of two flags; act on them only through an operation that
// checks again.
bool Studio_IsReady();
bool Studio_IsSSL();

// What the last successful login reply said: the user level, and the user
// flags when the bot sent them (version-5 bots, level 0). Returns whether
// flags were received; flags is written only then. Takes the lock.
uint8_t Studio_GetUserLevel();
bool Studio_GetUserFlags(uint32_t* flags);
