#include "debuglog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "sockets3.h"

bool debug_mode = false;

namespace {

// The socket library takes the platform's numbers for these.
constexpr int kIPv4 = 2;
constexpr int kDatagram = 2;
constexpr int kUdp = 17;

// A socket handle serves one thread at a time, and both the GUI and the
// network thread log: sends, opening and closing take this lock.
std::mutex g_channelMutex;
Vireo_Sockets3* g_channelLib = nullptr;
VIREO_SOCKET* g_channelSocket = nullptr;
std::string g_channelAddress;
int g_channelPort = 0;

void CloseLocked() {
    if (g_channelSocket)
        g_channelLib->Close(g_channelSocket);
    g_channelSocket = nullptr;
    delete g_channelLib;
    g_channelLib = nullptr;
}

}  // namespace

void DebugLog(const char* fmt, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t len = strnlen(buf, sizeof buf);
    fwrite(buf, 1, len, stdout);
    fflush(stdout);

    if (!debug_mode)
        return;
    std::lock_guard<std::mutex> hold(g_channelMutex);
    if (g_channelSocket)
        g_channelLib->SendTo(g_channelSocket, g_channelAddress.c_str(), g_channelPort, buf, static_cast<int>(len));
}

bool OpenDebugChannel(const char* address, int port) {
    std::lock_guard<std::mutex> hold(g_channelMutex);
    CloseLocked();
    if (!address)
        return false;
    g_channelLib = new Vireo_Sockets3;
    g_channelSocket = g_channelLib->Create(kIPv4, kDatagram, kUdp, 0);
    if (!g_channelSocket) {
        CloseLocked();
        return false;
    }
    g_channelLib->SetBroadcast(g_channelSocket, true);
    g_channelAddress = address;
    g_channelPort = port;
    return true;
}

void CloseDebugChannel() {
    std::lock_guard<std::mutex> hold(g_channelMutex);
    CloseLocked();
}
