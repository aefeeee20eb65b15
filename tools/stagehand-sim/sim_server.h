// The bot simulator's server: accepts remote-control clients on one listening
// socket, answers the upgrade request, the login and the DJ commands the way
// a bot does, sends stream status and listener requests, and carries out
// script commands. Every packet received, and every event, is written as one
// line to the packet log; login passwords are never written.
//
// One thread runs the server (Run); script lines may be queued from any
// thread with QueueCommand / EndOfInput.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sockets3.h"
#include "studio_protocol.h"

struct SimAccount {
    std::string user;
    std::string password;
    bool deny = false;         // answer with a login error carrying `reason`
    std::string reason;
    uint8_t level = 0;
    uint32_t flags = 0;
};

struct SimOptions {
    std::string listen_address = "127.0.0.1";
    int port = 10001;          // 0: any free port (shown in the "listening" line)
    bool allow_non_loopback = false;
    std::vector<SimAccount> accounts;
    std::string cert_file;     // empty: no certificate, upgrade refused
    bool refuse_ssl = false;
    bool keep_running = false; // do not stop when the command input ends
    double duration = 3600;    // seconds; 0: no limit
    double status_every = 15;  // seconds; 0: only on command
    double requests_every = 40;
};

// Parses "USER:PASSWORD:LEVEL[:FLAGS]" or "USER:PASSWORD:deny[:REASON]".
// Returns false with a message in error.
bool ParseAccount(const std::string& text, SimAccount& out, std::string& error);

// True when address is a loopback address (127.0.0.0/8, ::1 or "localhost").
bool IsLoopbackAddress(const std::string& address);

class SimServer {
public:
    SimServer(const SimOptions& options, FILE* log);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Loads the certificate and opens the listening socket; false with a
    // message on standard error.
    bool Start();
    // Serves until a stop condition; returns the process exit code.
    int Run();

    void QueueCommand(const std::string& line);
    void EndOfInput();

private:
    struct Client {
        VIREO_SOCKET* h = nullptr;
        int id = 0;
        bool logged_in = false;
        bool ssl = false;
        // The SSL handshake is under way; it moves on a step whenever the
        // client's socket is ready, so a client that stalls in it holds up
        // no one else.
        bool handshaking = false;
        std::chrono::steady_clock::time_point handshake_since;
        // Bytes of the packet being received; a packet is handled once all of
        // it is here, so a slow client never holds up the others.
        std::vector<unsigned char> inbox;
        std::chrono::steady_clock::time_point inbox_since;
    };
    struct Pending {
        std::string line;
        int number = 0;
    };

    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void AcceptClient();
    // Reads what the client has sent without waiting and handles every
    // packet that is complete; false when the client is gone.
    bool ReadAvailable(Client& c);
    // Drops a client that has left a packet unfinished for too long.
    void ExpireStalled(Client& c);
    void HandlePacket(Client& c, const PacketHeader& h, const std::vector<unsigned char>& data);
    void HandleLogin(Client& c, const std::vector<unsigned char>& data);
    void HandleStartSSL(Client& c);
    // One step of a client's SSL handshake.
    void ContinueHandshake(Client& c);
    void CloseClient(Client& c, const char* reason);
    void RemoveClosed();
    bool SendPacket(Client& c, uint32_t command, const void* data, size_t length);
    bool SendHeaderWithLength(Client& c, uint32_t command, uint32_t claimed, const void* data, size_t length);
    bool SendRaw(Client& c, const void* data, size_t length);
    void SendText(Client& c, uint32_t command, const std::string& text);
    void SendStatus(Client& c, const std::string& title, int32_t current, int32_t peak, int32_t maximum);
    void AutoStatus();
    void AutoRequest();

    // Script: runs queued commands until one blocks; returns false to stop.
    bool RunCommands();
    // Result: 1 done, 0 still waiting (call again), -1 error (logged).
    int Execute(const Pending& p, bool first);
    bool WaitingDone(const std::vector<std::string>& words, bool first, bool& error);

    SimOptions options_;
    FILE* log_;
    Vireo_Sockets3 net_;
    VIREO_SOCKET* listener_ = nullptr;
    bool ssl_ready_ = false;
    std::vector<Client> clients_;
    int next_client_id_ = 1;
    bool reading_ = true;

    // One-shot overrides set by script commands.
    bool login_reply_set_ = false;
    uint32_t login_reply_code_ = 0;
    std::vector<unsigned char> login_reply_data_;
    bool fake_ssl_ = false;

    // Counters for wait-rx: received and already waited-for, per code.
    std::vector<uint64_t> rx_count_ = std::vector<uint64_t>(256, 0);
    std::vector<uint64_t> rx_taken_ = std::vector<uint64_t>(256, 0);
    uint64_t logins_ = 0;
    uint64_t logins_taken_ = 0;

    std::mutex queue_mutex_;
    std::deque<Pending> queue_;
    int lines_queued_ = 0;
    bool input_ended_ = false;
    bool current_active_ = false;
    Pending current_;
    std::chrono::steady_clock::time_point current_deadline_;

    // A scripted stretch of a show (the traffic command): how much of each
    // kind to send over how long, what was sent, and the time that counts
    // (only while a client is logged in).
    struct Traffic {
        uint64_t requests = 0, statuses = 0, drops = 0;
        uint64_t sent_requests = 0, sent_statuses = 0, done_drops = 0;
        double ms = 0;
        double elapsed_ms = 0;
        std::chrono::steady_clock::time_point last;
    };
    Traffic traffic_;
    // The packets of a traffic stretch are not logged one by one.
    bool quiet_tx_ = false;
    uint64_t traffic_serial_ = 0;
    // One step of the traffic stretch; true when all of it has been sent.
    bool TrafficStep(bool first);
    void TrafficRequest();
    void TrafficStatus();

    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point next_status_;
    std::chrono::steady_clock::time_point next_request_;
    unsigned status_index_ = 0;
    unsigned request_index_ = 0;
    int32_t listeners_ = 12;
    int32_t peak_ = 12;
    bool stop_ = false;
    const char* stop_reason_ = "";
};
