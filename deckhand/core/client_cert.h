// Deckhand's SSL client certificate: where it comes from, so that every
// installed Deckhand can offer SSL whatever folder it was started from.
//
// Sources, in this order; the first that loads is used:
//   1. "client.pem" in the working folder (a station that hands its DJs a
//      certificate); Studio_Init has already tried it.
//   2. "client.pem" in Deckhand's own folder (textfile.h).
//   3. When neither exists: a new key and self-signed certificate (named
//      "Deckhand", valid for ten years) made at start-up and written to
//      source 2's place, readable by the user only. An existing file is never
//      replaced, not even one that cannot be used.
// A file that exists but cannot be used has its OpenSSL lines printed on
// standard error, and the next source is tried. A file that is simply absent
// prints nothing.
//
// Trace lines (DebugLog), one of:
//   "Client certificate: <absolute path> (SHA-256 <AB:01:...>)", with
//   " (new)" after it when source 3 made the file just now;
//   "SSL is not available: <why each source failed>", after which the first
//   connect that tries SSL shows the same line on the response line.
//
// Threads: the GUI thread at start-up, after Studio_Init and before the
// network thread runs.
#pragma once

#include <string>

struct ClientCertificate {
    bool loaded = false;      // SSL can be offered
    bool created = false;     // source 3 made the file during this call
    std::string path;         // the file in use, absolute where it can be resolved
    std::string fingerprint;  // its SHA-256 fingerprint, "AB:01:..."
    std::string problem;      // when not loaded: why, source by source
};

// The lifetime of a certificate made by source 3.
constexpr int kClientCertificateDays = 3650;

// Puts the first usable source into the session (Studio_LoadCertificate)
// and writes the trace line. dataFolder: where source 2 lives (ends in the
// path separator, "" for the working folder); DeckhandDataFolder() when
// the program runs.
ClientCertificate SetUpClientCertificate(const std::string& dataFolder);
