// Deckhand's options that the fixed-size settings record has no room for,
// kept in a small text file of their own in Deckhand's folder
// ("deckhand_options.txt"), one "name=value" a line:
//
//     reconnect_on_drop=1
//     notify_on_requests=1
//     request_retention_days=90
//
// Unknown names, damaged lines and a missing file leave the defaults; the
// settings record and its file are not touched.
//
// Threads: plain functions on a value; the caller serialises use of one
// ExtraOptions (Deckhand loads at start and saves at exit on the GUI thread).
#pragma once

#include <string>

struct ExtraOptions {
    // "Reconnect when the connection drops".
    bool reconnect_on_drop = true;
    // "Show a notification for requests".
    bool notify_on_requests = true;
    // "Keep the request history for ... days" (0: for ever); see
    // request_record.h.
    int request_retention_days = 90;
};

// The options file in Deckhand's folder.
std::string ExtraOptionsPath();

// Fills *out from path, starting from the defaults. A missing file is no
// failure; an unreadable one returns false with the defaults in *out.
bool LoadExtraOptions(const std::string& path, ExtraOptions* out);

// Writes the options atomically (see textfile.h). false with the reason in
// *error (when given) when the file could not be written.
bool SaveExtraOptions(const std::string& path, const ExtraOptions& options, std::string* error);
