// SSL layer against real peers on loopback: the library on both ends, and
// the openssl tool's s_server and s_client, with certificates the tests make
// themselves.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sockets3.h"
#include "sockets_test_util.h"

namespace {

long ElapsedMs(std::chrono::steady_clock::time_point since) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

class SocketsSslTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new TestCerts(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(certs_->ok) << "openssl req could not make the test certificates"; }
  static TestCerts *certs_;
};
TestCerts *SocketsSslTest::certs_ = nullptr;

std::string CommonName(X509 *cert) {
  if (!cert) return "";
  char cn[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

// A client and a server handle of the library, joined over loopback and
// switched to SSL: the server handshake runs inside Accept on a thread.
struct SslPair {
  Vireo_Sockets3 &client_lib, &server_lib;
  VIREO_SOCKET *client = nullptr, *server = nullptr;
  bool client_ok = false;

  SslPair(Vireo_Sockets3 &cl, Vireo_Sockets3 &sl, int flags = 0) : client_lib(cl), server_lib(sl) {
    VIREO_SOCKET *listener = LoopbackListener(server_lib);
    if (!listener) return;
    // Accepted sockets take the listener's time-out, which bounds the
    // handshake inside Accept.
    server_lib.SetRecvTimeout(listener, 5000);
    std::thread accepter([&] { server = server_lib.Accept(listener, VIREO_FLAG_SSL | flags); });
    client = client_lib.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, flags);
    if (client_lib.Connect(client, "127.0.0.1", LocalPort(listener))) {
      client_lib.SetRecvTimeout(client, 5000);
      client_ok = client_lib.SwitchToSSL_Client(client);
    }
    accepter.join();
    server_lib.Close(listener);
  }
  ~SslPair() {
    if (client) client_lib.Close(client);
    if (server) server_lib.Close(server);
  }
  bool ok() const { return client_ok && server; }
};

// Two library objects with contexts from the test certificate, for tests
// that join them with an SslPair.
class SocketsSslLinkTest : public SocketsSslTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SocketsSslTest::SetUp());
    ASSERT_TRUE(cl.EnableSSL(certs_->Both().c_str(), 2)) << cl.GetLastErrorString(nullptr);
    ASSERT_TRUE(sl.EnableSSL(certs_->Both().c_str(), 2)) << sl.GetLastErrorString(nullptr);
  }
  Vireo_Sockets3 cl, sl;
};

TEST_F(SocketsSslTest, EnableSSLResults) {
  struct Case {
    std::string file;
    int method;
    bool ok;
    int error;
    const char *text;
  } cases[] = {
      {certs_->Both(), 2, true, 0, ""},
      {certs_->Both(), 0, true, 0, ""},
      {certs_->Both(), 3, true, 0, ""},
      {certs_->Both(), 4, true, 0, ""},
      {certs_->Cert(), 2, false, VIREO_ERR_SSL_KEY, "Error loading your Private Key!"},
      {certs_->Key(), 2, false, VIREO_ERR_SSL_CERT, "Error loading your certificate!"},
      {certs_->folder.File("missing.pem"), 2, false, VIREO_ERR_SSL_CERT, "Error loading your certificate!"},
      // OpenSSL compares key and certificate already while loading the key.
      {certs_->Other(), 2, false, VIREO_ERR_SSL_KEY, "Error loading your Private Key!"},
      {certs_->Both(), 5, false, VIREO_ERR_SSL_METHOD, "Unknown/Unsupported SSL Method!"},
      {certs_->Both(), -1, false, VIREO_ERR_SSL_METHOD, "Unknown/Unsupported SSL Method!"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.method));
    Vireo_Sockets3 lib;
    EXPECT_TRUE(lib.IsSupported(VIREO_FEATURE_SSL));
    EXPECT_FALSE(lib.IsEnabled(VIREO_FEATURE_SSL));
    EXPECT_EQ(c.ok, lib.EnableSSL(c.file.c_str(), c.method));
    EXPECT_EQ(c.ok, lib.IsEnabled(VIREO_FEATURE_SSL));
    if (!c.ok) {
      EXPECT_EQ(c.error, lib.GetLastError(nullptr));
      EXPECT_STREQ(c.text, lib.GetLastErrorString(nullptr));
    }
  }
}

TEST_F(SocketsSslTest, RefusedMethodKeepsTheContextButALaterFailureDropsIt) {
  Vireo_Sockets3 lib;
  ASSERT_TRUE(lib.EnableSSL(certs_->Both().c_str(), 2));
  EXPECT_FALSE(lib.EnableSSL(certs_->Both().c_str(), 7));
  EXPECT_TRUE(lib.IsEnabled(VIREO_FEATURE_SSL));
  EXPECT_FALSE(lib.EnableSSL(certs_->Cert().c_str(), 2));
  EXPECT_FALSE(lib.IsEnabled(VIREO_FEATURE_SSL));
}

TEST_F(SocketsSslLinkTest, LibraryOnBothEndsExchangesData) {
  SslPair pair(cl, sl);
  ASSERT_TRUE(pair.ok()) << cl.GetLastErrorString(nullptr) << " / " << sl.GetLastErrorString(nullptr);
  EXPECT_NE(nullptr, pair.client->ssl);
  EXPECT_EQ("localhost", CommonName(cl.GetSSLCert(pair.client)));
  EXPECT_EQ("localhost", CommonName(sl.GetSSLCert(pair.server)));

  EXPECT_EQ(11, cl.Send(pair.client, "ping\r\nmore\n", -1));
  char line[64];
  ASSERT_EQ(1, sl.WaitReadable(pair.server, 3000));
  EXPECT_EQ(4, sl.RecvLine(pair.server, line, sizeof line));
  EXPECT_STREQ("ping", line);
  EXPECT_EQ(4, sl.RecvLine(pair.server, line, sizeof line));
  EXPECT_STREQ("more", line);

  // Bigger than one record, and the other way.
  std::string big(100000, 'b');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
  int sent = 0;
  std::thread writer([&] { sent = sl.Send(pair.server, big.data(), int(big.size())); });
  std::string got;
  char buf[16384];
  while (got.size() < big.size()) {
    int r = cl.Recv(pair.client, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, size_t(r));
  }
  writer.join();
  EXPECT_EQ(int(big.size()), sent);
  EXPECT_TRUE(got == big);
}

TEST_F(SocketsSslLinkTest, CompressedFramesTravelInsideSSL) {
  SslPair pair(cl, sl, VIREO_FLAG_COMPRESSED);
  ASSERT_TRUE(pair.ok()) << cl.GetLastErrorString(nullptr) << " / " << sl.GetLastErrorString(nullptr);
  const std::string text(5000, 'k');
  char buf[8000];
  for (bool from_client : {true, false}) {
    Vireo_Sockets3 &tx_lib = from_client ? cl : sl, &rx_lib = from_client ? sl : cl;
    VIREO_SOCKET *tx = from_client ? pair.client : pair.server, *rx = from_client ? pair.server : pair.client;
    int sent = tx_lib.Send(tx, text.data(), int(text.size()));
    EXPECT_GT(sent, 9);
    EXPECT_LT(sent, 5000) << "compressed";
    ASSERT_EQ(5000, rx_lib.Recv(rx, buf, sizeof buf));
    EXPECT_EQ(text, std::string(buf, 5000));
  }
}

TEST_F(SocketsSslLinkTest, BufferedDecryptedBytesMakeTheWaitReturnAtOnce) {
  SslPair pair(cl, sl);
  ASSERT_TRUE(pair.ok()) << cl.GetLastErrorString(nullptr) << " / " << sl.GetLastErrorString(nullptr);
  ASSERT_EQ(100, sl.Send(pair.server, std::string(100, 'd').c_str(), 100));
  char buf[10];
  ASSERT_EQ(10, cl.RecvRaw(pair.client, buf, sizeof buf));
  // The other 90 bytes sit decrypted inside OpenSSL; the socket is empty.
  struct timeval zero = {0, 0};
  EXPECT_EQ(1, cl.WaitReadableTV(pair.client, &zero));
}

TEST_F(SocketsSslLinkTest, WaitIsNotFooledByProtocolRecords) {
  // After a TLS 1.3 handshake the server sends session tickets: the socket
  // turns readable without any data for the caller. The wait must run its
  // time and say "nothing", not block inside a read.
  SslPair pair(cl, sl);
  ASSERT_TRUE(pair.ok()) << cl.GetLastErrorString(nullptr) << " / " << sl.GetLastErrorString(nullptr);
  cl.SetRecvTimeout(pair.client, 3000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, cl.WaitReadable(pair.client, 300));
  EXPECT_LT(ElapsedMs(start), 2000);
  EXPECT_FALSE(cl.IsNonBlocking(pair.client));
  EXPECT_FALSE(fcntl(pair.client->sock, F_GETFL) & O_NONBLOCK);

  // Data that follows is still found.
  EXPECT_EQ(3, sl.Send(pair.server, "abc", 3));
  EXPECT_EQ(1, cl.WaitReadable(pair.client, 2000));
}

TEST_F(SocketsSslLinkTest, CloseSendsTheCloseNotification) {
  SslPair pair(cl, sl);
  ASSERT_TRUE(pair.ok()) << cl.GetLastErrorString(nullptr) << " / " << sl.GetLastErrorString(nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, cl.Close(pair.client));
  pair.client = nullptr;
  EXPECT_LT(ElapsedMs(start), 3000) << "a peer that does not answer must not hold Close";
  char buf[16];
  EXPECT_EQ(0, sl.RecvRaw(pair.server, buf, sizeof buf));
  EXPECT_EQ(VIREO_ERR_SSL_READ, sl.GetLastError(nullptr));
  EXPECT_STREQ("Error returned by SSL_read(): 0", sl.GetLastErrorString(nullptr));
}

TEST_F(SocketsSslLinkTest, WriteToAVanishedPeerFailsWithoutEndingTheProcess) {
  SslPair pair(cl, sl);
  ASSERT_TRUE(pair.ok()) << cl.GetLastErrorString(nullptr) << " / " << sl.GetLastErrorString(nullptr);
  sl.Close(pair.server);
  pair.server = nullptr;
  const std::string chunk(64 << 10, 'w');
  int r = 0;
  std::string out = CaptureStdout([&] {
    for (int i = 0; i < 100 && r >= 0; i++) r = cl.Send(pair.client, chunk.data(), int(chunk.size()));
  });
  EXPECT_EQ(-1, r);
  EXPECT_EQ(VIREO_ERR_NOT_ZIPPED, cl.GetLastError(nullptr));
  EXPECT_EQ("OpenSSL Error: " + std::string(cl.GetLastErrorString(nullptr)) + "\n", out) << "printed although silent";
}

TEST_F(SocketsSslLinkTest, DatagramOperationsRefuseSSL) {
  SslPair pair(cl, sl);
  ASSERT_TRUE(pair.ok()) << cl.GetLastErrorString(nullptr) << " / " << sl.GetLastErrorString(nullptr);
  char buf[16], sender[32];
  EXPECT_EQ(-1, cl.SendTo(pair.client, "127.0.0.1", 9, "x", 1));
  EXPECT_EQ(VIREO_ERR_GENERAL, cl.GetLastError(nullptr));
  EXPECT_STREQ("SendTo doesn't work with SSL", cl.GetLastErrorString(nullptr));
  EXPECT_EQ(-1, cl.RecvFrom(pair.client, sender, sizeof sender, nullptr, buf, sizeof buf));
  EXPECT_STREQ("RecvFrom doesn't work with SSL", cl.GetLastErrorString(nullptr));
  EXPECT_EQ(-1, cl.PeekFrom(pair.client, sender, sizeof sender, nullptr, buf, sizeof buf));
  EXPECT_STREQ("PeekFrom doesn't work with SSL", cl.GetLastErrorString(nullptr));
  EXPECT_EQ(0, cl.GetLastError(pair.client)) << "the handle's own error stays";
}

TEST_F(SocketsSslTest, HandshakeLinesFollowTheSilentFlag) {
  for (bool silent : {true, false}) {
    SCOPED_TRACE(silent);
    Vireo_Sockets3 cl, sl;
    ASSERT_TRUE(cl.EnableSSL(certs_->Both().c_str(), 2));
    ASSERT_TRUE(sl.EnableSSL(certs_->Both().c_str(), 2));
    cl.SetSilent(silent);
    std::unique_ptr<SslPair> pair;
    std::string out = CaptureStdout([&] { pair.reset(new SslPair(cl, sl)); });
    ASSERT_TRUE(pair->ok());
    if (silent) {
      EXPECT_EQ("", out);
      continue;
    }
    const SSL_CIPHER *cipher = SSL_get_current_cipher(pair->client->ssl);
    int max_bits = 0;
    int bits = SSL_CIPHER_get_bits(cipher, &max_bits);
    EXPECT_EQ(std::string("SSL connection established\n") + "SSL Version: " + SSL_get_version(pair->client->ssl) +
                  ", Cipher: " + SSL_CIPHER_get_name(cipher) + "\n" + "Using " + std::to_string(bits) + " of " +
                  std::to_string(max_bits) + " maximum possible bits for security\n",
              out);
    EXPECT_NE(std::string::npos, out.find("SSL Version: TLSv1.")) << out;
    pair.reset();
  }
}

TEST_F(SocketsSslTest, ClientHandshakeWithoutContext) {
  Vireo_Sockets3 lib;
  LoopbackPair pair(lib);
  ASSERT_TRUE(pair.ok());
  EXPECT_FALSE(lib.SwitchToSSL_Client(pair.client));
  EXPECT_EQ(VIREO_ERR_SSL_ALLOC, lib.GetLastError(nullptr));
  EXPECT_STREQ("Error Allocating a SSL!\n", lib.GetLastErrorString(nullptr));
  EXPECT_EQ(nullptr, pair.client->ssl);
  EXPECT_EQ(nullptr, lib.GetSSLCert(pair.client));
}

TEST_F(SocketsSslTest, AcceptWithSSLNeedsAContext) {
  Vireo_Sockets3 lib;
  VIREO_SOCKET *listener = LoopbackListener(lib);
  VIREO_SOCKET *client = lib.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
  ASSERT_TRUE(lib.Connect(client, "127.0.0.1", LocalPort(listener)));
  EXPECT_EQ(nullptr, lib.Accept(listener, VIREO_FLAG_SSL));
  EXPECT_STREQ("SSL has not been enabled!", lib.GetLastErrorString(nullptr));
  EXPECT_EQ("", RawRead(client, 1, 2000)) << "the accepted connection was closed";
  lib.Close(client);
  lib.Close(listener);
}

TEST_F(SocketsSslTest, ClientHandshakeWithAPlainServerFailsLoudly) {
  Vireo_Sockets3 lib;
  ASSERT_TRUE(lib.EnableSSL(certs_->Both().c_str(), 2));
  LoopbackPair pair(lib);
  ASSERT_TRUE(pair.ok());
  RawWrite(pair.server, "HELLO THERE, THIS IS NOT TLS\r\n");
  bool ok = true;
  std::string out = CaptureStdout([&] { ok = lib.SwitchToSSL_Client(pair.client); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(VIREO_ERR_SSL_HANDSHAKE, lib.GetLastError(nullptr));
  std::string text = lib.GetLastErrorString(nullptr);
  EXPECT_EQ(0u, text.find("error:")) << text;
  EXPECT_EQ("OpenSSL Error: " + text + "\n", out) << "printed although silent";

  // The failed connection stays attached: data operations fail on it.
  EXPECT_NE(nullptr, pair.client->ssl);
  char buf[8];
  EXPECT_EQ(-1, lib.Send(pair.client, "x", 1));
  EXPECT_LE(lib.RecvRaw(pair.client, buf, sizeof buf), 0);
}

TEST_F(SocketsSslTest, ServerHandshakeWithAPlainClientFailsLoudly) {
  Vireo_Sockets3 lib;
  ASSERT_TRUE(lib.EnableSSL(certs_->Both().c_str(), 2));
  VIREO_SOCKET *listener = LoopbackListener(lib);
  lib.SetRecvTimeout(listener, 5000);
  VIREO_SOCKET *client = lib.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
  ASSERT_TRUE(lib.Connect(client, "127.0.0.1", LocalPort(listener)));
  RawWrite(client, "GET / HTTP/1.0\r\n\r\n");
  VIREO_SOCKET *accepted = reinterpret_cast<VIREO_SOCKET *>(1);
  std::string out = CaptureStdout([&] { accepted = lib.Accept(listener, VIREO_FLAG_SSL); });
  EXPECT_EQ(nullptr, accepted);
  std::string text = lib.GetLastErrorString(nullptr);
  EXPECT_NE(std::string::npos, text.find("http request")) << text;
  EXPECT_EQ("OpenSSL Error: -1, " + text + "\n", out);
  lib.Close(client);
  lib.Close(listener);
}

TEST_F(SocketsSslTest, ClientAgainstOpensslServer) {
  ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", certs_->Cert(), "-key",
                       certs_->Key(), "-naccept", "1"});
  ASSERT_TRUE(server.started());
  int port = AcceptedPort(server.ReadUntilLine("ACCEPT "));
  ASSERT_NE(0, port) << server.output();

  Vireo_Sockets3 lib;
  ASSERT_TRUE(lib.EnableSSL(certs_->Both().c_str(), 2));
  VIREO_SOCKET *h = lib.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
  ASSERT_TRUE(lib.ConnectWithTimeout(h, "127.0.0.1", port, 3000));
  lib.SetRecvTimeout(h, 5000);
  ASSERT_TRUE(lib.SwitchToSSL_Client(h)) << lib.GetLastErrorString(nullptr);
  EXPECT_EQ("localhost", CommonName(lib.GetSSLCert(h)));

  EXPECT_EQ(13, lib.Send(h, "from client\r\n", -1));
  EXPECT_NE(std::string::npos, server.ReadUntil("from client").find("from client\r\n"));
  server.Write("from server\n");
  ASSERT_EQ(1, lib.WaitReadable(h, 5000));
  char line[64];
  EXPECT_EQ(11, lib.RecvLine(h, line, sizeof line));
  EXPECT_STREQ("from server", line);
  EXPECT_EQ(0, lib.Close(h));
}

TEST_F(SocketsSslTest, ServerAgainstOpensslClient) {
  Vireo_Sockets3 lib;
  ASSERT_TRUE(lib.EnableSSL(certs_->Both().c_str(), 2));
  VIREO_SOCKET *listener = LoopbackListener(lib);
  ASSERT_NE(nullptr, listener);
  lib.SetRecvTimeout(listener, 5000);
  ChildProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(LocalPort(listener)),
                       "-quiet"});
  ASSERT_TRUE(client.started());
  ASSERT_EQ(1, lib.WaitReadable(listener, 5000));
  VIREO_SOCKET *h = lib.Accept(listener, VIREO_FLAG_SSL);
  ASSERT_NE(nullptr, h) << lib.GetLastErrorString(nullptr);
  EXPECT_STREQ("127.0.0.1", h->remote_address);

  EXPECT_EQ(13, lib.Send(h, "from server\r\n", -1));
  EXPECT_NE(std::string::npos, client.ReadUntil("from server").find("from server\r\n"));
  client.Write("from client\n");
  ASSERT_EQ(1, lib.WaitReadable(h, 5000));
  char line[64];
  EXPECT_EQ(11, lib.RecvLine(h, line, sizeof line));
  EXPECT_STREQ("from client", line);

  // Closing the SSL handle ends the session for the peer too.
  EXPECT_EQ(0, lib.Close(h));
  client.ReadUntil("never printed", 2000);
  lib.Close(listener);
}

TEST_F(SocketsSslLinkTest, LineSplitOverTwoRecordsIsReceivedWhole) {
  SslPair pair(cl, sl);
  ASSERT_TRUE(pair.ok()) << cl.GetLastErrorString(nullptr) << " / " << sl.GetLastErrorString(nullptr);
  // Two writes are two TLS records. The first alone is no line yet and
  // consumes nothing.
  ASSERT_EQ(5, sl.Send(pair.server, "split", 5));
  char line[64];
  ASSERT_EQ(1, cl.WaitReadable(pair.client, 3000));
  EXPECT_EQ(-1, cl.RecvLine(pair.client, line, sizeof line));
  ASSERT_EQ(11, sl.Send(pair.server, " line\r\nnext", 11));
  // What a caller does: wait, then try the line; bounded so a reader that
  // never sees the second record fails instead of spinning.
  int got = -1;
  for (int i = 0; i < 50 && got == -1; i++) {
    if (cl.WaitReadable(pair.client, 100) != 1) continue;
    got = cl.RecvLine(pair.client, line, sizeof line);
  }
  EXPECT_EQ(10, got);
  EXPECT_STREQ("split line", line);
  // The rest stays for the next read, and the wait reports it at once.
  struct timeval zero = {0, 0};
  EXPECT_EQ(1, cl.WaitReadableTV(pair.client, &zero));
  char rest[16] = {};
  EXPECT_EQ(4, cl.Recv(pair.client, rest, sizeof rest));
  EXPECT_STREQ("next", rest);
}

TEST_F(SocketsSslLinkTest, LineSplitOverManySmallRecordsFromOpensslClient) {
  // The same against an outside peer: s_client sends each line it reads from
  // its input as a record of its own, so a line fed in pieces arrives in
  // pieces.
  Vireo_Sockets3 lib;
  ASSERT_TRUE(lib.EnableSSL(certs_->Both().c_str(), 2));
  VIREO_SOCKET *listener = LoopbackListener(lib);
  ASSERT_NE(nullptr, listener);
  lib.SetRecvTimeout(listener, 5000);
  ChildProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(LocalPort(listener)),
                       "-quiet"});
  ASSERT_TRUE(client.started());
  ASSERT_EQ(1, lib.WaitReadable(listener, 5000));
  VIREO_SOCKET *h = lib.Accept(listener, VIREO_FLAG_SSL);
  ASSERT_NE(nullptr, h) << lib.GetLastErrorString(nullptr);
  // s_client sends what it reads from its input at once, as a record of its
  // own: a line fed in two pieces arrives in two records.
  client.Write("first half, ");
  ASSERT_EQ(1, lib.WaitReadable(h, 5000));
  char line[64];
  EXPECT_EQ(-1, lib.RecvLine(h, line, sizeof line));
  client.Write("second half\n");
  // Until the second record is here the first one still makes the wait say
  // readable (as a partial line does on a plain socket), so the loop is
  // bounded by time.
  int got = -1;
  auto start = std::chrono::steady_clock::now();
  while (got == -1 && ElapsedMs(start) < 5000) {
    if (lib.WaitReadable(h, 100) == 1) got = lib.RecvLine(h, line, sizeof line);
    if (got == -1) usleep(10000);
  }
  EXPECT_EQ(23, got);
  EXPECT_STREQ("first half, second half", line);
  lib.Close(h);
  lib.Close(listener);
}

TEST_F(SocketsSslTest, AcceptWithSSLEndsAtTheListenersTimeOut) {
  // A client that trickles bytes never lets a read time out; only a
  // deadline for the whole handshake ends the Accept.
  Vireo_Sockets3 lib;
  ASSERT_TRUE(lib.EnableSSL(certs_->Both().c_str(), 2));
  VIREO_SOCKET *listener = LoopbackListener(lib);
  ASSERT_NE(nullptr, listener);
  ASSERT_EQ(0, lib.SetRecvTimeout(listener, 700));
  VIREO_SOCKET *client = lib.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
  ASSERT_TRUE(lib.Connect(client, "127.0.0.1", LocalPort(listener)));
  std::atomic<bool> accept_done(false);
  std::atomic<int> trickled(0);
  std::thread trickler([&] {
    // The start of a TLS record header, one byte at a time, at most 40.
    const char hello[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
    for (int i = 0; i < 40 && !accept_done; i++) {
      RawWrite(client, std::string(1, hello[i % 11]));
      trickled++;
      usleep(200000);
    }
  });
  VIREO_SOCKET *accepted = reinterpret_cast<VIREO_SOCKET *>(1);
  std::string out = CaptureStdout([&] { accepted = lib.Accept(listener, VIREO_FLAG_SSL); });
  accept_done = true;
  int sent_before_end = trickled;
  trickler.join();
  EXPECT_EQ(nullptr, accepted);
  EXPECT_LT(sent_before_end, 40) << "Accept waited for the client to give up";
  // The Close of the refused handle records its own number; the text keeps
  // the reason.
  EXPECT_STREQ("SSL handshake timed out after 700 ms", lib.GetLastErrorString(nullptr));
  EXPECT_EQ("OpenSSL Error: -1, SSL handshake timed out after 700 ms\n", out);
  lib.Close(client);
  lib.Close(listener);
}

TEST_F(SocketsSslLinkTest, SendOfNothingOnSSLFails) {
  SslPair pair(cl, sl);
  ASSERT_TRUE(pair.ok()) << cl.GetLastErrorString(nullptr) << " / " << sl.GetLastErrorString(nullptr);
  std::string out = CaptureStdout([&] {
    EXPECT_EQ(-1, cl.Send(pair.client, "", 0));
    EXPECT_EQ(-1, cl.Send(pair.client, "", -1));
  });
  EXPECT_EQ(VIREO_ERR_NOT_ZIPPED, cl.GetLastError(nullptr));
  EXPECT_STREQ("Error returned by SSL_write(): 0", cl.GetLastErrorString(nullptr));
  EXPECT_NE(std::string::npos, out.find("OpenSSL Error: Error returned by SSL_write(): 0\n")) << out;
  // The connection is unharmed.
  EXPECT_EQ(2, cl.Send(pair.client, "ok", 2));
  char buf[4];
  EXPECT_EQ(2, sl.Recv(pair.server, buf, sizeof buf));
}

TEST_F(SocketsSslLinkTest, ListWaitSeesBufferedDecryptedBytes) {
  SslPair pair(cl, sl);
  ASSERT_TRUE(pair.ok()) << cl.GetLastErrorString(nullptr) << " / " << sl.GetLastErrorString(nullptr);
  ASSERT_EQ(100, sl.Send(pair.server, std::string(100, 'd').c_str(), 100));
  char buf[10];
  ASSERT_EQ(10, cl.RecvRaw(pair.client, buf, sizeof buf));
  // The socket is empty; 90 bytes sit inside the SSL layer. A second, idle
  // handle in the list must not hide them or make the call wait.
  LoopbackPair idle(cl);
  ASSERT_TRUE(idle.ok());
  VIREO_SOCKET_LIST list;
  list.count = 2;
  list.socks[0] = idle.client;
  list.socks[1] = pair.client;
  struct timeval long_wait = {30, 0};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(1, cl.WaitReadableListTV(&list, &long_wait));
  EXPECT_LT(ElapsedMs(start), 10000) << "waited although bytes were buffered";
  ASSERT_EQ(1, list.count);
  EXPECT_EQ(pair.client, list.socks[0]);
  // Same through a peek that took records into the hold-back area.
  char peeked[200];
  ASSERT_EQ(90, cl.Peek(pair.client, peeked, sizeof peeked));
  list.count = 1;
  list.socks[0] = pair.client;
  EXPECT_EQ(1, cl.WaitReadableList(&list, 30000));
  char all[200];
  EXPECT_EQ(90, cl.Recv(pair.client, all, sizeof all));
}

TEST_F(SocketsSslTest, PeerFingerprintIsTheServersCertificate) {
  std::string expected;
  {
    ChildProcess x509({"openssl", "x509", "-in", certs_->Cert(), "-noout", "-fingerprint", "-sha256"});
    std::string line = x509.ReadUntil("\n");
    size_t eq = line.find('=');
    ASSERT_NE(std::string::npos, eq) << line;
    expected = line.substr(eq + 1, 95);
  }
  ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", certs_->Cert(), "-key",
                       certs_->Key(), "-naccept", "1"});
  ASSERT_TRUE(server.started());
  int port = AcceptedPort(server.ReadUntilLine("ACCEPT "));
  ASSERT_NE(0, port) << server.output();

  Vireo_Sockets3 lib;
  ASSERT_TRUE(lib.EnableSSL(certs_->Both().c_str(), 2));
  VIREO_SOCKET *h = lib.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
  ASSERT_TRUE(lib.ConnectWithTimeout(h, "127.0.0.1", port, 3000));
  EXPECT_EQ("", lib.GetPeerFingerprintText(h)) << "a plain handle has no peer certificate";
  lib.SetRecvTimeout(h, 5000);
  ASSERT_TRUE(lib.SwitchToSSL_Client(h)) << lib.GetLastErrorString(nullptr);
  EXPECT_EQ(expected, lib.GetPeerFingerprintText(h));
  unsigned char digest[32];
  ASSERT_TRUE(lib.GetPeerFingerprint(h, digest));
  char first[3];
  snprintf(first, sizeof first, "%02X", digest[0]);
  EXPECT_EQ(expected.substr(0, 2), first);
  lib.Close(h);
}

// A client without a certificate of its own gets a fresh one: the file it
// makes loads, the server that asks for a client certificate is shown it,
// and the fingerprint the object reports is the one the openssl tool reads.
TEST_F(SocketsSslTest, MadeCertificateIsLoadedAndPresentedToTheServer) {
  std::string pem, error;
  ASSERT_TRUE(SSL_MakeSelfSignedPem("Deckhand", 3650, &pem, &error)) << error;
  EXPECT_EQ(0u, ERR_peek_error());
  EXPECT_NE(std::string::npos, pem.find("-----BEGIN PRIVATE KEY-----"));
  EXPECT_NE(std::string::npos, pem.find("-----BEGIN CERTIFICATE-----"));
  const std::string file = certs_->folder.File("made.pem");
  {
    FILE *f = fopen(file.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(pem.size(), fwrite(pem.data(), 1, pem.size(), f));
    fclose(f);
  }
  std::string expected;
  {
    ChildProcess x509({"openssl", "x509", "-in", file, "-noout", "-fingerprint", "-sha256"});
    std::string line = x509.ReadUntil("\n");
    size_t eq = line.find('=');
    ASSERT_NE(std::string::npos, eq) << line;
    expected = line.substr(eq + 1, 95);
  }

  Vireo_Sockets3 lib;
  EXPECT_EQ("", lib.GetOwnFingerprintText()) << "no context yet";
  ASSERT_TRUE(lib.EnableSSL(file.c_str(), 2)) << lib.GetLastErrorString(nullptr);
  EXPECT_EQ(expected, lib.GetOwnFingerprintText());

  ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", certs_->Cert(), "-key",
                       certs_->Key(), "-verify", "1", "-naccept", "1"});
  ASSERT_TRUE(server.started());
  int port = AcceptedPort(server.ReadUntilLine("ACCEPT "));
  ASSERT_NE(0, port) << server.output();
  VIREO_SOCKET *h = lib.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
  ASSERT_TRUE(lib.ConnectWithTimeout(h, "127.0.0.1", port, 3000));
  lib.SetRecvTimeout(h, 5000);
  ASSERT_TRUE(lib.SwitchToSSL_Client(h)) << lib.GetLastErrorString(nullptr);
  EXPECT_EQ("Deckhand", CommonName(lib.GetSSLCert(h)));
  EXPECT_NE(std::string::npos, server.ReadUntil("subject=CN = Deckhand").find("subject=CN = Deckhand"))
      << server.output();
  lib.Close(h);

  // Every call makes a new key.
  std::string second;
  ASSERT_TRUE(SSL_MakeSelfSignedPem("Deckhand", 3650, &second, &error)) << error;
  EXPECT_NE(pem, second);
}

TEST_F(SocketsSslTest, MakingACertificateWithoutNameOrLifetimeFails) {
  for (const auto &c : {std::make_pair("", 3650), std::make_pair("Deckhand", 0)}) {
    SCOPED_TRACE(c.first);
    std::string pem = "left over", error;
    EXPECT_FALSE(SSL_MakeSelfSignedPem(c.first, c.second, &pem, &error));
    EXPECT_EQ("", pem);
    EXPECT_NE("", error);
  }
}

}  // namespace
