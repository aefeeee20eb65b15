// Internal to the engine: what a scan does with songs it could not reach.
// A folder or file that cannot be read, or a music folder that holds no
// music file now (an unmounted share's empty mount point), must not make
// the bot believe its songs were deleted: their rows from the last scan are
// kept in this scan's database. A music folder that stops answering in the
// middle of the walk (a share gone away) ends the scan at once instead.
//
// Job thread only, between BeginKeep and FinishKeep (RunScan's walk).
#pragma once

#include <stdint.h>

#include <string>

// Starts the bookkeeping of one walk over the given music folders (slot
// order, each ending in the separator; "" for an empty slot).
void BeginKeep(const std::string roots[3]);

// The walk could not list folder (ending in the separator): err is the
// system's reason. opened: the listing began and failed part way. An entry
// that vanished (ENOENT) is simply gone unless it is a music folder itself
// or dangling is set (a link whose target is missing, as on an unmounted
// share). Returns true when the walk must end: the music folder above it
// stopped answering (see ScanFolderLost).
bool NoteUnreadableFolder(const std::string& folder, int err, bool opened = false, bool dangling = false);

// The same for one music file (its full path and song ID): its status or
// its content could not be read. Its cached row is kept. Returns true when
// the walk must end.
bool NoteUnreadableFile(const std::string& path, uint32_t id, int err, bool dangling = false);

// The walk of music folder slot (0-2) met a music file (whatever became of
// it): the folder is not empty.
void NoteMusicFound(int slot);

// True once a music folder stopped answering in this walk; the walk reads
// nothing more.
bool ScanFolderLost();

// After the walk (not when it ended early): keeps the last scan's songs of
// what could not be read and of music folders that hold no music file now
// (unless the removal was accepted), one log line each, and adds them to
// songCount, totalLength and keptCount.
void FinishKeep();

// The status text of a lost music folder ("" when none was lost).
std::string FolderLostText();
