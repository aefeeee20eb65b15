#include "netthread.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "debuglog.h"
#include "libstudio.h"
#include "link_guard.h"
#include "request_record.h"
#include "settings.h"
#include "threads.h"
#include "wake.h"

std::atomic<bool> quit_requested{false};
std::atomic<bool> connect_requested{false};
std::atomic<bool> disconnect_requested{false};
std::atomic<int> pending_connection{0};

namespace {

const char kClientName[] = "Lumacast DJ Client 3.0.4 (libstudio/1.03)";

std::atomic<bool> g_hasLoginButton{true};
std::atomic<bool> g_hasStatusPicture{true};

int64_t SystemClock()
{
    return (int64_t)time(nullptr);
}
std::atomic<NetClockFn> g_clock{SystemClock};

std::mutex g_outboxMutex;
std::deque<std::pair<uint32_t, std::string>> g_outbox;

// What the window wants told once the disconnects it asked for are done.
std::mutex g_doneMutex;
std::vector<std::function<void()>> g_disconnectDone;

// Guards the pair pending_connection / connect_requested as the window
// writes it and the thread takes it; g_requestNumber tells the thread
// whether a newer request came while it served one.
std::mutex g_requestMutex;
uint64_t g_requestNumber = 0;

// The DJ's connect request, if one is raised: its slot and number.
bool PeekConnectRequest(int* index, uint64_t* number)
{
    std::lock_guard<std::mutex> hold(g_requestMutex);
    if (!connect_requested)
        return false;
    *index = pending_connection;
    *number = g_requestNumber;
    return true;
}

// The request with this number was served: lowered, unless a newer one came
// meanwhile (that one is served by the next pass).
void ConnectRequestServed(uint64_t number)
{
    std::lock_guard<std::mutex> hold(g_requestMutex);
    if (g_requestNumber == number)
        connect_requested = false;
}

std::atomic<bool> g_threadRunning{false};
std::atomic<bool> g_connecting{false};

// The signal that ends the network thread's wait when work is handed to it.
// Made once and kept for the whole process; without one (no handle left)
// hand-overs wait for the next pass, as they would without it.
NET_SOCKET Wake()
{
    static NET_SOCKET wake = NetWakeCreate();
    return wake;
}

void WaitForWake(int ms)
{
    NET_SOCKET wake = Wake();
    if (wake == NET_INVALID_SOCKET) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    NetWakeWait(wake, ms);
}

// The disconnect the window asked for, and telling it once done: the
// display changes of the disconnect reach it first.
void ServeDisconnectRequest()
{
    if (!disconnect_requested.exchange(false))
        return;
    std::vector<std::function<void()>> done;
    {
        std::lock_guard<std::mutex> hold(g_doneMutex);
        done.swap(g_disconnectDone);
    }
    LinkOnUserRequest();
    DoDisconnect();
    for (std::function<void()>& fn : done) {
        UiChange c;
        c.kind = UiChange::kRun;
        c.run = std::move(fn);
        MainUiQueue().Push(std::move(c));
    }
}

void ShowPicture(StatusPicture p)
{
    PushUiChange(UiChange::kStatusPicture, p);
}
void SetLoginLabel(const char* label)
{
    PushUiChange(UiChange::kLoginLabel, 0, label);
}
void EnableLogin(bool on)
{
    PushUiChange(UiChange::kLoginEnabled, on ? 1 : 0);
}

// The controls DoConnect and DoDisconnect update; false (after the error
// box) when the layout lacks one.
bool ControlsPresent()
{
    if (!g_hasLoginButton) {
        PushUiChange(UiChange::kErrorBox, 0, "Error finding button IDC_LOGIN");
        return false;
    }
    if (!g_hasStatusPicture) {
        PushUiChange(UiChange::kErrorBox, 0, "Error finding image IDC_STATUS_PIC");
        return false;
    }
    return true;
}

// Sends what the command buttons handed over, oldest first.
void FlushCommands()
{
    while (true) {
        std::pair<uint32_t, std::string> cmd;
        {
            std::lock_guard<std::mutex> hold(g_outboxMutex);
            if (g_outbox.empty())
                return;
            cmd = std::move(g_outbox.front());
            g_outbox.pop_front();
        }
        PacketHeader h;
        h.command = cmd.first;
        h.length = (uint32_t)cmd.second.size();
        if (Studio_SendPacket(h, cmd.second.empty() ? nullptr : cmd.second.data()))
            LinkOnCommandSent(h.command);
    }
}

// Bytes of a text field up to its first NUL, never past size.
std::string FieldText(const unsigned char* data, size_t size)
{
    const void* nul = memchr(data, 0, size);
    size_t n = nul ? (size_t)((const unsigned char*)nul - data) : size;
    return Utf8Lossy((const char*)data, n);
}

int32_t GetI32(const unsigned char* p)
{
    return (int32_t)StudioGetU32(p);
}

// The name of the saved connection in use, as the request record keeps it.
std::string ConnectionName()
{
    int index = gClientSettings.current_index;
    if (index < 0 || index >= kMaxConnections)
        return std::string();
    const ConnectionEntry& e = gClientSettings.connections[index];
    return Utf8Lossy(e.name, strnlen(e.name, sizeof(e.name)));
}

// Request lines go to the record first and are shown once they are on the
// disk (the recorder's sync thread pushes them); what else the bot sent
// follows them in order.
void Deliver(UiChange change)
{
    if (!MainRecorder().Running()) {
        MainUiQueue().Push(std::move(change));
        return;
    }
    if (change.kind != UiChange::kRequestLines) {
        auto later = std::make_shared<UiChange>(std::move(change));
        MainRecorder().After([later] { MainUiQueue().Push(std::move(*later)); });
        return;
    }
    std::vector<std::string> lines = change.lines;
    auto held = std::make_shared<UiChange>(std::move(change));
    MainRecorder().Arrive(lines, ConnectionName(), [held](const std::vector<uint64_t>& ids) {
        held->requestIds = ids;
        MainUiQueue().Push(std::move(*held));
    });
}

unsigned NetworkThreadMain(ThreadRecord* rec)
{
    int64_t lastPoll = 0;
    // One more byte than the largest packet, always NUL, so every text ends.
    std::vector<unsigned char> buffer(STUDIO_MAX_PACKET + 1, 0);
    while (!quit_requested) {
        ConnectionLock().Lock();
        // Lowered before the requests are read: one handed over from now on
        // raises it again and is seen in the next pass.
        NetWakeClear(Wake());
        ServeDisconnectRequest();
        int index = 0;
        uint64_t request = 0;
        if (PeekConnectRequest(&index, &request)) {
            LinkOnUserRequest();
            DoConnect(index);
            LinkAfterConnect(index, false);
            ConnectRequestServed(request);
        }
        FlushCommands();
        if (!Studio_IsReady()) {
            lastPoll = 0;
            LinkTick();
            // A planned reconnect or quick try due sooner ends the wait then.
            int wait = LinkNextTickMs(100);
            ConnectionLock().Unlock();
            if (!quit_requested)
                WaitForWake(wait);
            continue;
        }
        if (PollDue(g_clock.load()(), &lastPoll)) {
            PacketHeader poll{PKT_POLL, 0};
            Studio_SendPacket(poll, nullptr);
        }
        // A hand-over ends the wait early (2); the next pass serves it.
        int r = Studio_WaitForDataOrWake(1, 0, Wake());
        if (r == -1) {
            DoDisconnect();
            LinkOnDrop();
        } else if (r == 1) {
            PacketHeader h{0, 0};
            if (!Studio_RecvPacket(h, buffer.data(), STUDIO_MAX_PACKET)) {
                DoDisconnect();
                LinkOnDrop();
            } else {
                buffer[STUDIO_MAX_PACKET] = 0;
                for (UiChange& c : PacketChanges(h, buffer.data(), gClientSettings.beep_on_request != 0))
                    Deliver(std::move(c));
            }
        }
        ConnectionLock().Unlock();
    }
    DoDisconnect();
    g_threadRunning = false;
    rec->finish(rec);
    return 0;
}

}  // namespace

RecursiveLock& ConnectionLock()
{
    static RecursiveLock* lock = new RecursiveLock;  // outlives every thread
    return *lock;
}

void SetMainControlsPresent(bool loginButton, bool statusPicture)
{
    g_hasLoginButton = loginButton;
    g_hasStatusPicture = statusPicture;
}

void ShowResponse(const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (quit_requested)
        return;
    PushUiChange(UiChange::kResponse, 0, Utf8Lossy(text, strlen(text)));
}

namespace {

// DoConnect, and DoConnectQuietly when quiet: false only for a quiet try
// that the port refused.
bool ConnectTo(int index, bool quiet)
{
    if (Studio_IsReady())
        DoDisconnect();
    const ConnectionEntry* e =
        index >= 0 && index < kMaxConnections ? &gClientSettings.connections[index] : nullptr;
    if (!e || !e->name[0] || !e->host[0] || !e->user[0] || !e->password[0]) {
        EnableLogin(true);
        PushUiChange(UiChange::kAskConnMgr);
        return true;
    }
    if (!ControlsPresent())
        return true;
    ConnectionLock().Lock();
    if (!quiet) {
        DebugLog("ConxLock\n");
        ShowPicture(STATUS_BUSY);
        SetLoginLabel("Connecting...");
    }
    gClientSettings.current_index = index;
    ConnectionEntry& entry = gClientSettings.connections[index];
    if (entry.port == 0)
        entry.port = 10000;
    // Fields of a loaded file may lack their terminator: pass bounded copies.
    char host[sizeof(entry.host)], user[sizeof(entry.user)], password[sizeof(entry.password)];
    quill::strlcpy(host, entry.host, sizeof(host));
    quill::strlcpy(user, entry.user, sizeof(user));
    quill::strlcpy(password, entry.password, sizeof(password));
    if (!quiet)
        DebugLog("Attempting connection to %s:%u, un: %s, mode: %u\n", host, (unsigned)entry.port, user,
                 (unsigned)entry.mode);
    Studio_SetClientName(kClientName);
    LinkConnectStarting(index);
    g_connecting = true;
    bool connected = quiet ? Studio_ConnectQuietly(host, user, entry.port, password, entry.mode)
                           : Studio_Connect(host, user, entry.port, password, entry.mode);
    g_connecting = false;
    if (quiet && !connected && Studio_LastConnectOutcome() == STUDIO_OUTCOME_NOT_LISTENING) {
        memset(password, 0, sizeof(password));
        ConnectionLock().Unlock();
        return false;
    }
    if (quiet)
        DebugLog("Quick reconnect try reached %s:%u, un: %s, mode: %u\n", host, (unsigned)entry.port, user,
                 (unsigned)entry.mode);
    if (connected) {
        DebugLog("Connected\n");
        ShowPicture(Studio_IsSSL() ? STATUS_SECURE : STATUS_CONNECTED);
        SetLoginLabel("Connected");
    } else {
        DebugLog("Error connecting\n");
        Studio_Disconnect();
        DebugLog("Post-DC\n");
        ShowPicture(STATUS_DISCONNECTED);
        SetLoginLabel("Disconnected");
    }
    memset(password, 0, sizeof(password));
    EnableLogin(true);
    DebugLog("ConxRelease\n");
    ConnectionLock().Unlock();
    return true;
}

}  // namespace

void DoConnect(int index)
{
    ConnectTo(index, false);
}

bool DoConnectQuietly(int index)
{
    return ConnectTo(index, true);
}

void DoDisconnect()
{
    if (!Studio_IsReady())
        return;
    if (quit_requested) {
        Studio_Disconnect();
        return;
    }
    if (!ControlsPresent())
        return;
    ConnectionLock().Lock();
    ShowPicture(STATUS_BUSY);
    SetLoginLabel("Disconnecting...");
    Studio_Disconnect();
    SetLoginLabel("Disconnected");
    ShowPicture(STATUS_DISCONNECTED);
    EnableLogin(true);
    ConnectionLock().Unlock();
}

void NetRequestConnect(int index)
{
    {
        std::lock_guard<std::mutex> hold(g_requestMutex);
        pending_connection = index;
        ++g_requestNumber;
        connect_requested = true;
    }
    WakeNetworkThread();
}

bool NetUserRequestWaiting()
{
    return connect_requested || disconnect_requested;
}

void NetRequestDisconnect(std::function<void()> done)
{
    if (done) {
        std::lock_guard<std::mutex> hold(g_doneMutex);
        g_disconnectDone.push_back(std::move(done));
    }
    disconnect_requested = true;
    WakeNetworkThread();
}

void NetRequestQuit()
{
    quit_requested = true;
    disconnect_requested = true;
    WakeNetworkThread();
}

void WakeNetworkThread()
{
    if (Wake() != NET_INVALID_SOCKET)
        NetWakeRaise(Wake());
}

bool NetworkThreadRunning()
{
    return g_threadRunning;
}

bool NetConnectInProgress()
{
    return g_connecting;
}

bool StartNetworkThread()
{
    Wake();
    g_threadRunning = true;
    if (StartThread(NetworkThreadMain, "Connection Manager"))
        return true;
    g_threadRunning = false;
    return false;
}

bool QueueCommand(uint32_t command, const std::string& data)
{
    {
        std::lock_guard<std::mutex> hold(g_outboxMutex);
        if (g_outbox.size() >= kMaxQueuedCommands)
            return false;
        g_outbox.emplace_back(command, data);
    }
    WakeNetworkThread();
    return true;
}

void SetNetClock(NetClockFn clock)
{
    g_clock = clock ? clock : SystemClock;
}

bool PollDue(int64_t now, int64_t* lastPoll)
{
    if (now - *lastPoll > 30) {
        *lastPoll = now;
        return true;
    }
    return false;
}

std::string Utf8Lossy(const char* bytes, size_t size)
{
    static const char kReplacement[] = "\xEF\xBF\xBD";
    const unsigned char* s = (const unsigned char*)bytes;
    std::string out;
    out.reserve(size);
    size_t i = 0;
    while (i < size) {
        unsigned char c = s[i];
        size_t len = 0;
        uint32_t min = 0, cp = 0;
        if (c < 0x80) {
            out += (char)c;
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000, cp = c & 0x07;
        }
        bool ok = len != 0 && i + len <= size;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Over-long forms, surrogates and values past U+10FFFF are not text.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (ok) {
            out.append((const char*)s + i, len);
            i += len;
        } else {
            out += kReplacement;
            ++i;
        }
    }
    return out;
}

std::vector<std::string> SplitRequestLines(const unsigned char* data, size_t size)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == STUDIO_SEPARATOR) {
            if (i > start)
                lines.push_back(Utf8Lossy((const char*)data + start, i - start));
            start = i + 1;
        }
    }
    return lines;
}

std::vector<UiChange> PacketChanges(const PacketHeader& header, const unsigned char* data, bool beep)
{
    std::vector<UiChange> out;
    size_t length = header.length > STUDIO_MAX_PACKET ? STUDIO_MAX_PACKET : header.length;
    UiChange c;
    switch (header.command) {
    case PKT_DJ_LOGOUT:
    case PKT_DJ_LOGIN:
        c.kind = UiChange::kResponse;
        c.text = header.command == PKT_DJ_LOGIN ? "You are now the active DJ" : "You are no longer the active DJ";
        out.push_back(c);
        break;
    case PKT_INCOMING_REQUEST:
        c.kind = UiChange::kRequestLines;
        // The bot's texts end at their NUL, like every text in the buffer.
        c.lines = SplitRequestLines(data, strnlen((const char*)data, length));
        if (!c.lines.empty())
            out.push_back(c);
        if (beep) {
            UiChange s;
            s.kind = UiChange::kRequestSound;
            out.push_back(s);
        }
        break;
    case PKT_STREAM_STATUS: {
        c.kind = UiChange::kTitle;
        c.text = FieldText(data, STREAM_TITLE_SIZE);
        out.push_back(c);
        // Bytes past a short packet are the buffer's zeros.
        char line[96];
        snprintf(line, sizeof(line), "Listeners: %d/%d, Peak: %d", GetI32(data + 128), GetI32(data + 136),
                 GetI32(data + 132));
        UiChange l;
        l.kind = UiChange::kListeners;
        l.text = line;
        out.push_back(l);
        break;
    }
    case PKT_MESSAGE_254:
    case PKT_MESSAGE_255:
        // Shown as ShowResponse would show it: at most 4095 bytes.
        c.text = FieldText(data, length < 4095 ? length : 4095);
        if (!c.text.empty()) {
            c.kind = UiChange::kResponse;
            out.push_back(c);
        }
        break;
    default:
        break;
    }
    return out;
}
