// Deckhand's own folder (textfile.h: DeckhandDataFolder) made at start-up,
// and its files moved there from where earlier versions kept them, directly
// in the per-user application-data folder under generic names.
//
// Moved, each by a rename: deckhand_pins.txt, deckhand_options.txt and
// client.pem. When a file exists at both places the new place wins: the old
// file is left where it is and named once in the trace. The settings file
// stays where it is (settings.h).
//
// Threads: the GUI thread at start-up, before anything reads those files.
#pragma once

#include <string>
#include <vector>

// The files that live in Deckhand's own folder and once lay in the
// application-data folder.
extern const char* const kMovedDeckhandFiles[3];

// Makes the folder newFolder (mode 0700) with its "requests" folder, and
// moves each file of kMovedDeckhandFiles from oldFolder into it. Both end
// in the path separator. Returns the trace lines it wrote (DebugLog), for
// the tests.
std::vector<std::string> PrepareDeckhandFolder(const std::string& oldFolder, const std::string& newFolder);

// PrepareDeckhandFolder(UserAppDataFolder(), DeckhandDataFolder()), when the
// system gives a data folder.
void PrepareDeckhandFolder();
