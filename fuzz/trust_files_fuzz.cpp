// Feeds arbitrary bytes to Deckhand's two small text files as they are read
// at start: the certificate pins and the options file. Besides crashes and
// sanitizer reports it stops on:
//  - a pin file whose pins, saved and loaded again, are not the same pins
//    (checked through a pin added after the load and the file's text, which
//    a second save must reproduce byte for byte);
//  - options that, saved and loaded again, are not the same options.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "extra_options.h"
#include "pinstore.h"

namespace {

char g_dir[64];

void RemoveFiles() {
    unlink("pins.txt");
    unlink("options.txt");
    if (chdir("/") == 0) rmdir(g_dir);
}

void WriteFile(const char* name, const uint8_t* data, size_t size) {
    FILE* f = fopen(name, "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();
}

std::string ReadFile(const char* name) {
    std::string text;
    FILE* f = fopen(name, "rb");
    if (!f) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

const char* const kFingerprint =
    "AB:01:23:45:67:89:AB:CD:EF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:10:20:30:40:50:60:70";

void Pins(const uint8_t* data, size_t size) {
    WriteFile("pins.txt", data, size);
    PinStore store("pins.txt");
    if (!store.Load()) return;
    // Saving rewrites the file from the pins held: damaged lines go.
    if (!store.Pin("fuzz.example", 4242, kFingerprint)) abort();
    const std::string first = ReadFile("pins.txt");
    PinStore again("pins.txt");
    if (!again.Load()) abort();
    std::string found;
    if (!again.Find("FUZZ.example", 4242, &found) || found != kFingerprint) abort();
    if (!again.Pin("fuzz.example", 4242, kFingerprint)) abort();
    if (ReadFile("pins.txt") != first) {
        fprintf(stderr, "the pin file does not read back as the same pins\n");
        abort();
    }
}

void Options(const uint8_t* data, size_t size) {
    WriteFile("options.txt", data, size);
    ExtraOptions loaded;
    if (!LoadExtraOptions("options.txt", &loaded)) return;
    std::string error;
    if (!SaveExtraOptions("options.txt", loaded, &error)) abort();
    ExtraOptions back;
    if (!LoadExtraOptions("options.txt", &back) || back.reconnect_on_drop != loaded.reconnect_on_drop ||
        back.notify_on_requests != loaded.notify_on_requests) {
        fprintf(stderr, "the options file does not read back as the same options\n");
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    strcpy(g_dir, "/dev/shm/trust_files_fuzz_XXXXXX");
    if (!mkdtemp(g_dir)) {
        strcpy(g_dir, "/tmp/trust_files_fuzz_XXXXXX");
        if (!mkdtemp(g_dir)) abort();
    }
    if (chdir(g_dir) != 0) abort();
    atexit(RemoveFiles);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Pins(data, size);
    Options(data, size);
    return 0;
}
