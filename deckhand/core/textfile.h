// Small text files of Deckhand's own (the certificate pins, the extra
// options): where they go, and replacing one whole so that a crash or a full
// disk never leaves half a file.
//
// Threads: any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The folder of Deckhand's settings file, ending in the path separator: the
// per-user application-data folder, or "" (the current folder) when the
// system gives none.
std::string UserAppDataFolder();

// Deckhand's own folder, ending in the path separator: "Lumacast/deckhand/"
// in the per-user application-data folder, where its pins, options, client
// certificate and request record live under names of its own; "" (the
// current folder) when the system gives no data folder. Not made here (see
// data_folder.h).
std::string DeckhandDataFolder();

// Replaces the file at path with text (any bytes) through the platform's
// atomic writer: a new file of this call's own beside it
// (<name>.<random>.tmp, readable by the user only), every write and the
// close checked, forced to the disk and renamed over the old one (a file
// with a second hard link is rewritten in place instead). A path that is a
// symbolic link updates the file it points to. Two writers of one file at
// once each leave a complete version; the later one stays. Returns false,
// with the reason in *error when given, and then the old file is left as it
// was and no temporary file remains; *notCreated (when given) tells whether
// the new file could not even be made.
bool WriteTextFileAtomically(const std::string& path, const std::string& text, std::string* error,
                             bool* notCreated = nullptr);

// Creates the file at path with text, readable and writable by the user only
// (mode 0600), the way WriteTextFileAtomically writes, but never over
// anything that already has that name (a file, a link): then *existed (when
// given) is true and that file is left untouched. Other readers see no file
// or the whole file. false with the reason in *error (when given); no
// temporary file remains.
bool CreateTextFileAtomically(const std::string& path, const std::string& text, std::string* error,
                              bool* existed = nullptr);

// Reads a file into *text, at most limit bytes of it (a damaged or foreign
// file must not fill the memory). false when it cannot be opened or read;
// *missing (when given) tells whether it simply does not exist.
bool ReadTextFile(const std::string& path, std::string* text, bool* missing, size_t limit);

// The lines of text, split at '\n', each without a trailing '\r' (a file
// edited on Windows reads the same). A last line without '\n' counts; the
// end of the text after a final '\n' is no further line.
std::vector<std::string> SplitLines(const std::string& text);
