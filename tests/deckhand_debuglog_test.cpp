// Deckhand's trace log against a real UDP receiver on loopback. The channel's
// destination is always a loopback port here, never the program's default.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "debuglog.h"
#include "support_test_util.h"

namespace {

// A UDP socket bound to 127.0.0.1 on a port the system picks.
class LoopbackReceiver {
public:
    LoopbackReceiver() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            abort();
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackReceiver() { close(fd_); }
    int port() const { return port_; }

    // The next datagram, or false when none comes within ms.
    bool Receive(std::string* out, int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        std::string buf(65536, '\0');
        ssize_t n = recv(fd_, &buf[0], buf.size(), 0);
        if (n < 0) return false;
        buf.resize(static_cast<size_t>(n));
        *out = buf;
        return true;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

class DebugChannel : public ::testing::Test {
protected:
    void TearDown() override {
        CloseDebugChannel();
        debug_mode = false;
    }
    LoopbackReceiver receiver_;
};

TEST_F(DebugChannel, EachLineIsOneDatagramWithoutTerminator) {
    debug_mode = true;
    ASSERT_TRUE(OpenDebugChannel("127.0.0.1", receiver_.port()));
    std::string out = CaptureStdout([] {
        DebugLog("wxApp::Init()\n");
        DebugLog("Connecting to %s:%d...\n", "bot.test", 10001);
    });
    EXPECT_EQ(out, "wxApp::Init()\nConnecting to bot.test:10001...\n");

    std::string d;
    ASSERT_TRUE(receiver_.Receive(&d, 5000));
    EXPECT_EQ(d, "wxApp::Init()\n");
    ASSERT_TRUE(receiver_.Receive(&d, 5000));
    EXPECT_EQ(d, "Connecting to bot.test:10001...\n");
}

TEST_F(DebugChannel, LongLineIsCutTo8191Characters) {
    debug_mode = true;
    ASSERT_TRUE(OpenDebugChannel("127.0.0.1", receiver_.port()));
    std::string line(8190, 'a');
    line += "bcdefghijk";  // 9000 characters with the tail below
    line += std::string(9000 - line.size(), 'z');
    ASSERT_EQ(line.size(), 9000u);
    std::string out = CaptureStdout([&] { DebugLog("%s", line.c_str()); });
    EXPECT_EQ(out, line.substr(0, 8191));

    std::string d;
    ASSERT_TRUE(receiver_.Receive(&d, 5000));
    EXPECT_EQ(d.size(), 8191u);
    EXPECT_EQ(d, line.substr(0, 8191));
    EXPECT_EQ(d.back(), 'b');
}

// Without debug mode, or with the channel closed, lines go to standard output
// only. The positive tests above show that a datagram would have arrived by
// then.
TEST_F(DebugChannel, NothingIsSentOutsideDebugMode) {
    debug_mode = false;
    ASSERT_TRUE(OpenDebugChannel("127.0.0.1", receiver_.port()));
    EXPECT_EQ(CaptureStdout([] { DebugLog("quiet %d\n", 1); }), "quiet 1\n");
    debug_mode = true;
    CloseDebugChannel();
    EXPECT_EQ(CaptureStdout([] { DebugLog("quiet %d\n", 2); }), "quiet 2\n");
    std::string d;
    EXPECT_FALSE(receiver_.Receive(&d, 300)) << d;
}

TEST_F(DebugChannel, ReopeningMovesTheDestination) {
    LoopbackReceiver second;
    debug_mode = true;
    ASSERT_TRUE(OpenDebugChannel("127.0.0.1", receiver_.port()));
    ASSERT_TRUE(OpenDebugChannel("127.0.0.1", second.port()));
    CaptureStdout([] { DebugLog("moved\n"); });
    std::string d;
    ASSERT_TRUE(second.Receive(&d, 5000));
    EXPECT_EQ(d, "moved\n");
    EXPECT_FALSE(receiver_.Receive(&d, 300));
}

}  // namespace
