// Feeds arbitrary bytes to Deckhand's settings loader as the settings file,
// at the input's own size and stretched to each size that holds a scrambled
// record (libFuzzer's inputs stay far below those by default). Besides
// crashes and sanitizer reports it stops on:
//  - a loaded record with a text field that does not end inside its field,
//    or a current_index outside 0..31;
//  - a load that fails without a message although a file was there, or one
//    that refuses the file but leaves a record that is not zero;
//  - a loaded record that, saved and loaded again, is not the same.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "settings.h"
#include "sys.h"

namespace {

// A private working folder, on a memory file system when there is one:
// every save syncs its file to the disk.
char g_dir[64];
int g_messages = 0;

void CountMessage(const char*, const char*) { ++g_messages; }

void RemoveFiles() {
    unlink("in.dat");
    unlink("saved.dat");
    if (chdir("/") == 0) rmdir(g_dir);
}

void WriteFile(const char* name, const uint8_t* data, size_t size) {
    FILE* f = fopen(name, "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();
}

bool Terminated(const char* field, size_t size) {
    return memchr(field, 0, size) != nullptr;
}

void CheckRecord() {
    if (gClientSettings.current_index < 0 || gClientSettings.current_index >= kMaxConnections) abort();
    for (const ConnectionEntry& c : gClientSettings.connections) {
        if (!Terminated(c.name, sizeof c.name) || !Terminated(c.host, sizeof c.host) ||
            !Terminated(c.user, sizeof c.user) || !Terminated(c.password, sizeof c.password))
            abort();
    }
}

bool IsZero(const ClientSettings& s) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&s);
    for (size_t i = 0; i < sizeof s; ++i)
        if (p[i]) return false;
    return true;
}

void LoadOne(const uint8_t* data, size_t size) {
    WriteFile("in.dat", data, size);
    SetSettingsPaths("in.dat", "missing.dat");
    memset(&gClientSettings, 0, sizeof gClientSettings);
    g_messages = 0;
    if (!LoadSettings()) {
        if (g_messages != 1 || !IsZero(gClientSettings)) abort();
        return;
    }
    if (g_messages != 0) abort();
    CheckRecord();

    SetSettingsPaths("saved.dat", "missing.dat");
    if (!SaveSettings()) abort();
    const ClientSettings saved = gClientSettings;
    if (IsZero(saved)) return;  // nothing was written
    memset(&gClientSettings, 0, sizeof gClientSettings);
    if (!LoadSettings() || memcmp(&gClientSettings, &saved, sizeof saved) != 0) {
        fprintf(stderr, "saved record does not read back the same\n");
        abort();
    }
    unlink("saved.dat");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    strcpy(g_dir, "/dev/shm/settings_fuzz_XXXXXX");
    if (!mkdtemp(g_dir)) {
        strcpy(g_dir, "/tmp/settings_fuzz_XXXXXX");
        if (!mkdtemp(g_dir)) abort();
    }
    if (chdir(g_dir) != 0) abort();
    atexit(RemoveFiles);
    SysSetMessageBoxHook(CountMessage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LoadOne(data, size);
    if (size == 0) return 0;
    // The same bytes repeated up to the sizes of the scrambled layouts, so
    // their revision checks and text fields see fuzzed contents too.
    for (size_t length : {sizeof(ClientSettings) - 4, sizeof(ClientSettings)}) {
        std::vector<uint8_t> stretched(length);
        for (size_t i = 0; i < length; ++i) stretched[i] = data[i % size];
        LoadOne(stretched.data(), stretched.size());
    }
    return 0;
}
