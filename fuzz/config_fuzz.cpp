// Feeds arbitrary bytes to the configuration reader, then writes what it
// kept, reads that back and writes it again. Besides crashes, hangs and
// sanitizer reports it stops on:
//  - a tracked block left behind once the configuration is gone;
//  - a written file that does not read back to the same tree (checked when
//    every written line fits the reader's 255-character pieces).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "config.h"
#include "memleak.h"

namespace {

void WriteFile(const char* name, const char* text) {
    FILE* f = fopen(name, "wb");
    if (!f) abort();
    fputs(text, f);
    fclose(f);
}

// Writes cfg into memory; false when the writer reports failure.
bool WriteToString(Universal_Config& cfg, std::string* out) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (!f) abort();
    bool ok = cfg.WriteConfig(f);  // closes f, which fixes buf and len
    out->assign(buf ? buf : "", len);
    free(buf);
    return ok;
}

bool LinesFitTheReader(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end - start > 254) return false;
        start = end + 1;
    }
    return true;
}

void Load(Universal_Config& cfg, const std::string& text) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    if (!f) abort();
    cfg.LoadConfig(f, "written.conf", nullptr);
    fclose(f);
}

}  // namespace

static const char* const kFixtures[] = {"self.conf", "a.conf", "b.conf", "plain.conf"};
static char g_dir[] = "/tmp/config_fuzz_XXXXXX";

static void RemoveFixtures() {
    for (const char* name : kFixtures) unlink(name);
    if (chdir("/") == 0) rmdir(g_dir);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A private working folder with files for include directives to find:
    // one that includes itself, two that include each other, a plain one.
    if (!mkdtemp(g_dir) || chdir(g_dir) != 0) abort();
    atexit(RemoveFixtures);
    WriteFile("self.conf", "Self {\nv 1\n#include \"self.conf\"\n};\n");
    WriteFile("a.conf", "A {\n#include \"b.conf\"\n};\n");
    WriteFile("b.conf", "B {\n#include \"a.conf\"\nb 2\n");
    WriteFile("plain.conf", "Main {\nOutFile /music/out.lmd\nCompress 1\n};\n};\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t before = MemLeakLiveBlocks();
    {
        // fmemopen refuses an empty buffer; an empty file is read from
        // /dev/null instead.
        FILE* f = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : fopen("/dev/null", "rb");
        if (!f) abort();
        Universal_Config cfg;
        if (!cfg.LoadConfig(f, "fuzz.conf", nullptr)) abort();
        fclose(f);

        cfg.GetValueLong("Main", "Compress");
        cfg.GetValueString("Main/Sub", "OutFile");

        std::string first;
        if (!WriteToString(cfg, &first)) abort();
        if (LinesFitTheReader(first)) {
            Universal_Config back;
            Load(back, first);
            std::string second;
            if (!WriteToString(back, &second)) abort();
            if (second != first) {
                fprintf(stderr, "written and read back differ:\n--- first\n%s--- second\n%s", first.c_str(),
                        second.c_str());
                abort();
            }
        }
    }
    if (MemLeakLiveBlocks() != before) {
        fprintf(stderr, "tracked blocks left: %zu\n", MemLeakLiveBlocks() - before);
        abort();
    }
    return 0;
}
