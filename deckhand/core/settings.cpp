#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "GenLib.h"
#include "debuglog.h"
#include "textfile.h"
#include "sys.h"

ClientSettings gClientSettings;

namespace {

constexpr const char* kMainFileName = "parley_deckhand.dat";
constexpr const char* kFallbackFileName = "deckhand.dat";
constexpr const char* kMessageCaption = "Error";

constexpr size_t kRecordSize = sizeof(ClientSettings);                  // revision 5
constexpr size_t kRevision4Size = offsetof(ClientSettings, beep_on_request);
constexpr size_t kSingleHostSize = 776;
constexpr size_t kSharedLoginMaxSize = 2256;

// The scrambling keys. Each table ends in its zero entry; a file can only be
// read back with the tables that wrote it, so these values never change.
const uint32_t kScramble32[] = {
    0x6b3d91e5u, 0x2f8c47a1u, 0xd15e0b73u, 0x94a6c35fu, 0x3c71e8d2u,
    0xa80f5b29u, 0x57d2a46cu, 0xe9431f87u, 0x0c9be6b4u, 0x0u,
};
const uint16_t kScramble16[] = {0x5ac3u, 0x91e7u, 0x2d4bu, 0xc68fu, 0x7319u, 0x0u};
const uint8_t kScramble8[] = {0x9du, 0x4eu, 0xb1u, 0x27u, 0xe6u, 0x58u, 0xc3u, 0x0u};

std::string g_mainOverride;
std::string g_fallbackOverride;
bool g_hasMainOverride = false;
bool g_hasFallbackOverride = false;

// The record as the main file holds it, as far as this process knows: what
// it loaded from there or last wrote there. Unknown (false) when the record
// came from elsewhere (no file, the fallback, an older layout), so that the
// exit save still writes the main file in the current layout.
ClientSettings g_stored;
bool g_storedKnown = false;

std::string FallbackPath() {
    return g_hasFallbackOverride ? g_fallbackOverride : std::string(kFallbackFileName);
}

// Copies the text at the start of a source field into a destination field.
// The source may lack its terminator: nothing past its field is read. The
// destination keeps at most its size minus 1 bytes and always a terminator.
void CopyField(char* dst, size_t dstSize, const unsigned char* src, size_t srcSize) {
    size_t n = strnlen(reinterpret_cast<const char*>(src), srcSize);
    if (n > dstSize - 1) n = dstSize - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

uint16_t ReadU16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

int32_t ReadI32(const unsigned char* p) {
    uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                 (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    int32_t out;
    memcpy(&out, &v, sizeof out);
    return out;
}

// Every text field of a loaded record ends inside its field, so that code
// reading them as C strings never runs into the next field. A field that is
// terminated already stays byte for byte as it was.
template <size_t N>
void TerminateField(char (&field)[N]) {
    if (!memchr(field, 0, N))
        field[N - 1] = '\0';
}

void TerminateTexts(ClientSettings* s) {
    for (ConnectionEntry& c : s->connections) {
        TerminateField(c.name);
        TerminateField(c.host);
        TerminateField(c.user);
        TerminateField(c.password);
    }
}

// Opens path for reading when it names a regular file (a folder of that name
// is treated as no file).
FILE* OpenForReading(const std::string& path, int64_t* size) {
    SysFileStatus st;
    if (!SysFileStat(path.c_str(), &st) || !st.isRegular)
        return nullptr;
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp)
        *size = st.size;
    return fp;
}

// Reads up to max bytes; returns how many were read.
size_t ReadUpTo(FILE* fp, unsigned char* buf, size_t max) {
    size_t got = 0;
    while (got < max) {
        size_t n = fread(buf + got, 1, max - got, fp);
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

void MigrateSingleHost(const unsigned char* file) {
    ConnectionEntry& c = gClientSettings.connections[0];
    CopyField(c.host, sizeof c.host, file + 0, 256);
    CopyField(c.user, sizeof c.user, file + 256, 256);
    CopyField(c.password, sizeof c.password, file + 512, 256);
    c.port = ReadU16(file + 768);
    gClientSettings.beep_on_request = 1;
}

void MigrateSharedLogin(const unsigned char* file) {
    for (int i = 0; i < 16; ++i) {
        const unsigned char* server = file + 140 + 132 * i;
        ConnectionEntry& c = gClientSettings.connections[i];
        CopyField(c.host, sizeof c.host, server, 128);
        c.port = ReadU16(server + 128);
        CopyField(c.user, sizeof c.user, file + 1, 64);
        CopyField(c.password, sizeof c.password, file + 65, 64);
    }
    gClientSettings.current_index = ReadI32(file + 132);
    gClientSettings.beep_on_request = 1;
}

enum class LoadResult { kLoaded, kBadFormat, kBadRevision };

LoadResult LoadFrom(FILE* fp, int64_t size) {
    if (size == static_cast<int64_t>(kSingleHostSize)) {
        unsigned char file[kSingleHostSize];
        if (ReadUpTo(fp, file, sizeof file) != sizeof file)
            return LoadResult::kBadFormat;
        MigrateSingleHost(file);
        return LoadResult::kLoaded;
    }
    if (size >= 0 && size <= static_cast<int64_t>(kSharedLoginMaxSize)) {
        unsigned char file[kSharedLoginMaxSize] = {};
        ReadUpTo(fp, file, sizeof file);
        MigrateSharedLogin(file);
        return LoadResult::kLoaded;
    }
    if (size == static_cast<int64_t>(kRevision4Size) || size == static_cast<int64_t>(kRecordSize)) {
        const size_t length = static_cast<size_t>(size);
        const uint8_t wanted = length == kRecordSize ? 5 : 4;
        std::vector<unsigned char> file(length);
        if (ReadUpTo(fp, file.data(), length) != length)
            return LoadResult::kBadFormat;
        ScrambleSettings(file.data(), length);
        if (file[0] != wanted) {
            memset(&gClientSettings, 0, sizeof gClientSettings);
            return LoadResult::kBadRevision;
        }
        memcpy(&gClientSettings, file.data(), length);
        if (wanted == 4) {
            gClientSettings.beep_on_request = 1;
            gClientSettings.stay_on_top = 0;
        }
        TerminateTexts(&gClientSettings);
        return LoadResult::kLoaded;
    }
    return LoadResult::kBadFormat;
}

// Two text fields hold the same text (bytes behind the terminator do not
// count).
template <size_t N>
bool SameText(const char (&a)[N], const char (&b)[N]) {
    size_t n = strnlen(a, N);
    return n == strnlen(b, N) && memcmp(a, b, n) == 0;
}

bool AllZero(const ClientSettings& s) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&s);
    for (size_t i = 0; i < sizeof s; ++i)
        if (p[i])
            return false;
    return true;
}

// A missing data folder (a new account) is made, as the desktop would.
void MakeParentFolder(const std::string& path) {
    size_t slash = path.rfind(kSysPathSepChar);
    if (slash == std::string::npos || slash == 0)
        return;
    std::string folder = path.substr(0, slash);
    if (!SysFileStat(folder.c_str(), nullptr))
        SysMakeFolder(folder.c_str());
}

}  // namespace

void ScrambleSettings(unsigned char* buffer, size_t length) {
    size_t pos = 0;
    size_t k = 0;
    while (length - pos > 4) {
        uint32_t v = static_cast<uint32_t>(buffer[pos]) | (static_cast<uint32_t>(buffer[pos + 1]) << 8) |
                     (static_cast<uint32_t>(buffer[pos + 2]) << 16) |
                     (static_cast<uint32_t>(buffer[pos + 3]) << 24);
        v ^= kScramble32[k];
        buffer[pos] = static_cast<unsigned char>(v);
        buffer[pos + 1] = static_cast<unsigned char>(v >> 8);
        buffer[pos + 2] = static_cast<unsigned char>(v >> 16);
        buffer[pos + 3] = static_cast<unsigned char>(v >> 24);
        pos += 4;
        if (kScramble32[++k] == 0)
            k = 0;
    }
    k = 0;
    while (length - pos > 2) {
        uint16_t v = static_cast<uint16_t>(buffer[pos] | (buffer[pos + 1] << 8));
        v = static_cast<uint16_t>(v ^ kScramble16[k]);
        buffer[pos] = static_cast<unsigned char>(v);
        buffer[pos + 1] = static_cast<unsigned char>(v >> 8);
        pos += 2;
        if (kScramble16[++k] == 0)
            k = 0;
    }
    k = 0;
    while (pos < length) {
        buffer[pos++] ^= kScramble8[k];
        if (kScramble8[++k] == 0)
            k = 0;
    }
}

std::string SettingsMainPath() {
    if (g_hasMainOverride)
        return g_mainOverride;
    return UserAppDataFolder() + kMainFileName;
}

void SetSettingsPaths(const char* mainPath, const char* fallbackPath) {
    g_storedKnown = false;
    g_hasMainOverride = mainPath != nullptr;
    g_mainOverride = mainPath ? mainPath : "";
    g_hasFallbackOverride = fallbackPath != nullptr;
    g_fallbackOverride = fallbackPath ? fallbackPath : "";
}

bool LoadSettings() {
    int64_t size = 0;
    g_storedKnown = false;
    FILE* fp = OpenForReading(SettingsMainPath(), &size);
    const bool fromMain = fp != nullptr;
    if (!fp)
        fp = OpenForReading(FallbackPath(), &size);
    if (!fp)
        return false;
    LoadResult result = LoadFrom(fp, size);
    fclose(fp);

    if (gClientSettings.current_index < 0 || gClientSettings.current_index >= kMaxConnections)
        gClientSettings.current_index = 0;

    switch (result) {
    case LoadResult::kLoaded:
        g_storedKnown = fromMain && size == static_cast<int64_t>(kRecordSize);
        if (g_storedKnown)
            g_stored = gClientSettings;
        return true;
    case LoadResult::kBadRevision:
        SysMessageBox("Unknown config file revision!\n", kMessageCaption);
        return false;
    case LoadResult::kBadFormat:
        break;
    }
    SysMessageBox("Unknown config file format!\n", kMessageCaption);
    return false;
}

bool SaveSettings() {
    if (AllZero(gClientSettings))
        return true;

    const std::string mainPath = SettingsMainPath();
    if (!g_hasMainOverride)
        MakeParentFolder(mainPath);
    gClientSettings.revision = 5;
    ClientSettings copy = gClientSettings;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&copy);
    ScrambleSettings(bytes, sizeof copy);
    // Written beside the file (or the file a link names) and swapped in, so
    // that a full disk or a crash mid-write leaves the previous file whole.
    std::string error;
    bool notCreated = false;
    if (WriteTextFileAtomically(mainPath, std::string(reinterpret_cast<char*>(bytes), sizeof copy), &error,
                                &notCreated)) {
        g_stored = gClientSettings;
        g_storedKnown = true;
        return true;
    }
    // The DJ is told either way, with the file and the system's reason; the
    // previous file stays as it was.
    DebugLog("Saving config failed: %s\n", error.c_str());
    const std::string text = std::string(notCreated ? "Error opening config file for write!\n"
                                                    : "Error writing config file!\n") +
                             error + "\nThe previous settings file is kept.\n";
    SysMessageBox(text.c_str(), kMessageCaption);
    return false;
}

bool SameSettings(const ClientSettings& a, const ClientSettings& b) {
    if (a.current_index != b.current_index || (a.beep_on_request != 0) != (b.beep_on_request != 0) ||
        (a.stay_on_top != 0) != (b.stay_on_top != 0))
        return false;
    for (int i = 0; i < kMaxConnections; ++i) {
        const ConnectionEntry& x = a.connections[i];
        const ConnectionEntry& y = b.connections[i];
        if (x.port != y.port || x.mode != y.mode || !SameText(x.name, y.name) || !SameText(x.host, y.host) ||
            !SameText(x.user, y.user) || !SameText(x.password, y.password))
            return false;
    }
    return true;
}

bool SettingsChangedSinceStored() {
    return !g_storedKnown || !SameSettings(gClientSettings, g_stored);
}

bool SaveSettingsIfChanged() {
    if (!SettingsChangedSinceStored()) {
        DebugLog("Config unchanged, not saved\n");
        return true;
    }
    return SaveSettings();
}
