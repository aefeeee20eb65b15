#include "libstudio.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/time.h>

#include "GenLib.h"
#include "memleak.h"
#include "sockets3.h"
#include "sys.h"

namespace {

// Values given to the socket library's Create: IPv4, stream, TCP.
constexpr int kFamilyIPv4 = 2;
constexpr int kTypeStream = 1;
constexpr int kProtocolTCP = 6;

constexpr unsigned int kDefaultPort = 10001;
constexpr unsigned int kConnectTimeoutMs = 5000;
constexpr int kRecvTimeoutMs = 30000;
constexpr int kSendTimeoutMs = 15000;
constexpr unsigned int kReplyWaitMs = 30000;
constexpr unsigned int kWritableWaitMs = 15000;
constexpr const char* kDefaultClientName = "libstudio/1.03";
constexpr const char* kWorkingFolderCert = "client.pem";

void StdoutSink(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    fflush(stdout);
}

struct RemoteSession {
    Vireo_Sockets3* sockets;
    RecursiveLock* lock;
    StudioLogSink log_sink;
    char client_name[64];
    char* host;
    char* user;
    char* password;
    uint32_t port;
    uint8_t user_level;
    uint32_t user_flags;
    bool has_user_flags;
    // Read without the lock by Studio_IsReady / Studio_IsSSL.
    std::atomic<bool> ready;
    std::atomic<bool> ssl_active;
    // Atomic because Studio_RecvPacket looks for it before taking the lock.
    std::atomic<VIREO_SOCKET*> socket;
    StudioPeerPolicy policy;
    StudioOutcome outcome;
    // Studio_HoldLogin: set by any thread without the session lock.
    std::atomic<bool> hold_login;
    // Guards the socket's creation and close against Studio_HoldLogin,
    // which shuts it down from another thread while a connect waits.
    std::mutex socket_guard;
    // The certificate file in use ("" while none is), or why there is none.
    std::string cert_path;
    std::string no_cert_reason;
    // "SSL is not available" has been logged since Studio_Init.
    bool no_ssl_reported;
};

RemoteSession g_session;

// Holds the session lock for a scope.
class SessionLock {
public:
    SessionLock() { g_session.lock->Lock(); }
    ~SessionLock() { g_session.lock->Unlock(); }
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;
};

// Credentials must not linger in freed memory or on the stack; a volatile
// write keeps the compiler from dropping the clearing as a dead store.
void WipeBytes(void* p, size_t n)
{
    volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
    while (n--)
        *b++ = 0;
}

void FreeSecret(char*& text)
{
    if (text) {
        WipeBytes(text, strlen(text));
        ZFREE(text);
        text = nullptr;
    }
}

void FreeText(char*& text)
{
    if (text) {
        ZFREE(text);
        text = nullptr;
    }
}

const char* LastErrorText()
{
    return g_session.sockets->GetLastErrorString(nullptr);
}

// What a failed send or receive (result r) means. The socket library keeps
// its last error text across calls that do not fail in the system (a peer
// that closes is no system error), so the text is only trusted when it
// belongs to this failure.
const char* TransferFailureText(int r)
{
    if (r == 0)
        return "the connection was closed by Stagehand";
    if (NetIsTimeoutError(g_session.sockets->GetLastError(nullptr)))
        return "timed out";
    return LastErrorText();
}

// Why a readiness wait that returned r gave up.
const char* WaitFailureText(int r, const char* quiet)
{
    return r == 0 ? quiet : LastErrorText();
}

}  // namespace

#define STUDIO_LOG(...)                        \
    do {                                       \
        if (g_session.log_sink)                \
            g_session.log_sink(__VA_ARGS__);   \
    } while (0)

void Studio_Init()
{
    if (g_session.lock)
        return;
    g_session.lock = new RecursiveLock();
    g_session.sockets = new Vireo_Sockets3();
    g_session.log_sink = StdoutSink;
    quill::strlcpy(g_session.client_name, kDefaultClientName, sizeof(g_session.client_name));
    g_session.host = g_session.user = g_session.password = nullptr;
    g_session.port = kDefaultPort;
    g_session.user_level = 0;
    g_session.user_flags = 0;
    g_session.has_user_flags = false;
    g_session.ready = false;
    g_session.ssl_active = false;
    g_session.socket = nullptr;
    g_session.policy = StudioPeerPolicy{nullptr, nullptr, nullptr};
    g_session.outcome = STUDIO_OUTCOME_NONE;
    g_session.hold_login = false;
    g_session.sockets->SetSilent(true);
    g_session.cert_path.clear();
    g_session.no_ssl_reported = false;
    // A station may hand its DJs a certificate to start Deckhand beside. Its
    // absence is the usual case and no error; a file that is there but
    // unusable is reported by the load.
    if (SysFileStat(kWorkingFolderCert, nullptr))
        Studio_LoadCertificate(kWorkingFolderCert);
    else
        g_session.no_cert_reason = std::string(kWorkingFolderCert) + " was not found in the working folder";
}

bool Studio_LoadCertificate(const char* path)
{
    if (!g_session.lock || !path)
        return false;
    SessionLock hold;
    // Without a usable certificate IsEnabled(SSL) is false and the connect
    // never offers the upgrade.
    if (g_session.sockets->EnableSSL(path, VIREO_SSL_METHOD_TLS)) {
        g_session.cert_path = path;
        g_session.no_cert_reason.clear();
        return true;
    }
    g_session.cert_path.clear();
    g_session.no_cert_reason = std::string(path) + ": " + LastErrorText();
    return false;
}

bool Studio_GetCertificate(std::string* path, std::string* fingerprint)
{
    if (!g_session.lock)
        return false;
    SessionLock hold;
    if (g_session.cert_path.empty() || !g_session.sockets->IsEnabled(VIREO_FEATURE_SSL))
        return false;
    if (path)
        *path = g_session.cert_path;
    if (fingerprint)
        *fingerprint = g_session.sockets->GetOwnFingerprintText();
    return true;
}

std::string Studio_NoCertificateReason()
{
    if (!g_session.lock)
        return std::string();
    SessionLock hold;
    return g_session.cert_path.empty() ? g_session.no_cert_reason : std::string();
}

void Studio_SetNoCertificateReason(const char* why)
{
    if (!g_session.lock)
        return;
    SessionLock hold;
    g_session.no_cert_reason = why ? why : "";
}

void Studio_Shutdown()
{
    if (!g_session.lock)
        return;
    Studio_Disconnect();
    delete g_session.sockets;
    g_session.sockets = nullptr;
    delete g_session.lock;
    g_session.lock = nullptr;
}

void Studio_SetLogSink(StudioLogSink sink)
{
    if (!g_session.lock)
        return;
    SessionLock hold;
    g_session.log_sink = sink;
}

void Studio_SetPeerPolicy(const StudioPeerPolicy* policy)
{
    if (!g_session.lock)
        return;
    SessionLock hold;
    g_session.policy = policy ? *policy : StudioPeerPolicy{nullptr, nullptr, nullptr};
}

StudioOutcome Studio_LastConnectOutcome()
{
    if (!g_session.lock)
        return STUDIO_OUTCOME_NONE;
    SessionLock hold;
    return g_session.outcome;
}

void Studio_SetClientName(const char* name)
{
    quill::strlcpy(g_session.client_name, name ? name : "", sizeof(g_session.client_name));
}

void Studio_Disconnect()
{
    if (!g_session.lock)
        return;
    SessionLock hold;
    g_session.ready = false;
    g_session.ssl_active = false;
    FreeText(g_session.host);
    FreeSecret(g_session.user);
    FreeSecret(g_session.password);
    std::lock_guard<std::mutex> guard(g_session.socket_guard);
    if (g_session.socket) {
        g_session.sockets->Close(g_session.socket);
        g_session.socket = nullptr;
    }
}

void Studio_HoldLogin(bool hold)
{
    g_session.hold_login = hold;
    if (!hold || !g_session.lock)
        return;
    // Wakes a connect that waits for the bot; it then ends at its next step.
    std::lock_guard<std::mutex> guard(g_session.socket_guard);
    if (VIREO_SOCKET* s = g_session.socket)
        NetShutdownBoth(s->sock);
}

namespace {

// Runs the connect with the lock held; every failure path has logged why,
// set the outcome, and leaves the caller to disconnect.
bool ConnectLocked(unsigned char* buffer, int mode, bool quiet)
{
    Vireo_Sockets3* net = g_session.sockets;
    const StudioPeerPolicy& policy = g_session.policy;
    g_session.outcome = STUDIO_OUTCOME_NETWORK;
    {
        std::lock_guard<std::mutex> guard(g_session.socket_guard);
        // A hold that came before the socket had nothing to shut down.
        if (g_session.hold_login)
            return false;
        g_session.socket = net->Create(kFamilyIPv4, kTypeStream, kProtocolTCP, 0);
    }
    if (!g_session.socket ||
        !net->ConnectWithTimeout(g_session.socket, g_session.host, (int)g_session.port, kConnectTimeoutMs)) {
        int n = net->GetLastError(nullptr);
        if (g_session.socket && NetIsRefusedError(n)) {
            // The host is up but nothing listens there: a bot that is
            // restarting, which a caller may look for again soon.
            g_session.outcome = STUDIO_OUTCOME_NOT_LISTENING;
            if (quiet)
                return false;
        }
        // A connect still "in progress" when the wait ran out is a time-out,
        // not what the stored text would call it.
        if (n != 0 && g_session.socket && NetIsQuietError(n))
            STUDIO_LOG("Error connecting to Stagehand: timed out after %u seconds\n", kConnectTimeoutMs / 1000);
        else if (n != 0)
            STUDIO_LOG("Error connecting to Stagehand: %s\n", LastErrorText());
        else
            STUDIO_LOG("Error connecting to Stagehand: Connection refused\n");
        return false;
    }
    net->SetRecvTimeout(g_session.socket, kRecvTimeoutMs);
    net->SetSendTimeout(g_session.socket, kSendTimeoutMs);

    bool pinned = mode < STUDIO_MODE_PLAIN && policy.ssl_required &&
                  policy.ssl_required(policy.context, g_session.host, g_session.port);
    bool asked_unanswered = false;
    if (mode < STUDIO_MODE_PLAIN) {
        if (!net->IsEnabled(VIREO_FEATURE_SSL) && !g_session.no_ssl_reported) {
            // Said once: the DJ learns why the login may go out plain (or
            // fail in SSL mode) without every reconnect repeating it.
            g_session.no_ssl_reported = true;
            STUDIO_LOG("SSL is not available: %s\n", g_session.no_cert_reason.empty()
                                                          ? "no client certificate is loaded"
                                                          : g_session.no_cert_reason.c_str());
        }
        if (net->IsEnabled(VIREO_FEATURE_SSL)) {
            STUDIO_LOG("Attempting to enable SSL...\n");
            PacketHeader h = {PKT_START_SSL, 0};
            bool answered = Studio_SendAndWait(h, buffer);
            asked_unanswered = !answered;
            if (answered && h.command == PKT_START_SSL) {
                if (!net->SwitchToSSL_Client(g_session.socket)) {
                    // The bot agreed, so the bytes on this connection are no
                    // longer plain protocol: nothing more can be sent on it.
                    // The DJ's last line says what failed, after the reason.
                    STUDIO_LOG("Error: %s\n", LastErrorText());
                    STUDIO_LOG("Error: Could not connect with SSL!\n");
                    return false;
                }
                g_session.ssl_active = true;
                STUDIO_LOG("SSL Enabled!\n");
            }
        }
        if (!g_session.ssl_active && (mode == STUDIO_MODE_SSL || pinned)) {
            // A bot that never answered may just be restarting; one that said
            // no, or a client without a certificate, will not change by itself.
            g_session.outcome = asked_unanswered ? STUDIO_OUTCOME_NETWORK : STUDIO_OUTCOME_NO_SSL;
            if (mode == STUDIO_MODE_SSL)
                STUDIO_LOG("Error: Could not connect with SSL!\n");
            else
                STUDIO_LOG("Error: Could not connect with SSL! The certificate of %s:%u is pinned, so the "
                           "password is sent only over SSL; if this bot no longer offers SSL, forget its pin in "
                           "the connection manager\n",
                           g_session.host, g_session.port);
            return false;
        }
    }

    if (g_session.ssl_active && policy.accept_peer) {
        std::string fingerprint = net->GetPeerFingerprintText(g_session.socket);
        char why[512] = "";
        if (fingerprint.empty() || !policy.accept_peer(policy.context, g_session.host, g_session.port,
                                                       fingerprint.c_str(), why, sizeof(why))) {
            g_session.outcome = STUDIO_OUTCOME_PEER_REFUSED;
            why[sizeof(why) - 1] = 0;
            if (why[0])
                STUDIO_LOG("Error: %s\n", why);
            else
                STUDIO_LOG("Error: The certificate of %s:%u was not accepted; the login was not sent\n",
                           g_session.host, g_session.port);
            return false;
        }
    }

    if (g_session.hold_login)
        return false;
    memset(buffer, 0, STUDIO_LOGIN_BUFFER);
    int len = Studio_BuildLoginText(buffer, STUDIO_LOGIN_BUFFER, g_session.user, g_session.password,
                                    g_session.client_name);
    if (len < 0) {
        g_session.outcome = STUDIO_OUTCOME_NONE;
        STUDIO_LOG("Error logging in to Stagehand! Login details are too long\n");
        return false;
    }
    PacketHeader h = {PKT_LOGIN, (uint32_t)len};
    if (!Studio_SendAndWait(h, buffer))
        return false;

    g_session.outcome = STUDIO_OUTCOME_REFUSED;
    if (h.command == PKT_LOGGED_IN) {
        STUDIO_LOG("Logged in successfully!\n");
        g_session.user_level = buffer[0];
        if (g_session.user_level == 0) {
            if (h.length < 5) {
                STUDIO_LOG("Stagehand v5 but no user flags sent!\n");
                return false;
            }
            g_session.user_flags = StudioGetU32(buffer + 1);
            g_session.has_user_flags = true;
        }
        g_session.ready = true;
        g_session.outcome = STUDIO_OUTCOME_LOGGED_IN;
        return true;
    }
    if (h.command == PKT_LOGIN_ERROR) {
        // The buffer has one byte more than a reply may fill, so the reason
        // is terminated even when the bot sent no NUL.
        STUDIO_LOG("Error logging in to Stagehand! %s\n", (const char*)buffer);
        return false;
    }
    STUDIO_LOG("Error logging in to Stagehand! Check your username/password...\n");
    return false;
}

}  // namespace

namespace {

bool Connect(const char* host, const char* user, unsigned int port, const char* password, int mode, bool quiet)
{
    Studio_Disconnect();
    if (!g_session.lock)
        return false;
    if (!host || !user || !password) {
        SessionLock hold;
        g_session.outcome = STUDIO_OUTCOME_NONE;
        return false;
    }
    SessionLock hold;
    g_session.host = ZSTRDUP(host);
    g_session.user = ZSTRDUP(user);
    g_session.password = ZSTRDUP(password);
    g_session.port = port ? port : kDefaultPort;
    g_session.ssl_active = false;
    g_session.user_level = 5;
    g_session.has_user_flags = false;
    g_session.user_flags = 0;

    // Replies fill at most the first 1024 bytes; the last one stays 0.
    unsigned char buffer[STUDIO_LOGIN_BUFFER + 1] = {};
    bool ok = ConnectLocked(buffer, mode, quiet);
    WipeBytes(buffer, sizeof(buffer));
    if (g_session.hold_login) {
        // Held while it ran: whatever the bot said, this connect is over.
        ok = false;
        g_session.ready = false;
        g_session.outcome = STUDIO_OUTCOME_CANCELLED;
        STUDIO_LOG("The connect was cancelled\n");
    }
    if (!ok)
        Studio_Disconnect();
    return ok;
}

}  // namespace

bool Studio_Connect(const char* host, const char* user, unsigned int port, const char* password, int mode)
{
    return Connect(host, user, port, password, mode, false);
}

bool Studio_ConnectQuietly(const char* host, const char* user, unsigned int port, const char* password, int mode)
{
    return Connect(host, user, port, password, mode, true);
}

bool Studio_SendPacket(const PacketHeader& header, const void* data)
{
    if (!g_session.lock)
        return false;
    if (header.length > STUDIO_MAX_PACKET) {
        STUDIO_LOG("Error sending data to Stagehand: packet too large\n");
        return false;
    }
    SessionLock hold;
    Vireo_Sockets3* net = g_session.sockets;
    if (!g_session.socket) {
        STUDIO_LOG("We are not connected to Stagehand!\n");
        return false;
    }
    int w = net->WaitWritable(g_session.socket, kWritableWaitMs);
    if (w < 1) {
        STUDIO_LOG("Timeout sending data to Stagehand: %s\n",
                   WaitFailureText(w, "the connection took no data for 15 seconds"));
        return false;
    }
    // Header and data leave in one write: a second small write would wait
    // for the peer's delayed acknowledgement of the first.
    unsigned char wire[8 + STUDIO_MAX_PACKET];
    PacketHeader_Encode(header, wire);
    if (header.length > 0)
        memcpy(wire + 8, data, header.length);
    int total = 8 + (int)header.length;
    int sent = net->Send(g_session.socket, (const char*)wire, total);
    WipeBytes(wire, (size_t)total);
    if (sent != total) {
        STUDIO_LOG("Error sending data to Stagehand: %s\n", TransferFailureText(sent));
        return false;
    }
    return true;
}

namespace {

// Reads exactly n bytes; a read of 0 or less ends it early and is left in
// *last for the failure text.
bool RecvExactly(unsigned char* out, size_t n, int* last)
{
    size_t got = 0;
    while (got < n) {
        size_t want = n - got;
        if (want > (size_t)INT_MAX)
            want = (size_t)INT_MAX;
        int r = g_session.sockets->Recv(g_session.socket, (char*)out + got, (int)want);
        *last = r;
        if (r <= 0)
            return false;
        got += (size_t)r;
    }
    return true;
}

}  // namespace

bool Studio_RecvPacket(PacketHeader& header, void* buffer, size_t size)
{
    if (!g_session.lock || !g_session.socket)
        return false;
    SessionLock hold;
    if (!g_session.socket)
        return false;
    if (buffer)
        memset(buffer, 0, size);
    int w = g_session.sockets->WaitReadable(g_session.socket, kReplyWaitMs);
    if (w < 1) {
        STUDIO_LOG("Timeout receiving data from Stagehand: %s\n",
                   WaitFailureText(w, "nothing arrived for 30 seconds"));
        return false;
    }
    // TCP may hand the 8 header bytes over in more than one piece, so they
    // are collected like the data rather than expected from a single read.
    unsigned char wire[8];
    int last = 0;
    if (!RecvExactly(wire, 8, &last)) {
        STUDIO_LOG("Error receiving data from Stagehand: %s\n", TransferFailureText(last));
        return false;
    }
    header = PacketHeader_Decode(wire);
    if (header.length == 0)
        return true;
    if (!buffer || header.length > size) {
        STUDIO_LOG("Error receiving data from Stagehand: supplied buffer is too small\n");
        return false;
    }
    if (!RecvExactly(static_cast<unsigned char*>(buffer), header.length, &last)) {
        STUDIO_LOG("Error receiving data from Stagehand: %s\n", TransferFailureText(last));
        return false;
    }
    return true;
}

bool Studio_SendAndWait(PacketHeader& header, void* buffer)
{
    if (!g_session.lock)
        return false;
    SessionLock hold;
    if (!Studio_SendPacket(header, buffer))
        return false;
    if (g_session.sockets->WaitReadable(g_session.socket, kReplyWaitMs) != 1)
        return false;
    return Studio_RecvPacket(header, buffer, STUDIO_LOGIN_BUFFER);
}

int Studio_WaitForData(long seconds, long microseconds)
{
    if (!g_session.lock)
        return -1;
    SessionLock hold;
    if (!g_session.socket || !g_session.ready)
        return -1;
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = microseconds;
    int r = g_session.sockets->WaitReadableTV(g_session.socket, &tv);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int Studio_WaitForDataOrWake(long seconds, long microseconds, int wake)
{
    if (!g_session.lock)
        return -1;
    SessionLock hold;
    VIREO_SOCKET* s = g_session.socket;
    if (!s || !g_session.ready)
        return -1;
    int64_t deadline = NetNowMs() + (int64_t)seconds * 1000 + (microseconds + 999) / 1000;
    for (bool waited = false;; waited = true) {
        // Bytes OpenSSL has already decrypted leave the socket quiet, and a
        // readable socket may hold protocol records only: the library's own
        // wait, without waiting, tells both apart.
        if (s->ssl) {
            int r = g_session.sockets->WaitReadable(s, 0);
            if (r != 0)
                return r < 0 ? -1 : 1;
        }
        int64_t rest = deadline - NetNowMs();
        if (rest <= 0 && waited)
            return 0;
        if (rest < 0)
            rest = 0;
        struct timeval tv;
        tv.tv_sec = (long)(rest / 1000);
        tv.tv_usec = (long)(rest % 1000) * 1000;
        NET_SOCKET handles[2] = {s->sock, (NET_SOCKET)wake};
        bool ready[2] = {false, false};
        int r = NetWaitReadableMany(handles, ready, wake >= 0 ? 2 : 1, &tv);
        if (r < 0)
            return -1;
        if (r == 0)
            return 0;
        if (ready[0]) {
            if (!s->ssl)
                return 1;
            continue;  // decided by the check at the top
        }
        return 2;
    }
}

bool Studio_IsReady()
{
    return g_session.ready;
}

bool Studio_IsSSL()
{
    return g_session.ssl_active;
}

uint8_t Studio_GetUserLevel()
{
    if (!g_session.lock)
        return 0;
    SessionLock hold;
    return g_session.user_level;
}

bool Studio_GetUserFlags(uint32_t* flags)
{
    if (!g_session.lock)
        return false;
    SessionLock hold;
    if (g_session.has_user_flags && flags)
        *flags = g_session.user_flags;
    return g_session.has_user_flags;
}
