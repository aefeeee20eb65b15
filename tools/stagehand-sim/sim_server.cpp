/*
 * Plays the bot's side of the remote-control protocol on one listening socket. Run loops on a
 * single thread: it waits up to 50 ms for readable sockets, accepts clients, cuts each client's
 * bytes into packets of an 8-byte header and its data for HandlePacket, then runs queued script
 * lines and the periodic sends. Script lines arrive from another thread through QueueCommand and
 * EndOfInput under queue_mutex_, the same lock Run takes them with. A client closed during a round
 * keeps its entry with a null handle until RemoveClosed drops it, so loops over clients_ check h.
 * Each packet and command result becomes one log line.
 */
#include "sim_server.h"

#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

// The socket family, type and protocol values that Start passes to the socket library's Create.
constexpr int kFamilyIPv4 = AF_INET;
constexpr int kFamilyIPv6 = AF_INET6;
constexpr int kTypeStream = SOCK_STREAM;
constexpr int kProtocolTCP = IPPROTO_TCP;
// How long a client may leave a packet unfinished before it is dropped, and
// the bound of a blocking send or handshake with one client.
constexpr int kClientTimeoutMs = 5000;
// How long wait-connect, wait-login and wait-rx wait when their MS is left out.
constexpr unsigned kDefaultWaitMs = 10000;

// Titles of automatic statuses, picked by status_index_ % 5, so the 5 used there must match the
// count here: an index of 7 shows the third title.
const char* const kTitles[] = {
    "Velvet Static - Night Owls",
    "The Lantern Set - Paper Harbour",
    "Mira Okonkwo - Slow Orbit",
    "Copperline - Fifteen Miles of Rain",
    "Hollow Pines - Quiet Engines",
};
// This list and kRequesters are both indexed by i % 3, so each song always comes with the same
// requester name.
const char* const kRequestSongs[] = {
    "Copperline - Fifteen Miles of Rain",
    "Velvet Static - Radio Ghosts",
    "Hollow Pines - Lighthouse",
};
const char* const kRequesters[] = {"nightbird", "cass", "DJ_fan_42"};

// The bot's answer (a code 254 text) to each command that has one; some
// quote the text the client sent after their own words.
struct CommandReply {
    // The client packet code that this reply answers.
    uint32_t code;
    const char* text;
    // True when the reply appends the client's own text, cut at its first NUL and at 200 bytes.
    bool quotes_text;
};
// HandlePacket scans this list in order for a logged-in client's code and answers with the first
// match as a code 254 text.
const CommandReply kReplies[] = {
    {PKT_SHOW_REQ_TEXT, "Request text shown: ", true},
    {PKT_REQUEST_SONG, "Request queued: ", true},
    {PKT_SHOW_DED_TEXT, "Dedication shown: ", true},
    {PKT_DO_SPAM, "Station advert sent to the channel", false},
    {PKT_DIE, "Die received; the simulator carries on", false},
    {PKT_BROADCAST, "Broadcast sent: ", true},
    {PKT_RESTART, "Restart received; the simulator carries on", false},
    {PKT_COUNT_ME_IN, "You have been counted in", false},
    {PKT_ADJ_FORCE_OFF, "AutoDJ forced off", false},
    {PKT_ADJ_FORCE_ON, "AutoDJ playing", false},
    {PKT_ADJ_NEXT, "AutoDJ skipped to the next song", false},
    {PKT_ADJ_RELOAD, "AutoDJ playlist reloaded", false},
};

// Writes two lowercase digits per byte, high half first, so the byte 0xFE gives "fe". With n of 0
// nothing is read, so data may then be null.
std::string Hex(const void* data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char* b = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

// Free text in a log line: quoted, with quote, backslash and non-printable
// bytes escaped, so a line stays one line and splits on spaces outside quotes.
std::string Quote(const std::string& text)
{
    // For example, the text a"b followed by a newline becomes "a\"b\x0a", quotes included. Bytes
    // from 0x80 up pass unchanged, so UTF-8 text stays readable.
    std::string out = "\"";
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += (char)ch;
        } else if (ch < 0x20 || ch == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", ch);
            out += buf;
        } else {
            out += (char)ch;
        }
    }
    return out + "\"";
}

// An empty word or "-" gives no bytes, so "-" can fill a HEX place; an odd length fails. isxdigit
// is checked besides strtol because strtol would take a pair such as "+f" or " f" as a number.
// "0aFF" gives the bytes 0a and ff.
bool ParseHex(const std::string& text, std::vector<unsigned char>& out)
{
    out.clear();
    if (text.empty() || text == "-")
        return true;
    if (text.size() % 2)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        long v = strtol(pair, &end, 16);
        if (*end || !isxdigit((unsigned char)pair[0]) || !isxdigit((unsigned char)pair[1]))
            return false;
        out.push_back((unsigned char)v);
    }
    return true;
}

// Base 0 accepts decimal, hex as "0x1F", and octal with a leading 0 ("010" is 8). A leading '-' is
// refused explicitly because strtoull turns "-1" into its largest value instead of failing. With a
// max of 255, "256" fails and "0xff" passes.
bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (*end || errno || text[0] == '-' || v > max)
        return false;
    out = v;
    return true;
}

// Splits on any whitespace; a blank line gives no words.
std::vector<std::string> SplitWords(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

// The text after the first `skip` words of line.
std::string RestAfterWords(const std::string& line, int skip)
{
    // Keeps the original spacing of what follows: for "status 5 9 100  Night  Owls" with skip 4 it
    // gives "Night  Owls". A line with skip words or fewer gives "".
    size_t pos = 0;
    for (int i = 0; i < skip; i++) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string::npos)
            return "";
        pos = line.find_first_of(" \t", pos);
        if (pos == std::string::npos)
            return "";
    }
    pos = line.find_first_not_of(" \t", pos);
    return pos == std::string::npos ? "" : line.substr(pos);
}

// Only spaces and tabs are trimmed; an all-blank text gives "".
std::string TrimSpaces(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// Text of a client packet: up to its first NUL or the end of the data.
std::string TextOf(const std::vector<unsigned char>& data, size_t cap)
{
    // cap bounds the length in bytes: the data "hi", NUL, "x" gives "hi", and data without a NUL
    // is taken whole, up to cap.
    size_t n = 0;
    while (n < data.size() && data[n] != 0)
        n++;
    if (n > cap)
        n = cap;
    return std::string(data.begin(), data.begin() + (long)n);
}

}  // namespace

// Splits at the first two colons, so user and password hold no colon while a deny reason may:
// "dj:pw:0:0x10" gives level 0 with flags 16, and "dj:pw:deny:Banned: later" gives the reason
// "Banned: later". The password may be empty. out is reset first, so fields missing from the text
// keep the values SimAccount() gives.
bool ParseAccount(const std::string& text, SimAccount& out, std::string& error)
{
    // user and password may not hold ':'; the reason of a deny may.
    size_t a = text.find(':');
    size_t b = a == std::string::npos ? a : text.find(':', a + 1);
    if (b == std::string::npos) {
        error = "account needs USER:PASSWORD:LEVEL[:FLAGS] or USER:PASSWORD:deny[:REASON]";
        return false;
    }
    out = SimAccount();
    out.user = text.substr(0, a);
    out.password = text.substr(a + 1, b - a - 1);
    std::string rest = text.substr(b + 1);
    size_t c = rest.find(':');
    std::string kind = rest.substr(0, c);
    std::string extra = c == std::string::npos ? "" : rest.substr(c + 1);
    if (out.user.empty()) {
        error = "account has an empty user name";
        return false;
    }
    if (kind == "deny") {
        out.deny = true;
        out.reason = extra;
        return true;
    }
    unsigned long long v;
    // Level and flags go through ParseUnsigned, so the hex and octal forms work here too.
    if (!ParseUnsigned(kind, 255, v)) {
        error = "account level must be 0 to 255 or deny";
        return false;
    }
    out.level = (uint8_t)v;
    if (!extra.empty()) {
        if (!ParseUnsigned(extra, 0xFFFFFFFFull, v)) {
            error = "account flags must be a 32-bit number";
            return false;
        }
        out.flags = (uint32_t)v;
    }
    return true;
}

bool IsLoopbackAddress(const std::string& address)
{
    if (address == "localhost")
        return true;
    unsigned char v4[4];
    if (inet_pton(AF_INET, address.c_str(), v4) == 1)
        return v4[0] == 127;
    struct in6_addr v6;
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// The first automatic status is due at once, in Run's first round, while the first request waits
// one full interval (40 seconds by default).
SimServer::SimServer(const SimOptions& options, FILE* log) : options_(options), log_(log)
{
    net_.SetSilent(true);
    started_ = Clock::now();
    next_status_ = started_;
    next_request_ = started_ + std::chrono::milliseconds((long)(options_.requests_every * 1000));
}

// Closes the handles of clients still open, then the listener.
SimServer::~SimServer()
{
    for (Client& c : clients_)
        if (c.h)
            net_.Close(c.h);
    if (listener_)
        net_.Close(listener_);
}

// Each call writes one line and flushes it, so a reader following the log sees lines as they
// happen and none are lost when main ends with _exit.
void SimServer::Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(log_, format, args);
    va_end(args);
    fputc('\n', log_);
    fflush(log_);
}

namespace {

// A private key that other users of the machine can read lets them pose as
// this bot: say so (the simulator still starts, it is for practice).
void WarnAboutReadableKey(const std::string& path)
{
    // Warns only when the file has group or other read permission and holds a line with the PEM
    // private-key marker; a file that cannot be checked or opened is left for EnableSSL to report.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0)
        return;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return;
    bool key = false;
    char line[256];
    while (!key && fgets(line, sizeof line, f))
        key = strstr(line, "PRIVATE KEY-----") != nullptr;
    fclose(f);
    if (key)
        fprintf(stderr,
                "stagehand-sim: warning: %s holds a private key that other users can read (mode %03o); "
                "make it private with: chmod 600 %s\n",
                path.c_str(), (unsigned)(st.st_mode & 0777), path.c_str());
}

}  // namespace

bool SimServer::Start()
{
    if (!options_.cert_file.empty()) {
        WarnAboutReadableKey(options_.cert_file);
        if (!net_.EnableSSL(options_.cert_file.c_str(), VIREO_SSL_METHOD_TLS)) {
            fprintf(stderr, "stagehand-sim: cannot use certificate file %s: %s\n", options_.cert_file.c_str(),
                    net_.GetLastErrorString(nullptr));
            return false;
        }
        ssl_ready_ = true;
    }
    std::string address = options_.listen_address == "localhost" ? "127.0.0.1" : options_.listen_address;
    struct in6_addr probe;
    bool v6 = inet_pton(AF_INET6, address.c_str(), &probe) == 1;
    listener_ = net_.Create(v6 ? kFamilyIPv6 : kFamilyIPv4, kTypeStream, kProtocolTCP, 0);
    if (!listener_) {
        fprintf(stderr, "stagehand-sim: cannot create a socket: %s\n", net_.GetLastErrorString(nullptr));
        return false;
    }
    net_.SetReuseAddr(listener_, true);
    if (!net_.Bind(listener_, address.c_str(), options_.port) || !net_.Listen(listener_, 8)) {
        fprintf(stderr, "stagehand-sim: cannot listen on %s port %d: %s\n", address.c_str(), options_.port,
                net_.GetLastErrorString(nullptr));
        return false;
    }
    // The socket library keeps no local address; ask the system which port
    // a request for port 0 was given.
    struct sockaddr_storage local;
    socklen_t len = sizeof(local);
    // If getsockname fails, the port given on the command line is logged instead.
    int port = options_.port;
    if (getsockname(listener_->sock, (struct sockaddr*)&local, &len) == 0) {
        if (local.ss_family == AF_INET)
            port = ntohs(((struct sockaddr_in*)&local)->sin_port);
        else if (local.ss_family == AF_INET6)
            port = ntohs(((struct sockaddr_in6*)&local)->sin6_port);
    }
    Log("listening addr=%s port=%d ssl=%s", address.c_str(), port,
        !ssl_ready_ ? "off" : (options_.refuse_ssl ? "refuse" : "on"));
    return true;
}

// Runs on the input thread. The numbers count every line from 1 in arrival order, blank and
// comment lines included, so line=N in the log matches the line of a scenario file.
void SimServer::QueueCommand(const std::string& line)
{
    std::lock_guard<std::mutex> hold(queue_mutex_);
    Pending p;
    p.line = line;
    p.number = ++lines_queued_;
    queue_.push_back(p);
}

// RunCommands ends the run only once the queue is also empty, so lines queued before this still
// run.
void SimServer::EndOfInput()
{
    std::lock_guard<std::mutex> hold(queue_mutex_);
    input_ended_ = true;
}

// Called when the listener is readable. Both timeouts bound each blocking read or send with this
// client. Client ids rise from next_client_id_ and are not reused within a run.
void SimServer::AcceptClient()
{
    VIREO_SOCKET* h = net_.Accept(listener_, 0);
    if (!h)
        return;
    net_.SetRecvTimeout(h, kClientTimeoutMs);
    net_.SetSendTimeout(h, kClientTimeoutMs);
    Client c;
    c.h = h;
    c.id = next_client_id_++;
    clients_.push_back(c);
    Log("connected client=%d peer=%s:%d", c.id, h->remote_address, (int)h->remote_port);
}

// A second call on a closed client does nothing and logs nothing. The entry stays in clients_ with
// a null handle, so references and indices held by loops over clients_ stay valid until
// RemoveClosed.
void SimServer::CloseClient(Client& c, const char* reason)
{
    if (!c.h)
        return;
    net_.Close(c.h);
    c.h = nullptr;
    Log("closed client=%d reason=%s", c.id, reason);
}

// Rebuilds the list with only the open clients; Run calls it between its phases, never inside a
// loop over clients_, since it moves the entries.
void SimServer::RemoveClosed()
{
    std::vector<Client> open;
    for (const Client& c : clients_)
        if (c.h)
            open.push_back(c);
    clients_.swap(open);
}

// A send that moves fewer bytes than asked counts as a failure and closes the client with reason
// send-failed. Sending nothing succeeds without a call.
bool SimServer::SendRaw(Client& c, const void* data, size_t length)
{
    // Nothing can be sent in the middle of a handshake.
    if (!c.h || c.handshaking)
        return false;
    if (length == 0)
        return true;
    if (net_.Send(c.h, (const char*)data, (int)length) != (int)length) {
        CloseClient(c, "send-failed");
        return false;
    }
    return true;
}

// Writes a header that claims claimed bytes but sends only length of them: "send-length 5 100
// aabb" claims 100 and sends 2. Its tx line carries sent= and is written even while traffic mutes
// the other tx lines.
bool SimServer::SendHeaderWithLength(Client& c, uint32_t command, uint32_t claimed, const void* data,
                                     size_t length)
{
    if (!c.h || c.handshaking)
        return false;
    std::vector<unsigned char> wire(8 + length);
    PacketHeader h = {command, claimed};
    PacketHeader_Encode(h, wire.data());
    if (length)
        memcpy(wire.data() + 8, data, length);
    Log("tx client=%d cmd=%u len=%u sent=%zu data=%s", c.id, command, claimed, length,
        Hex(data, length).c_str());
    return SendRaw(c, wire.data(), wire.size());
}

// The tx line comes before the send, so a failed send shows as a tx line followed by closed
// reason=send-failed.
bool SimServer::SendPacket(Client& c, uint32_t command, const void* data, size_t length)
{
    // A client closed earlier in this round, or in the middle of its SSL
    // handshake, gets nothing, and no tx line.
    if (!c.h || c.handshaking)
        return false;
    std::vector<unsigned char> wire(8 + length);
    PacketHeader h = {command, (uint32_t)length};
    PacketHeader_Encode(h, wire.data());
    if (length)
        memcpy(wire.data() + 8, data, length);
    if (!quiet_tx_)
        Log("tx client=%d cmd=%u len=%zu data=%s", c.id, command, length, Hex(data, length).c_str());
    return SendRaw(c, wire.data(), wire.size());
}

// The length includes the terminating NUL: "hi" goes out with len=3.
void SimServer::SendText(Client& c, uint32_t command, const std::string& text)
{
    SendPacket(c, command, text.c_str(), text.size() + 1);
}

// The record starts zeroed and the title is cut to STREAM_TITLE_SIZE - 1 bytes, so it always ends
// in a NUL. The current, peak and maximum figures go at offsets 128, 132 and 136, negative ones as
// their 32-bit pattern.
void SimServer::SendStatus(Client& c, const std::string& title, int32_t current, int32_t peak, int32_t maximum)
{
    unsigned char record[STREAM_STATUS_SIZE] = {};
    memcpy(record, title.data(), title.size() < STREAM_TITLE_SIZE - 1 ? title.size() : STREAM_TITLE_SIZE - 1);
    StudioPutU32(record + 128, (uint32_t)current);
    StudioPutU32(record + 132, (uint32_t)peak);
    StudioPutU32(record + 136, (uint32_t)maximum);
    SendPacket(c, PKT_STREAM_STATUS, record, sizeof(record));
}

// Returns false when the client has been closed, here or by a handler it called. The buffer holds
// one header plus the largest packet allowed.
bool SimServer::ReadAvailable(Client& c)
{
    // One read per call: the readiness check before it says that this read
    // finds bytes (or the end) without waiting.
    char chunk[8 + STUDIO_MAX_PACKET];
    int r = net_.RecvRaw(c.h, chunk, (int)sizeof(chunk));
    // Nothing more will arrive, so what the inbox holds picks the reason: empty is a normal close,
    // fewer than 8 bytes is a cut header, and more is a packet whose data fell short.
    if (r <= 0) {
        if (c.inbox.empty())
            CloseClient(c, "peer");
        else if (c.inbox.size() < 8)
            CloseClient(c, "truncated-header");
        else {
            PacketHeader h = PacketHeader_Decode(c.inbox.data());
            Log("rx-error client=%d reason=truncated-data cmd=%u len=%u got=%zu", c.id, h.command, h.length,
                c.inbox.size() - 8);
            CloseClient(c, "truncated-data");
        }
        return false;
    }
    // inbox_since marks when unfinished bytes began to wait; it is reset after each whole packet,
    // so ExpireStalled measures the time since the last progress.
    if (c.inbox.empty())
        c.inbox_since = Clock::now();
    c.inbox.insert(c.inbox.end(), chunk, chunk + r);
    // Stops as soon as a handler closes the client or starts an SSL handshake; bytes after a
    // START_SSL packet stay in the inbox.
    while (c.h && !c.handshaking && c.inbox.size() >= 8) {
        PacketHeader h = PacketHeader_Decode(c.inbox.data());
        // Checked before waiting for the data, so a header claiming more than STUDIO_MAX_PACKET
        // closes the client at once instead of waiting for bytes that may never come.
        if (h.length > STUDIO_MAX_PACKET) {
            Log("rx-error client=%d reason=too-long cmd=%u len=%u", c.id, h.command, h.length);
            CloseClient(c, "too-long");
            return false;
        }
        if (c.inbox.size() < 8 + (size_t)h.length)
            break;
        std::vector<unsigned char> data(c.inbox.begin() + 8, c.inbox.begin() + 8 + h.length);
        c.inbox.erase(c.inbox.begin(), c.inbox.begin() + 8 + h.length);
        c.inbox_since = Clock::now();
        // Per-code counts for wait-rx; codes past the table's end are still handled but not
        // counted.
        if (h.command < rx_count_.size())
            rx_count_[h.command]++;
        HandlePacket(c, h, data);
    }
    return c.h != nullptr;
}

// For example, a header for 100 bytes arrived with 40 data bytes and nothing more came for 5
// seconds: the log shows got=40 and the client is closed.
void SimServer::ExpireStalled(Client& c)
{
    if (!c.h || c.inbox.empty() || Clock::now() - c.inbox_since < std::chrono::milliseconds(kClientTimeoutMs))
        return;
    if (c.inbox.size() < 8) {
        CloseClient(c, "truncated-header");
        return;
    }
    PacketHeader h = PacketHeader_Decode(c.inbox.data());
    Log("rx-error client=%d reason=truncated-data cmd=%u len=%u got=%zu", c.id, h.command, h.length,
        c.inbox.size() - 8);
    CloseClient(c, "truncated-data");
}

void SimServer::HandleLogin(Client& c, const std::vector<unsigned char>& data)
{
    // user FE password FE mark FE name. The name cannot hold 0xFE (UTF-8
    // never does), so the tail is found from the end and everything between
    // the first separator and the tail counts as password: a user name with a
    // stray 0xFE then hides part of itself rather than part of the password.
    // A text that does not fit this shape is not written at all, since it may
    // hold the password anywhere.
    size_t last = data.size();
    while (last > 0 && data[last - 1] != STUDIO_SEPARATOR)
        last--;
    size_t first = 0;
    while (first < data.size() && data[first] != STUDIO_SEPARATOR)
        first++;
    // last is one past the final separator; the mark sits two bytes before.
    if (last < 3 || data[last - 2] != LOGIN_MARK || data[last - 3] != STUDIO_SEPARATOR || first >= last - 3) {
        Log("rx client=%d cmd=0 len=%zu login=malformed", c.id, data.size());
        SendText(c, PKT_LOGIN_ERROR, "Malformed login");
        return;
    }
    // For example, with M for LOGIN_MARK, "ab" FE "pw" FE M FE "nm" (10 bytes) gives first 2 and
    // last 8; data[6] is M and data[5] is the separator, so user is "ab", the password is bytes 3
    // to 4, "pw", and name is "nm". Fewer than three separators fail the test above.
    std::string user(data.begin(), data.begin() + (long)first);
    std::string password(data.begin() + (long)first + 1, data.begin() + (long)(last - 3));
    std::string name(data.begin() + (long)last, data.end());
    Log("rx client=%d cmd=0 len=%zu user=%s password=masked mark=%02x name=%s", c.id, data.size(),
        Hex(user.data(), user.size()).c_str(), LOGIN_MARK, Hex(name.data(), name.size()).c_str());

    // A scripted reply answers the next login of any client once, without looking at the accounts;
    // the client counts as logged in only if the scripted code is PKT_LOGGED_IN.
    if (login_reply_set_) {
        login_reply_set_ = false;
        c.logged_in = login_reply_code_ == PKT_LOGGED_IN;
        Log("login client=%d result=scripted", c.id);
        SendPacket(c, login_reply_code_, login_reply_data_.data(), login_reply_data_.size());
        logins_++;
        return;
    }
    const SimAccount* account = nullptr;
    // There is no break, so with two entries for one user the last one decides.
    for (const SimAccount& a : options_.accounts)
        if (a.user == user)
            account = &a;
    // An unknown user and a wrong password get the same reply and the same log reason.
    if (!account || account->password != password) {
        Log("login client=%d result=refused reason=credentials", c.id);
        SendText(c, PKT_LOGIN_ERROR, "Invalid username or password");
    } else if (account->deny) {
        Log("login client=%d result=refused reason=account", c.id);
        // A deny without a reason sends an error packet with no data.
        if (account->reason.empty())
            SendPacket(c, PKT_LOGIN_ERROR, nullptr, 0);
        else
            SendText(c, PKT_LOGIN_ERROR, account->reason);
    } else {
        // The reply is the level byte, plus the four flag bytes for level 0: level 5 sends 1 byte,
        // and level 0 sends 5.
        unsigned char reply[5];
        reply[0] = account->level;
        size_t n = 1;
        if (account->level == 0) {
            StudioPutU32(reply + 1, account->flags);
            n = 5;
        }
        c.logged_in = true;
        Log("login client=%d result=ok level=%u flags=0x%08x", c.id, account->level, account->flags);
        SendPacket(c, PKT_LOGGED_IN, reply, n);
        // With automatic statuses on, a new login gets the current status at once; c.h is checked
        // because sending the reply may have closed the client.
        if (options_.status_every > 0 && c.h)
            SendStatus(c, kTitles[status_index_ % 5], listeners_, peak_, 100);
    }
    // Counts every answered login, refusals and scripted replies included; wait-login takes them
    // one at a time.
    logins_++;
}

// The checks run in order: an active SSL session, a pending fake-ssl (used once, and it wins even
// without a certificate), no certificate, --refuse-ssl, then the real upgrade. The yes packet is
// sent before handshaking is set, because nothing is sent while it is set.
void SimServer::HandleStartSSL(Client& c)
{
    if (c.ssl) {
        SendText(c, PKT_MESSAGE_254, "SSL is already active");
        return;
    }
    if (fake_ssl_) {
        fake_ssl_ = false;
        SendPacket(c, PKT_START_SSL, nullptr, 0);
        Log("ssl client=%d result=fake", c.id);
        CloseClient(c, "fake-ssl");
        return;
    }
    if (!ssl_ready_) {
        Log("ssl client=%d result=refused reason=no-certificate", c.id);
        SendText(c, PKT_MESSAGE_254, "SSL is not available on this bot");
        return;
    }
    if (options_.refuse_ssl) {
        Log("ssl client=%d result=refused reason=flag", c.id);
        SendText(c, PKT_MESSAGE_254, "SSL upgrade refused");
        return;
    }
    if (!SendPacket(c, PKT_START_SSL, nullptr, 0))
        return;
    c.handshaking = true;
    c.handshake_since = Clock::now();
    // Non-blocking, so each round can advance the handshake a step without holding up the other
    // clients.
    net_.SetNonBlocking(c.h, true);
    ContinueHandshake(c);
}

// Called each round while handshaking. On success blocking mode comes back, so later reads and
// sends use the client timeouts again. A would-block result waits for the next round, up to 5
// seconds after the upgrade began, and any other error closes the client.
void SimServer::ContinueHandshake(Client& c)
{
    if (!c.h || !c.handshaking)
        return;
    if (net_.SwitchToSSL_Server(c.h)) {
        c.handshaking = false;
        net_.SetNonBlocking(c.h, false);
        c.ssl = true;
        Log("ssl client=%d result=ok", c.id);
        return;
    }
    if (net_.GetLastError(c.h) == EWOULDBLOCK || net_.GetLastError(c.h) == EAGAIN) {
        if (Clock::now() - c.handshake_since < std::chrono::milliseconds(kClientTimeoutMs))
            return;
        Log("ssl client=%d result=failed error=%s", c.id, Quote("handshake timed out").c_str());
        CloseClient(c, "ssl-timeout");
        return;
    }
    Log("ssl client=%d result=failed error=%s", c.id, Quote(net_.GetLastErrorString(nullptr)).c_str());
    CloseClient(c, "ssl-failed");
}

// Logins are handled before the rx line is written, so the password never reaches the log;
// START_SSL and POLL work before login, and a poll gets no reply.
void SimServer::HandlePacket(Client& c, const PacketHeader& h, const std::vector<unsigned char>& data)
{
    if (h.command == PKT_LOGIN) {
        HandleLogin(c, data);
        return;
    }
    Log("rx client=%d cmd=%u len=%u data=%s", c.id, h.command, h.length, Hex(data.data(), data.size()).c_str());
    if (h.command == PKT_START_SSL) {
        HandleStartSSL(c);
        return;
    }
    if (h.command == PKT_POLL)
        return;
    if (!c.logged_in) {
        SendText(c, PKT_MESSAGE_254, "You are not logged in");
        return;
    }
    if (h.command == PKT_DJ_LOGIN || h.command == PKT_DJ_LOGOUT) {
        SendPacket(c, h.command, nullptr, 0);  // the bot confirms by echoing the code
        return;
    }
    for (const CommandReply& r : kReplies) {
        if (r.code == h.command) {
            // A quoted text is cut so that a long one cannot flood the log.
            SendText(c, PKT_MESSAGE_254, r.quotes_text ? r.text + TextOf(data, 200) : std::string(r.text));
            return;
        }
    }
    // Unknown codes are logged above and otherwise ignored.
}

// The walk moves the listener count by -3 to +3 and keeps it within 0 to 100, so 99 plus 3 gives
// 100. The peak only rises, and the title index advances on each call.
void SimServer::AutoStatus()
{
    status_index_++;
    // A bounded random walk keeps the figures plausible.
    listeners_ += (int32_t)(rand() % 7) - 3;
    if (listeners_ < 0)
        listeners_ = 0;
    if (listeners_ > 100)
        listeners_ = 100;
    if (listeners_ > peak_)
        peak_ = listeners_;
    for (Client& c : clients_)
        if (c.h && c.logged_in)
            SendStatus(c, kTitles[status_index_ % 5], listeners_, peak_, 100);
}

// Each request pairs song i % 3 with requester i % 3, joined by the separator: i of 4 gives the
// second song and the second name.
void SimServer::AutoRequest()
{
    unsigned i = request_index_++;
    std::string text = std::string(kRequestSongs[i % 3]) + (char)STUDIO_SEPARATOR + "Requested by " +
                       kRequesters[i % 3];
    for (Client& c : clients_)
        if (c.h && c.logged_in)
            SendText(c, PKT_INCOMING_REQUEST, text);
}

// Texts of a long show: every request and title differs, with lengths of
// real ones.
void SimServer::TrafficRequest()
{
    // traffic_serial_ is shared with TrafficStatus, so numbers never repeat across the two. Serial
    // 8 gives "Song 000008 - Artist 008 (Radio Edit)", the separator, then "Requested by
    // listener-0008: please play it loud!", since 8 is a multiple of 4.
    uint64_t n = ++traffic_serial_;
    char text[256];
    snprintf(text, sizeof text, "Song %06llu - Artist %03llu (Radio Edit)%cRequested by listener-%04llu%s",
             (unsigned long long)n, (unsigned long long)(n % 997), (char)STUDIO_SEPARATOR,
             (unsigned long long)(n % 9973), n % 4 == 0 ? ": please play it loud!" : "");
    for (Client& c : clients_)
        if (c.h && c.logged_in)
            SendText(c, PKT_INCOMING_REQUEST, text);
}

// Uses the same walk as AutoStatus, with a numbered title that snprintf cuts to fit the title
// field.
void SimServer::TrafficStatus()
{
    uint64_t n = ++traffic_serial_;
    listeners_ += (int32_t)(rand() % 7) - 3;
    if (listeners_ < 0)
        listeners_ = 0;
    if (listeners_ > 100)
        listeners_ = 100;
    if (listeners_ > peak_)
        peak_ = listeners_;
    char title[STREAM_TITLE_SIZE];
    snprintf(title, sizeof title, "Now playing: Song %06llu - Artist %03llu", (unsigned long long)n,
             (unsigned long long)(n % 997));
    for (Client& c : clients_)
        if (c.h && c.logged_in)
            SendStatus(c, title, listeners_, peak_, 100);
}

// Returns true once the stretch is over. The first call resets the counters and mutes tx lines
// until the stretch ends. t.last moves on every call, but elapsed time grows only while a client
// is logged in, so paused time is never made up later.
bool SimServer::TrafficStep(bool first)
{
    Clock::time_point now = Clock::now();
    Traffic& t = traffic_;
    if (first) {
        t.last = now;
        t.elapsed_ms = 0;
        t.sent_requests = t.sent_statuses = t.done_drops = 0;
        quiet_tx_ = true;
    }
    bool anyone = false;
    for (const Client& c : clients_)
        if (c.h && c.logged_in)
            anyone = true;
    // The show waits while nobody listens: what is planned reaches a
    // client, and a drop is followed by its reconnect before the next.
    if (anyone)
        t.elapsed_ms += std::chrono::duration<double, std::milli>(now - t.last).count();
    t.last = now;
    // part is the share of the stretch gone by, and 1 at once when MS is 0: with 10 requests over
    // 1000 ms, 350 ms elapsed gives part 0.35 and 3 requests due.
    double part = t.ms <= 0 ? 1 : std::min(1.0, t.elapsed_ms / t.ms);
    auto due = [&](uint64_t total) { return (uint64_t)((double)total * part); };
    if (anyone) {
        uint64_t requests = due(t.requests), statuses = due(t.statuses);
        // Interleaved in the order they fall due.
        while (t.sent_requests < requests || t.sent_statuses < statuses) {
            // A request goes next when its share sent is not ahead of the statuses' share: with 2
            // requests and 4 statuses the order is request, status, status, request, status,
            // status. A total of 0 never reaches the division, because the tests before it decide
            // first.
            bool request = t.sent_statuses >= statuses ||
                           (t.sent_requests < requests &&
                            (double)t.sent_requests / (double)t.requests <= (double)t.sent_statuses / (double)t.statuses);
            if (request) {
                TrafficRequest();
                t.sent_requests++;
            } else {
                TrafficStatus();
                t.sent_statuses++;
            }
        }
        // A drop falls due in the middle of its share of the stretch, so
        // none comes right at its end.
        uint64_t drops = (uint64_t)((double)t.drops * part + 0.5);
        if (drops > t.done_drops) {
            for (Client& c : clients_)
                CloseClient(c, "drop");
            t.done_drops++;
        }
    }
    // The stretch ends only when all its time has passed and every drop is done.
    if (part < 1 || t.done_drops < t.drops)
        return false;
    quiet_tx_ = false;
    Log("traffic requests=%llu statuses=%llu drops=%llu", (unsigned long long)t.sent_requests,
        (unsigned long long)t.sent_statuses, (unsigned long long)t.done_drops);
    return true;
}

// Returns true when the wait is over, or with error set when wait-rx has no valid code. Each login
// or packet is taken once, and ones that came before the command and were not yet taken also
// count; wait-connect is met by any open client, including one connected earlier.
bool SimServer::WaitingDone(const std::vector<std::string>& words, bool first, bool& error)
{
    const std::string& cmd = words[0];
    error = false;
    if (cmd == "wait-connect") {
        for (const Client& c : clients_)
            if (c.h)
                return true;
        return false;
    }
    if (cmd == "wait-login") {
        if (logins_ > logins_taken_) {
            logins_taken_++;
            return true;
        }
        return false;
    }
    // wait-rx CODE
    unsigned long long code;
    if (words.size() < 2 || !ParseUnsigned(words[1], 255, code)) {
        error = true;
        return true;
    }
    (void)first;
    if (rx_count_[code] > rx_taken_[code]) {
        rx_taken_[code]++;
        return true;
    }
    return false;
}

// Returns 1 when the line is done, 0 when it must be called again next round (with first false),
// and -1 on failure; RunCommands moves to the next line after 1 or -1 alike. first is true only on
// the first call for a line, where deadlines and traffic state are set.
int SimServer::Execute(const Pending& p, bool first)
{
    std::vector<std::string> words = SplitWords(p.line);
    // Blank lines and lines whose first word starts with '#' finish without a log line.
    if (words.empty() || words[0][0] == '#')
        return 1;
    const std::string& cmd = words[0];
    auto fail = [&](const char* why) {
        Log("cmd line=%d error=%s text=%s", p.number, Quote(why).c_str(), Quote(p.line).c_str());
        return -1;
    };
    auto done = [&]() {
        Log("cmd line=%d ok %s", p.number, cmd.c_str());
        return 1;
    };
    unsigned long long a = 0, b = 0;

    if (cmd == "sleep") {
        // The longest sleep or wait is 86400000 ms, one day; a sleep of 0 finishes on its first
        // call.
        if (words.size() != 2 || !ParseUnsigned(words[1], 86400000, a))
            return fail("usage: sleep MS");
        if (first)
            current_deadline_ = Clock::now() + std::chrono::milliseconds(a);
        return Clock::now() >= current_deadline_ ? done() : 0;
    }
    if (cmd == "wait-connect" || cmd == "wait-login" || cmd == "wait-rx") {
        size_t ms_index = cmd == "wait-rx" ? 2 : 1;
        unsigned long long ms = kDefaultWaitMs;
        // For wait-rx, MS comes after CODE; any extra word fails. A wait-rx without a code passes
        // this test and is refused by WaitingDone.
        if (words.size() > ms_index + 1 || (words.size() == ms_index + 1 && !ParseUnsigned(words[ms_index], 86400000, ms)))
            return fail("usage: wait-connect [MS] | wait-login [MS] | wait-rx CODE [MS]");
        if (first)
            current_deadline_ = Clock::now() + std::chrono::milliseconds(ms);
        bool error = false;
        if (WaitingDone(words, first, error))
            return error ? fail("usage: wait-rx CODE [MS]") : done();
        // A timeout logs its own line and fails the command; the script goes on with the next
        // line.
        if (Clock::now() >= current_deadline_) {
            Log("cmd line=%d timeout %s", p.number, cmd.c_str());
            return -1;
        }
        return 0;
    }
    if (cmd == "traffic") {
        unsigned long long ms = 0, drops = 0;
        if (words.size() != 5 || !ParseUnsigned(words[1], 100000000, a) || !ParseUnsigned(words[2], 100000000, b) ||
            !ParseUnsigned(words[3], 100000, drops) || !ParseUnsigned(words[4], 86400000, ms))
            return fail("usage: traffic REQUESTS STATUSES DROPS MS");
        // Set on the first call only; later rounds just advance the stretch.
        if (first) {
            traffic_ = Traffic();
            traffic_.requests = a;
            traffic_.statuses = b;
            traffic_.drops = drops;
            traffic_.ms = (double)ms;
        }
        return TrafficStep(first) ? done() : 0;
    }
    // The ok line is logged before stop_ is set; RunCommands then returns false and Run ends with
    // reason quit.
    if (cmd == "quit") {
        done();
        stop_ = true;
        stop_reason_ = "quit";
        return 1;
    }
    // While reading is off, Run neither waits on nor reads client sockets, and stalled packets are
    // not timed out; what the clients send waits in the socket buffers.
    if (cmd == "stop-reading") {
        reading_ = false;
        return done();
    }
    if (cmd == "resume-reading") {
        reading_ = true;
        return done();
    }
    // Used by the next START_SSL from any client.
    if (cmd == "fake-ssl") {
        fake_ssl_ = true;
        return done();
    }
    // The reply waits for the next login; a second login-reply before that login replaces the
    // first.
    if (cmd == "login-reply") {
        if (words.size() < 2 || words.size() > 3 || !ParseUnsigned(words[1], 0xFFFFFFFFull, a) ||
            !ParseHex(words.size() == 3 ? words[2] : "", login_reply_data_))
            return fail("usage: login-reply CODE [HEX]");
        login_reply_code_ = (uint32_t)a;
        login_reply_set_ = true;
        return done();
    }
    if (cmd == "drop") {
        for (Client& c : clients_)
            CloseClient(c, "drop");
        return done();
    }

    // The rest send to every connected client.
    std::vector<unsigned char> bytes;
    // Sends to every entry; SendPacket itself passes over closed and handshaking clients.
    if (cmd == "send") {
        if (words.size() < 2 || words.size() > 3 || !ParseUnsigned(words[1], 0xFFFFFFFFull, a) ||
            !ParseHex(words.size() == 3 ? words[2] : "", bytes))
            return fail("usage: send CODE [HEX]");
        for (Client& c : clients_)
            SendPacket(c, (uint32_t)a, bytes.data(), bytes.size());
        return done();
    }
    if (cmd == "send-fill") {
        // The fill byte defaults to 0x41, and LEN may reach 1 << 20 (1048576).
        unsigned long long fill = 0x41;
        if (words.size() < 3 || words.size() > 4 || !ParseUnsigned(words[1], 0xFFFFFFFFull, a) ||
            !ParseUnsigned(words[2], 1 << 20, b) || (words.size() == 4 && !ParseUnsigned(words[3], 255, fill)))
            return fail("usage: send-fill CODE LEN [BYTE]");
        bytes.assign(b, (unsigned char)fill);
        for (Client& c : clients_)
            SendPacket(c, (uint32_t)a, bytes.data(), bytes.size());
        return done();
    }
    if (cmd == "send-length") {
        if (words.size() < 3 || words.size() > 4 || !ParseUnsigned(words[1], 0xFFFFFFFFull, a) ||
            !ParseUnsigned(words[2], 0xFFFFFFFFull, b) || !ParseHex(words.size() == 4 ? words[3] : "", bytes))
            return fail("usage: send-length CODE LEN [HEX]");
        for (Client& c : clients_)
            SendHeaderWithLength(c, (uint32_t)a, (uint32_t)b, bytes.data(), bytes.size());
        return done();
    }
    if (cmd == "raw") {
        if (words.size() != 2 || !ParseHex(words[1], bytes))
            return fail("usage: raw HEX");
        for (Client& c : clients_) {
            if (!c.h)
                continue;
            Log("tx-raw client=%d data=%s", c.id, Hex(bytes.data(), bytes.size()).c_str());
            SendRaw(c, bytes.data(), bytes.size());
        }
        return done();
    }
    if (cmd == "status") {
        // status CURRENT PEAK MAX [TITLE...]
        long long v[3];
        if (words.size() < 4)
            return fail("usage: status CURRENT PEAK MAX [TITLE]");
        // Each figure is parsed in base 10 and must fit a 32-bit signed value; the title is the
        // rest of the line, with its own spacing.
        for (int i = 0; i < 3; i++) {
            char* end = nullptr;
            v[i] = strtoll(words[1 + i].c_str(), &end, 10);
            if (*end || v[i] < INT32_MIN || v[i] > INT32_MAX)
                return fail("usage: status CURRENT PEAK MAX [TITLE]");
        }
        std::string title = RestAfterWords(p.line, 4);
        for (Client& c : clients_)
            if (c.h)
                SendStatus(c, title, (int32_t)v[0], (int32_t)v[1], (int32_t)v[2]);
        return done();
    }
    if (cmd == "request") {
        // request LINE | LINE [| LINE ...]: lines joined by the separator.
        std::string rest = RestAfterWords(p.line, 1);
        std::string text;
        // Pieces are trimmed and kept even when empty: "Song A | by me" gives "Song A", the
        // separator, then "by me", and "a||b" gives a, two separators, then b. Text without a bar
        // is one line.
        size_t start = 0;
        while (true) {
            size_t bar = rest.find('|', start);
            text += TrimSpaces(rest.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos)
                break;
            text += (char)STUDIO_SEPARATOR;
            start = bar + 1;
        }
        for (Client& c : clients_)
            if (c.h)
                SendText(c, PKT_INCOMING_REQUEST, text);
        return done();
    }
    // The text is the rest of the line; an empty one sends just the NUL.
    if (cmd == "message" || cmd == "message255") {
        std::string text = RestAfterWords(p.line, 1);
        for (Client& c : clients_)
            if (c.h)
                SendText(c, cmd == "message" ? PKT_MESSAGE_254 : PKT_MESSAGE_255, text);
        return done();
    }
    if (cmd == "dj-login" || cmd == "dj-logout") {
        for (Client& c : clients_)
            if (c.h)
                SendPacket(c, cmd == "dj-login" ? PKT_DJ_LOGIN : PKT_DJ_LOGOUT, nullptr, 0);
        return done();
    }
    return fail("unknown command");
}

// Runs lines until one must wait, the queue empties or the run must stop, with at most 1000 per
// call so a long script cannot starve the sockets. The lock is held only while a line is taken,
// not while it runs. A waiting line stays in current_ and resumes next round.
bool SimServer::RunCommands()
{
    for (int guard = 0; guard < 1000; guard++) {
        bool first = false;
        if (!current_active_) {
            std::lock_guard<std::mutex> hold(queue_mutex_);
            // Gives false only when input has ended and the queue is empty, unless --keep-running
            // is set.
            if (queue_.empty())
                return !(input_ended_ && !options_.keep_running);
            current_ = queue_.front();
            queue_.pop_front();
            current_active_ = true;
            first = true;
        }
        int r = Execute(current_, first);
        if (r == 0)
            return true;
        current_active_ = false;
        if (stop_)
            return false;
    }
    return true;
}

// Returns 0 however the run ends; the reason goes in the final log line.
int SimServer::Run()
{
    while (!stop_) {
        Clock::time_point now = Clock::now();
        // The duration counts from construction, not from the first client.
        if (options_.duration > 0 && now - started_ >= std::chrono::milliseconds((long long)(options_.duration * 1000))) {
            stop_reason_ = "duration";
            break;
        }
        // The list holds 64 sockets, the listener plus up to 63 clients; later clients are left
        // out of the wait, but their handles are still checked one by one below.
        VIREO_SOCKET_LIST list;
        list.count = 0;
        list.socks[list.count++] = listener_;
        if (reading_)
            for (Client& c : clients_)
                if (c.h && list.count < 64)
                    list.socks[list.count++] = c.h;
        // The 50 ms timeout bounds how late script lines, sleeps and periodic sends run when no
        // socket is busy.
        struct timeval tv = {0, 50000};
        int ready = net_.WaitReadableListTV(&list, &tv);
        bool listener_ready = false;
        for (int i = 0; ready > 0 && i < list.count; i++)
            if (list.socks[i] == listener_)
                listener_ready = true;
        if (listener_ready)
            AcceptClient();
        if (reading_) {
            // Handshaking clients only advance their handshake. The others get up to 64 reads per
            // round in the inner loop, so one busy client cannot hold up the rest.
            for (size_t i = 0; i < clients_.size(); i++) {
                if (clients_[i].handshaking) {
                    ContinueHandshake(clients_[i]);
                    continue;
                }
                // Ask each handle: the list wait only tells which sockets
                // woke, and a readable SSL socket may hold no data yet.
                // A packet that starts an SSL handshake ends the reading: what
                // follows is the handshake's, driven by ContinueHandshake; a
                // read here would finish the handshake inside the readiness
                // check and take the login while replies are still held back.
                for (int n = 0; n < 64 && reading_ && clients_[i].h && !clients_[i].handshaking; n++) {
                    struct timeval zero = {0, 0};
                    int r = net_.WaitReadableTV(clients_[i].h, &zero);
                    // A failed readiness check closes the client, and no readiness ends this
                    // client's reads for the round.
                    if (r < 0)
                        CloseClient(clients_[i], "error");
                    if (r <= 0)
                        break;
                    if (!ReadAvailable(clients_[i]))
                        break;
                }
                ExpireStalled(clients_[i]);
            }
        }
        // Closed clients are removed after each phase that may close them: reading, script lines
        // such as drop, and the periodic sends.
        RemoveClosed();
        // Without quit, leaving here means the input ended.
        if (!RunCommands()) {
            if (!stop_)
                stop_reason_ = "input";
            break;
        }
        RemoveClosed();
        now = Clock::now();
        // The next time counts from this send, so a late round pushes the later sends back too.
        if (options_.status_every > 0 && now >= next_status_) {
            AutoStatus();
            next_status_ = now + std::chrono::milliseconds((long long)(options_.status_every * 1000));
        }
        if (options_.requests_every > 0 && now >= next_request_) {
            AutoRequest();
            next_request_ = now + std::chrono::milliseconds((long long)(options_.requests_every * 1000));
        }
        RemoveClosed();
    }
    Log("stopped reason=%s", stop_reason_);
    return 0;
}
