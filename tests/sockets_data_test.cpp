// Data transfer on loopback: whole sends, the compressed frames in both
// directions and every way a framed stream can go wrong, line reads and
// datagrams.

#include <errno.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "sockets3.h"
#include "sockets_test_util.h"

namespace {

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char &c : s) c = char(gen() & 0xFF);
  return s;
}

std::string Inflate(const std::string &packed, size_t n) {
  std::string out(n, '\0');
  uLongf len = n;
  if (uncompress(reinterpret_cast<Bytef *>(&out[0]), &len, reinterpret_cast<const Bytef *>(packed.data()),
                 packed.size()) != Z_OK)
    return "<broken>";
  out.resize(len);
  return out;
}

std::string Deflate(const std::string &data) {
  uLongf len = compressBound(data.size());
  std::string out(len, '\0');
  compress2(reinterpret_cast<Bytef *>(&out[0]), &len, reinterpret_cast<const Bytef *>(data.data()), data.size(), 5);
  out.resize(len);
  return out;
}

long ElapsedMs(std::chrono::steady_clock::time_point since) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

TEST(SocketsDataTest, PlainSendIsWholeOrNothing) {
  Vireo_Sockets3 lib;
  LoopbackPair pair(lib);
  ASSERT_TRUE(pair.ok());

  EXPECT_EQ(5, lib.Send(pair.client, "hello", -1));
  EXPECT_EQ("hello", RawRead(pair.server, 5));
  EXPECT_EQ(0, lib.Send(pair.client, "ignored", 0));
  EXPECT_EQ("", RawRead(pair.server, 1, 100));

  // Far more than the socket buffers hold: Send keeps going until all of
  // it went out while the peer reads.
  const std::string big = RandomBytes(8 << 20, 1);
  std::string received;
  std::thread reader([&] { received = RawRead(pair.server, big.size(), 20000); });
  EXPECT_EQ(int(big.size()), lib.Send(pair.client, big.data(), int(big.size())));
  reader.join();
  EXPECT_TRUE(received == big) << received.size();
}

TEST(SocketsDataTest, SendToAPeerThatStopsReadingFailsWithinTheTimeout) {
  Vireo_Sockets3 lib;
  LoopbackPair pair(lib);
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(0, lib.SetSendTimeout(pair.client, 200));
  const std::string big(64 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, lib.Send(pair.client, big.data(), int(big.size())));
  EXPECT_LT(ElapsedMs(start), 5000);
  EXPECT_EQ(EAGAIN, lib.GetLastError(pair.client));
}

TEST(SocketsDataTest, SendToAClosedPeerFailsWithoutEndingTheProcess) {
  Vireo_Sockets3 lib;
  LoopbackPair pair(lib);
  ASSERT_TRUE(pair.ok());
  pair.CloseServer();
  const std::string chunk(1 << 20, 'x');
  int r = 0;
  for (int i = 0; i < 20 && r >= 0; i++) r = lib.Send(pair.client, chunk.data(), int(chunk.size()));
  EXPECT_EQ(-1, r);
  int e = lib.GetLastError(pair.client);
  EXPECT_TRUE(e == EPIPE || e == ECONNRESET) << e;
}

TEST(SocketsDataTest, CompressedSendWritesOneFrameOfTheRightKind) {
  Vireo_Sockets3 lib;
  LoopbackPair pair(lib, VIREO_FLAG_COMPRESSED, 0);
  ASSERT_TRUE(pair.ok());

  // Data zlib cannot shrink goes as stored.
  const std::string noise("\x8f\x01\xfe\x33\x7a\x00\xc4\x99\x10\x5e", 10);
  EXPECT_EQ(15, lib.Send(pair.client, noise.data(), 10));
  EXPECT_EQ("U" + LE32(10) + noise, RawRead(pair.server, 15));

  const std::string same(10000, 'r');
  int sent = lib.Send(pair.client, same.data(), int(same.size()));
  ASSERT_GT(sent, 9);
  std::string frame = RawRead(pair.server, size_t(sent));
  ASSERT_EQ(size_t(sent), frame.size());
  EXPECT_EQ('Z', frame[0]);
  EXPECT_EQ(uint32_t(sent - 9), ReadLE32(frame, 1));
  EXPECT_EQ(10000u, ReadLE32(frame, 5));
  EXPECT_EQ(same, Inflate(frame.substr(9), 10000));

  EXPECT_EQ(5, lib.Send(pair.client, "", 0)) << "even nothing is one frame";
  EXPECT_EQ("U" + LE32(0), RawRead(pair.server, 5));
}

TEST(SocketsDataTest, CompressedRoundTripsInBothDirections) {
  Vireo_Sockets3 lib;
  LoopbackPair pair(lib, VIREO_FLAG_COMPRESSED, VIREO_FLAG_COMPRESSED);
  ASSERT_TRUE(pair.ok());
  const std::string payloads[] = {"x", "hello world", std::string(10000, 'q'), RandomBytes(100000, 7),
                                  std::string(200000, '\0')};
  std::string buffer(300000, '\0');
  for (const std::string &p : payloads) {
    for (bool from_client : {true, false}) {
      SCOPED_TRACE(std::to_string(p.size()) + (from_client ? " client to server" : " server to client"));
      VIREO_SOCKET *tx = from_client ? pair.client : pair.server;
      VIREO_SOCKET *rx = from_client ? pair.server : pair.client;
      int sent = 0;
      std::thread writer([&] { sent = lib.Send(tx, p.data(), int(p.size())); });
      int got = lib.Recv(rx, &buffer[0], int(buffer.size()));
      writer.join();
      EXPECT_GT(sent, 0);
      ASSERT_EQ(int(p.size()), got) << lib.GetLastErrorString(nullptr);
      EXPECT_TRUE(buffer.compare(0, p.size(), p) == 0);
    }
  }
}

// What a framed receive makes of bytes a peer sent.
TEST(SocketsDataTest, FramedReceiveOfBrokenAndHostileInput) {
  const std::string hello = "hello, framed world";
  const std::string packed = Deflate(std::string(1000, 'z'));
  struct Case {
    const char *name;
    std::string wire;
    bool close_after;
    int size;
    int result;
    int error;           // library error expected, 0: not checked
    std::string data;    // expected at the buffer's start
    std::string rest;    // left unread in the stream
  } cases[] = {
      {"stored", "U" + LE32(uint32_t(hello.size())) + hello, false, 64, int(hello.size()), 0, hello, ""},
      {"compressed", "Z" + LE32(uint32_t(packed.size())) + LE32(1000) + packed, false, 1000, 1000, 0,
       std::string(1000, 'z'), ""},
      {"empty stored", "U" + LE32(0) + "next", false, 64, 0, 0, "", "next"},
      {"buffer below 8", "U" + LE32(1) + "a", false, 7, -1, VIREO_ERR_BUFFER_TOO_SMALL, "", "U" + LE32(1) + "a"},
      {"compressed too large", "Z" + LE32(uint32_t(packed.size())) + LE32(1000) + packed, false, 999, -1,
       VIREO_ERR_BUFFER_TOO_SMALL, "", packed},
      {"stored too large gives its first bytes", "U" + LE32(20) + "0123456789abcdefghij", false, 8, 8,
       VIREO_ERR_BUFFER_TOO_SMALL, "01234567", "89abcdefghij"},
      {"not framed", "GET / HTTP/1.0\r\n", false, 64, -1, VIREO_ERR_NOT_ZIPPED, "", "ET / HTTP/1.0\r\n"},
      {"corrupt zlib", "Z" + LE32(6) + LE32(50) + "garbag", false, 64, -1, VIREO_ERR_UNCOMPRESS, "", ""},
      {"inflates beyond N", "Z" + LE32(uint32_t(packed.size())) + LE32(999) + packed, false, 4096, -1,
       VIREO_ERR_UNCOMPRESS, "", ""},
      {"absurd compressed length", "Z" + LE32(0xFFFFFFF0u) + LE32(16) + "abc", false, 64, -1, VIREO_ERR_UNCOMPRESS,
       "", "abc"},
      {"zero compressed length", "Z" + LE32(0) + LE32(16), false, 64, -1, VIREO_ERR_UNCOMPRESS, "", ""},
      {"closed inside compressed data", "Z" + LE32(100) + LE32(200) + "only ten..", true, 256, 0, 0, "", ""},
      {"closed inside compressed header", "Z" + LE32(100), true, 256, 0, 0, "", ""},
      {"closed inside stored data", "U" + LE32(100) + "short", true, 256, 0, 0, "", ""},
      {"closed inside stored header", "U\x05", true, 256, 0, 0, "", ""},
      {"closed before a frame", "", true, 256, 0, 0, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Vireo_Sockets3 lib;
    LoopbackPair pair(lib, 0, VIREO_FLAG_COMPRESSED);
    ASSERT_TRUE(pair.ok());
    RawWrite(pair.client, c.wire);
    if (c.close_after) pair.CloseClient();
    ASSERT_EQ(1, lib.WaitReadable(pair.server, 2000));
    std::string buffer(size_t(c.size), '\0');
    EXPECT_EQ(c.result, lib.Recv(pair.server, &buffer[0], c.size));
    if (c.error) {
      EXPECT_EQ(c.error, lib.GetLastError(nullptr));
    }
    EXPECT_EQ(c.data, buffer.substr(0, c.data.size()));
    if (!c.close_after) {
      EXPECT_EQ(c.rest, RawRead(pair.server, c.rest.size() + 1, 100));
    }
  }
}

TEST(SocketsDataTest, FramedErrorTexts) {
  struct Case {
    std::string wire;
    int size;
    const char *text;
  } cases[] = {
      {"U" + LE32(1) + "a", 7, "Buffer too small"},
      {"x", 64, "ERROR: Stream does not appear to be zipped!"},
      {"Z" + LE32(3) + LE32(9) + "bad", 64, "Error uncompressing data stream"},
  };
  for (const Case &c : cases) {
    Vireo_Sockets3 lib;
    LoopbackPair pair(lib, 0, VIREO_FLAG_COMPRESSED);
    ASSERT_TRUE(pair.ok());
    RawWrite(pair.client, c.wire);
    ASSERT_EQ(1, lib.WaitReadable(pair.server, 2000));
    std::string buffer(size_t(c.size), '\0');
    EXPECT_EQ(-1, lib.Recv(pair.server, &buffer[0], c.size));
    EXPECT_STREQ(c.text, lib.GetLastErrorString(nullptr));
  }
}

TEST(SocketsDataTest, FramedReceiveOfAStalledPeerEndsWithTheTimeout) {
  Vireo_Sockets3 lib;
  LoopbackPair pair(lib, 0, VIREO_FLAG_COMPRESSED);
  ASSERT_TRUE(pair.ok());
  lib.SetRecvTimeout(pair.server, 200);
  RawWrite(pair.client, "U" + LE32(100) + "partial");
  char buffer[256];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, lib.Recv(pair.server, buffer, sizeof buffer));
  EXPECT_LT(ElapsedMs(start), 3000);
  EXPECT_EQ(EAGAIN, lib.GetLastError(pair.server));
}

TEST(SocketsDataTest, RawReadsAndPeeks) {
  Vireo_Sockets3 lib;
  LoopbackPair pair(lib);
  ASSERT_TRUE(pair.ok());
  RawWrite(pair.client, "abcdef");
  ASSERT_EQ(1, lib.WaitReadable(pair.server, 2000));
  char buf[16] = {0};
  EXPECT_EQ(6, lib.Peek(pair.server, buf, sizeof buf));
  EXPECT_EQ(3, lib.RecvRaw(pair.server, buf, 3));
  EXPECT_EQ(0, memcmp(buf, "abc", 3));
  EXPECT_EQ(3, lib.Recv(pair.server, buf, sizeof buf));
  EXPECT_EQ(0, memcmp(buf, "def", 3));

  lib.SetNonBlocking(pair.server, true);
  EXPECT_EQ(-1, lib.RecvRaw(pair.server, buf, sizeof buf));
  EXPECT_EQ(EAGAIN, lib.GetLastError(pair.server));
  EXPECT_EQ(-1, lib.Peek(pair.server, buf, sizeof buf));
  lib.SetNonBlocking(pair.server, false);

  pair.CloseClient();
  EXPECT_EQ(0, lib.Peek(pair.server, buf, sizeof buf));
  EXPECT_EQ(0, lib.RecvRaw(pair.server, buf, sizeof buf));
  EXPECT_EQ(0, lib.GetLastError(pair.server)) << "an orderly close is no error";
}

TEST(SocketsDataTest, RecvLineCases) {
  struct Case {
    const char *name;
    std::string wire;
    int size;
    int result;
    std::string line;
    std::string rest;
  } cases[] = {
      {"CR LF", "abc\r\n", 64, 3, "abc", ""},
      {"LF only", "abc\n", 64, 3, "abc", ""},
      {"CR inside the line stays", std::string("a\rb\n"), 64, 3, "a\rb", ""},
      {"empty line", "\n", 64, 0, "", ""},
      {"two lines, one taken", "one\ntwo\n", 64, 3, "one", "two\n"},
      {"CR ends a line without LF", "abc\rdef", 64, 3, "abc", "def"},
      {"several line ends stripped", "abc\r\r\n", 64, 3, "abc", ""},
      {"no line end yet", "ab", 10, -1, "", "ab"},
      {"full buffer without line end", "abc", 4, -2, "", "abc"},
      {"line end just fits", "ab\n", 4, 2, "ab", ""},
      {"line end beyond the buffer", "abcdef\n", 4, -2, "", "abcdef\n"},
      {"NUL inside the line", std::string("a\0b\n", 4), 64, 3, std::string("a\0b", 3), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Vireo_Sockets3 lib;
    LoopbackPair pair(lib);
    ASSERT_TRUE(pair.ok());
    RawWrite(pair.client, c.wire);
    ASSERT_EQ(1, lib.WaitReadable(pair.server, 2000));
    std::string buffer(size_t(c.size), '#');
    EXPECT_EQ(c.result, lib.RecvLine(pair.server, &buffer[0], c.size));
    if (c.result >= 0) {
      EXPECT_EQ(c.line, buffer.substr(0, size_t(c.result)));
      EXPECT_EQ('\0', buffer[size_t(c.result)]);
    }
    EXPECT_EQ(c.rest, RawRead(pair.server, c.rest.size() + 1, 100));
  }
}

TEST(SocketsDataTest, RecvLineAfterCloseAndOnError) {
  Vireo_Sockets3 lib;
  LoopbackPair pair(lib);
  ASSERT_TRUE(pair.ok());
  char buffer[32];
  lib.SetNonBlocking(pair.server, true);
  EXPECT_EQ(-4, lib.RecvLine(pair.server, buffer, sizeof buffer)) << "nothing there on a non-blocking socket";
  lib.SetNonBlocking(pair.server, false);
  // The peer closes in the middle of a line: the rest can never come.
  RawWrite(pair.client, "half a li");
  pair.CloseClient();
  ASSERT_EQ(1, lib.WaitReadable(pair.server, 2000));
  EXPECT_EQ(-3, lib.RecvLine(pair.server, buffer, sizeof buffer));
  EXPECT_EQ("half a li", RawRead(pair.server, 100, 100));
  EXPECT_EQ(-3, lib.RecvLine(pair.server, buffer, sizeof buffer));
}

struct UdpPair {
  Vireo_Sockets3 &lib;
  VIREO_SOCKET *a, *b;
  explicit UdpPair(Vireo_Sockets3 &l, int flags = 0)
      : lib(l), a(l.Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, flags)), b(l.Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, 0)) {
    lib.Bind(a, "127.0.0.1", 0);
    lib.Bind(b, "127.0.0.1", 0);
    lib.SetRecvTimeout(a, 3000);
    lib.SetRecvTimeout(b, 3000);
  }
  ~UdpPair() {
    lib.Close(a);
    lib.Close(b);
  }
};

TEST(SocketsDataTest, DatagramsCarryTheirSender) {
  Vireo_Sockets3 lib;
  UdpPair udp(lib);
  int port_a = LocalPort(udp.a), port_b = LocalPort(udp.b);

  EXPECT_EQ(6, lib.SendTo(udp.a, "127.0.0.1", port_b, "hello\n", -1));
  char sender[64];
  int sender_port = 0;
  char buf[64] = {0};
  EXPECT_EQ(6, lib.PeekFrom(udp.b, sender, sizeof sender, &sender_port, buf, sizeof buf));
  EXPECT_STREQ("127.0.0.1", sender);
  EXPECT_EQ(port_a, sender_port);
  EXPECT_STREQ("127.0.0.1", udp.b->remote_address);
  EXPECT_EQ(port_a, udp.b->remote_port);

  // A short sender buffer gets the start of the address, terminated.
  char short_sender[4];
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(6, lib.RecvFrom(udp.b, short_sender, sizeof short_sender, nullptr, buf, sizeof buf));
  EXPECT_STREQ("127", short_sender);
  EXPECT_STREQ("hello\n", buf);

  // Nothing waiting on a non-blocking socket: a quiet failure, no sender.
  lib.SetNonBlocking(udp.b, true);
  EXPECT_EQ(-1, lib.RecvFrom(udp.b, sender, sizeof sender, &sender_port, buf, sizeof buf));
  EXPECT_EQ(EAGAIN, lib.GetLastError(udp.b));
  EXPECT_STREQ("0.0.0.0", sender);
  EXPECT_EQ(0, sender_port);
}

TEST(SocketsDataTest, DatagramLines) {
  Vireo_Sockets3 lib;
  UdpPair udp(lib);
  int port_b = LocalPort(udp.b);
  char sender[64];
  char buf[64];

  // The line is taken and the rest of its datagram goes with it.
  ASSERT_EQ(14, lib.SendTo(udp.a, "127.0.0.1", port_b, "line one\r\nrest", -1));
  ASSERT_EQ(5, lib.SendTo(udp.a, "127.0.0.1", port_b, "two\r\n", -1));
  EXPECT_EQ(8, lib.RecvLineFrom(udp.b, sender, sizeof sender, nullptr, buf, sizeof buf));
  EXPECT_STREQ("line one", buf);
  EXPECT_EQ(3, lib.RecvLineFrom(udp.b, sender, sizeof sender, nullptr, buf, sizeof buf));
  EXPECT_STREQ("two", buf);

  // Without LF (a CR does not count) the datagram stays queued.
  ASSERT_EQ(4, lib.SendTo(udp.a, "127.0.0.1", port_b, "abc\r", -1));
  EXPECT_EQ(-1, lib.RecvLineFrom(udp.b, sender, sizeof sender, nullptr, buf, sizeof buf));
  EXPECT_EQ(4, lib.RecvFrom(udp.b, sender, sizeof sender, nullptr, buf, sizeof buf));

  lib.SetNonBlocking(udp.b, true);
  EXPECT_EQ(-4, lib.RecvLineFrom(udp.b, sender, sizeof sender, nullptr, buf, sizeof buf));
}

TEST(SocketsDataTest, CompressedDatagramIsOneFrame) {
  Vireo_Sockets3 lib;
  UdpPair udp(lib, VIREO_FLAG_COMPRESSED);
  const std::string text(2000, 'm');
  int sent = lib.SendTo(udp.a, "127.0.0.1", LocalPort(udp.b), text.data(), int(text.size()));
  ASSERT_GT(sent, 9);
  ASSERT_LT(sent, 2000);
  std::string buf(4096, '\0');
  ASSERT_EQ(sent, lib.RecvFrom(udp.b, nullptr, 0, nullptr, &buf[0], int(buf.size())));
  EXPECT_EQ('Z', buf[0]);
  EXPECT_EQ(2000u, ReadLE32(buf, 5));
  EXPECT_EQ(text, Inflate(buf.substr(9, size_t(sent - 9)), 2000));
}

}  // namespace
