// Certificate pins: trust on first use for the bots Deckhand logs in to.
//
// The first SSL login to a host and port stores the SHA-256 fingerprint of
// the bot's certificate. Later connects compare: the same certificate goes on
// silently; a different one stops the connect before the login text (with the
// password) is sent, and the DJ decides whether to trust the new one. Once a
// host:port is pinned, "Auto" demands SSL for it, so a bot that suddenly
// declines SSL is not sent the password either.
//
// The pins live in "deckhand_pins.txt" in Deckhand's folder, one line per
// host:port:
//
//     # comment
//     127.0.0.1:10001 AB:01:...:FF        (32 bytes as upper-case hex pairs)
//     [::1]:10001 AB:01:...:FF            (IPv6 literals in brackets)
//
// Host names are compared without regard to letter case; port 0 stands for
// 10001, as it does for the connect. Lines that do not have this shape are
// ignored (and dropped at the next save). Every change rewrites the whole file
// atomically (see textfile.h).
//
// To reset a pin: PinStore::Forget (the connection manager's forget button),
// or delete the host's line from the file while Deckhand is not running.
//
// Threads: every member may be called from any thread; an internal lock makes
// each call atomic. The policy hooks run on the network thread inside
// Studio_Connect (under the session lock) and take only this internal lock,
// which nothing else holds while waiting for the session.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "libstudio.h"

// A certificate that did not match its pin, kept for the DJ's decision.
struct PinMismatch {
    std::string host;
    unsigned int port = 0;
    std::string pinned;     // fingerprint on file
    std::string presented;  // fingerprint the bot showed this time
};

class PinStore {
public:
    // The pin file in Deckhand's folder (textfile.h).
    static std::string DefaultPath();

    explicit PinStore(const std::string& path);
    PinStore(const PinStore&) = delete;
    PinStore& operator=(const PinStore&) = delete;

    // Reads the file, replacing the pins held. A missing file means no pins
    // and is no failure; an unreadable one keeps no pins and returns false
    // (the reason in LastError). Damaged lines are skipped.
    bool Load();

    // The fingerprint pinned for host:port, when there is one.
    bool Find(const std::string& host, unsigned int port, std::string* fingerprint) const;
    bool IsPinned(const std::string& host, unsigned int port) const;

    // Pins fingerprint ("AB:01:..." in either letter case) for host:port,
    // replacing an older pin, and saves. false when host or fingerprint has
    // not the right shape (nothing changes) or the save failed (the pin is
    // kept in memory for this run; the reason in LastError).
    bool Pin(const std::string& host, unsigned int port, const std::string& fingerprint);

    // Removes the pin of host:port and saves; the next SSL login to it pins
    // again as on first use. true when there was a pin and the file was
    // written.
    bool Forget(const std::string& host, unsigned int port);

    // The last mismatch the policy refused, handed over once: the network
    // thread takes it to ask the DJ. On "trust the new certificate" the
    // caller pins m.presented and connects again.
    bool TakeMismatch(PinMismatch* out);

    std::string LastError() const;

    // Hooks for Studio_SetPeerPolicy that apply this store; the store must
    // outlive the policy's use (remove it with Studio_SetPeerPolicy(nullptr)
    // before destroying the store).
    StudioPeerPolicy Policy();

    // "AB:01:..." in upper case, or "" when text is not 32 hex pairs joined
    // by ':'.
    static std::string NormalizeFingerprint(const std::string& text);

private:
    static std::string Key(const std::string& host, unsigned int port);
    bool SaveLocked();
    static bool PolicySslRequired(void* context, const char* host, unsigned int port);
    static bool PolicyAcceptPeer(void* context, const char* host, unsigned int port, const char* fingerprint,
                                 char* why, size_t why_size);

    std::string path_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> pins_;  // key "host:port" -> fingerprint
    bool has_mismatch_ = false;
    PinMismatch mismatch_;
    std::string error_;
};
