/*
 * Keeps certificate fingerprints for bots, keyed by "host:port", in a text file, and decides
 * whether a bot's SSL peer is accepted. Load rebuilds the map from the file; Pin and Forget change
 * it and rewrite the whole file under the same mutex. Policy hands the session this store as a
 * context pointer plus two callbacks: one requires SSL once a key is pinned, the other pins a
 * first-seen fingerprint, accepts a match, or records a mismatch that TakeMismatch hands out once.
 * Every lookup goes through Key, so host case and port 0 compare equal to their normalized forms.
 */
#include "pinstore.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "textfile.h"

namespace {

constexpr unsigned int kDefaultPort = 10001;  // what the connect uses for port 0
// 32 pairs of hex digits with a colon between each pair: 32 * 3 - 1 = 95 characters.
constexpr size_t kFingerprintLength = 32 * 3 - 1;
// Far more than any DJ's list of bots; a bigger file is not ours.
constexpr size_t kMaxFileBytes = 1 << 20;
constexpr size_t kMaxHostLength = 255;

// A host that can stand in one line of the file and be read back as it was.
bool HostIsUsable(const std::string& host)
{
    if (host.empty() || host.size() > kMaxHostLength)
        return false;
    // These bytes are refused because Load splits a line at its first space, SplitKey treats a
    // leading '[' as an IPv6 key, and a line starting with '#' is skipped as a comment.
    for (unsigned char ch : host)
        if (ch <= ' ' || ch == 0x7F || ch == '[' || ch == ']' || ch == '#')
            return false;
    return true;
}

std::string Lower(const std::string& s)
{
    std::string out = s;
    for (char& ch : out)
        ch = (char)tolower((unsigned char)ch);
    return out;
}

// Splits "host:port" or "[v6]:port"; false when it has not that shape.
bool SplitKey(const std::string& key, std::string* host, unsigned int* port)
{
    size_t colon;
    // In the bracketed form the host lies between '[' and the first "]:", so "[::1]:10001" gives
    // the host "::1" with colon at the ':' after ']'.
    if (!key.empty() && key[0] == '[') {
        size_t close = key.find("]:");
        if (close == std::string::npos)
            return false;
        *host = key.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = key.rfind(':');
        if (colon == std::string::npos)
            return false;
        *host = key.substr(0, colon);
        // An unbracketed host with a colon is refused, so a bare IPv6 address is never split at
        // its last colon.
        if (host->find(':') != std::string::npos)
            return false;
    }
    std::string digits = key.substr(colon + 1);
    if (digits.empty() || digits.size() > 5)
        return false;
    for (char ch : digits)
        if (!isdigit((unsigned char)ch))
            return false;
    unsigned long v = strtoul(digits.c_str(), nullptr, 10);
    // Port 0 is refused even though Key maps it to the default, because Key never writes 0.
    if (v == 0 || v > 65535 || !HostIsUsable(*host))
        return false;
    *port = (unsigned int)v;
    return true;
}

void CopyWhy(char* why, size_t size, const std::string& text)
{
    if (!why || size == 0)
        return;
    snprintf(why, size, "%s", text.c_str());
}

}  // namespace

std::string PinStore::DefaultPath()
{
    return DeckhandDataFolder() + "deckhand_pins.txt";
}

PinStore::PinStore(const std::string& path) : path_(path) {}

std::string PinStore::NormalizeFingerprint(const std::string& text)
{
    if (text.size() != kFingerprintLength)
        return "";
    std::string out = text;
    for (size_t i = 0; i < out.size(); i++) {
        unsigned char ch = (unsigned char)out[i];
        // Indexes 2, 5, 8, ... must be ':' and all others hex digits; letters are upper-cased so
        // "ab:..." and "AB:..." normalize to the same text.
        if (i % 3 == 2) {
            if (ch != ':')
                return "";
        } else if (!isxdigit(ch)) {
            return "";
        }
        out[i] = (char)toupper(ch);
    }
    return out;
}

std::string PinStore::Key(const std::string& host, unsigned int port)
{
    if (port == 0)
        port = kDefaultPort;
    std::string h = Lower(host);
    // A host with a colon is bracketed, so Key("::1", 0) gives "[::1]:10001", which SplitKey reads
    // back as host "::1" and port 10001.
    if (h.find(':') != std::string::npos)
        h = "[" + h + "]";
    return h + ":" + std::to_string(port);
}

bool PinStore::Load()
{
    std::string text;
    bool missing = false;
    // The file is read before the lock is taken; the map is then cleared either way, so a failed
    // read leaves an empty store with error_ set, while a missing file is simply an empty store.
    bool ok = ReadTextFile(path_, &text, &missing, kMaxFileBytes);
    std::lock_guard<std::mutex> hold(mutex_);
    pins_.clear();
    if (!ok) {
        if (missing)
            return true;
        error_ = "cannot read " + path_;
        return false;
    }
    for (const std::string& line : SplitLines(text)) {
        if (line.empty() || line[0] == '#')
            continue;
        // The key is everything before the first space and the fingerprint everything after it; a
        // line failing either check is skipped, and a later line for the same key overwrites an
        // earlier one.
        size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        std::string host;
        unsigned int port = 0;
        std::string fingerprint = NormalizeFingerprint(line.substr(space + 1));
        if (fingerprint.empty() || !SplitKey(line.substr(0, space), &host, &port))
            continue;
        pins_[Key(host, port)] = fingerprint;
    }
    return true;
}

bool PinStore::Find(const std::string& host, unsigned int port, std::string* fingerprint) const
{
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = pins_.find(Key(host, port));
    if (it == pins_.end())
        return false;
    if (fingerprint)
        *fingerprint = it->second;
    return true;
}

bool PinStore::IsPinned(const std::string& host, unsigned int port) const
{
    return Find(host, port, nullptr);
}

// The caller holds mutex_. The file is rebuilt from the two fixed header lines and pins_ alone, so
// any other comment lines in it are dropped.
bool PinStore::SaveLocked()
{
    std::string text =
        "# Deckhand certificate pins: host:port and the SHA-256 fingerprint of the bot's certificate.\n"
        "# Delete a line to trust that bot's next certificate as if it were the first.\n";
    for (const auto& pin : pins_)
        text += pin.first + " " + pin.second + "\n";
    return WriteTextFileAtomically(path_, text, &error_);
}

bool PinStore::Pin(const std::string& host, unsigned int port, const std::string& fingerprint)
{
    std::string normal = NormalizeFingerprint(fingerprint);
    std::lock_guard<std::mutex> hold(mutex_);
    if (normal.empty() || !HostIsUsable(host)) {
        error_ = "cannot pin " + host + ": not a usable host name or fingerprint";
        return false;
    }
    // The pin stays in the map even when the save fails; false then reports the write error
    // through error_.
    pins_[Key(host, port)] = normal;
    return SaveLocked();
}

bool PinStore::Forget(const std::string& host, unsigned int port)
{
    std::lock_guard<std::mutex> hold(mutex_);
    if (pins_.erase(Key(host, port)) == 0)
        return false;
    return SaveLocked();
}

// Only one mismatch is held: a newer one overwrites it, and taking it lowers the flag.
bool PinStore::TakeMismatch(PinMismatch* out)
{
    std::lock_guard<std::mutex> hold(mutex_);
    if (!has_mismatch_)
        return false;
    has_mismatch_ = false;
    if (out)
        *out = mismatch_;
    return true;
}

std::string PinStore::LastError() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return error_;
}

StudioPeerPolicy PinStore::Policy()
{
    return StudioPeerPolicy{this, PolicySslRequired, PolicyAcceptPeer};
}

bool PinStore::PolicySslRequired(void* context, const char* host, unsigned int port)
{
    return static_cast<PinStore*>(context)->IsPinned(host, port);
}

bool PinStore::PolicyAcceptPeer(void* context, const char* host, unsigned int port, const char* fingerprint,
                                char* why, size_t why_size)
{
    PinStore* store = static_cast<PinStore*>(context);
    std::string presented = NormalizeFingerprint(fingerprint);
    std::string pinned;
    if (presented.empty()) {
        CopyWhy(why, why_size, "The bot's certificate has no usable fingerprint; the login was not sent");
        return false;
    }
    if (!store->Find(host, port, &pinned)) {
        // First SSL contact with this bot: trust it from now on. A pin that
        // cannot be saved still guards this run.
        store->Pin(host, port, presented);
        return true;
    }
    // Both sides are normalized, so the comparison ignores case.
    if (pinned == presented)
        return true;
    {
        std::lock_guard<std::mutex> hold(store->mutex_);
        store->mismatch_.host = host;
        store->mismatch_.port = port;
        store->mismatch_.pinned = pinned;
        store->mismatch_.presented = presented;
        store->has_mismatch_ = true;
    }
    CopyWhy(why, why_size,
            "The certificate of " + Key(host, port) + " has changed (pinned " + pinned + ", now " + presented +
                "); the login was not sent");
    return false;
}
