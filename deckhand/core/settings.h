// Deckhand's settings file: the saved connections, the connection chosen
// last and the two options, kept in one fixed-size record that is stored as
// one scrambled binary file.
//
// Use:
//   1. At start-up, on the all-zero record, call LoadSettings(). When it
//      returns false, turn beep_on_request on.
//   2. The dialogs read and change gClientSettings in memory.
//   3. At exit, after the network thread has ended, call
//      SaveSettingsIfChanged(): a Deckhand that changed nothing leaves the
//      file alone, so it cannot undo what another Deckhand of the same user
//      saved meanwhile. One that changed something writes its whole record.
//
// Files: the main file "parley_deckhand.dat" lives directly in the per-user
// application-data folder (SysGetAppDataFolder; the bare name, that is the
// working folder, when there is none). When the main file cannot be opened,
// "deckhand.dat" in the working folder is read instead; it is never written.
//
// Messages: refusals go to the user through SysMessageBox (platform/sys.h)
// with the caption "Error"; the GUI installs a hook that shows a real box,
// tests install one that records. The file is closed before a message shows.
//
// Threads: the record has no lock. LoadSettings and SaveSettings run on the
// GUI thread while no other thread uses the record (before the network
// thread starts, after it has ended).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the settings record is the file layout: a big-endian host must convert its numbers"
#endif

#pragma pack(push, 1)

// One saved connection. Texts are 8-bit and NUL-terminated inside their
// field; bytes behind the terminator are whatever the slot held. An empty
// name marks a free slot; used slots are kept contiguous from slot 0.
struct ConnectionEntry {
    char name[128];
    char host[128];
    uint16_t port;      // 0: not set
    uint16_t mode;      // 0 Auto, 1 SSL Encrypted, 2 Plain (see libstudio.h)
    char user[64];
    char password[64];
};

// The record, which is also the file layout before scrambling (numbers
// little-endian). Flags are bytes, not bool: a loaded file may hold any value
// in them, and any nonzero value means on.
struct ClientSettings {
    uint8_t revision;           // 5 in every file written
    uint8_t reserved1[3];
    int32_t current_index;      // 0..31, the connection chosen last
    uint8_t reserved2[4];
    ConnectionEntry connections[32];
    uint8_t beep_on_request;    // play a sound when requests arrive
    uint8_t stay_on_top;        // keep the main window above the others
    uint8_t reserved3[2];
};

#pragma pack(pop)

static_assert(sizeof(ConnectionEntry) == 388, "ConnectionEntry is 388 bytes on disk");
static_assert(offsetof(ConnectionEntry, host) == 128, "ConnectionEntry layout");
static_assert(offsetof(ConnectionEntry, port) == 256, "ConnectionEntry layout");
static_assert(offsetof(ConnectionEntry, mode) == 258, "ConnectionEntry layout");
static_assert(offsetof(ConnectionEntry, user) == 260, "ConnectionEntry layout");
static_assert(offsetof(ConnectionEntry, password) == 324, "ConnectionEntry layout");
static_assert(sizeof(ClientSettings) == 12432, "ClientSettings is 12432 bytes on disk");
static_assert(offsetof(ClientSettings, current_index) == 4, "ClientSettings layout");
static_assert(offsetof(ClientSettings, connections) == 12, "ClientSettings layout");
static_assert(offsetof(ClientSettings, beep_on_request) == 12428, "ClientSettings layout");
static_assert(offsetof(ClientSettings, stay_on_top) == 12429, "ClientSettings layout");

constexpr int kMaxConnections = 32;

// The one record of the process; zero until LoadSettings fills it.
extern ClientSettings gClientSettings;

// Reads the settings file into gClientSettings. Returns true when a file was
// read into the record. Returns false, silently, when neither the main nor
// the fallback file can be opened (record untouched); with the message
// "Unknown config file format!\n" for a file of no known size (record
// untouched); with "Unknown config file revision!\n" for a scrambled record
// of the wrong revision (record cleared to zero). After any load a
// current_index outside 0..31 is 0. Text fields copied from older layouts are
// cut to their destination and always terminated.
bool LoadSettings();

// Writes gClientSettings (revision set to 5) to the main file, unless the
// whole record is zero. The file is written beside its target and swapped in,
// so a failed or partial save leaves the previous file as it was; a main file
// that is a symbolic link is replaced where the link points. A new file is
// readable and writable by the user only (it holds passwords). Shows "Error
// opening config file for write!\n" when the file cannot be created and
// returns false; returns false without a message when a later write, sync or
// the swap fails. True when the file was written or nothing needed writing.
bool SaveSettings();

// Whether two records say the same: index, both options (as on/off) and
// every connection's texts, port and mode. The revision, reserved bytes and
// bytes behind a text's terminator do not count.
bool SameSettings(const ClientSettings& a, const ClientSettings& b);

// Whether gClientSettings says something else than the main file held when
// this process last loaded it (in the current layout) or saved it. True when
// the record came from no file, from the fallback file or an older layout,
// or after SetSettingsPaths.
bool SettingsChangedSinceStored();

// SaveSettings() when SettingsChangedSinceStored(), else nothing (true).
bool SaveSettingsIfChanged();

// Scrambles or unscrambles buffer in place; the operation is its own inverse.
// Used with the lengths 12428 and 12432, but any length is handled.
void ScrambleSettings(unsigned char* buffer, size_t length);

// The path LoadSettings tries first and SaveSettings writes.
std::string SettingsMainPath();

// Test seam: overrides the main and fallback paths. nullptr for either
// restores its default (the data-folder file, "deckhand.dat").
void SetSettingsPaths(const char* mainPath, const char* fallbackPath);
