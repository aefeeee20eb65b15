// Socket core against real sockets on loopback: error recording and its
// printed lines, the handle registry, connecting (with and without a
// time-out), accepting, readiness waits, options and name lookup.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "memleak.h"
#include "sockets3.h"
#include "sockets_test_util.h"

namespace {

// A name that resolvers refuse without asking the network: one label of
// more than 63 bytes cannot be put into a query.
const std::string kUnresolvable = std::string(70, 'a') + ".invalid";

// Gives the tests the error recorder and a way to plant a system error.
class Probe : public Vireo_Sockets3 {
 public:
  // Sets errno to n and runs the protected pUpdateError on it, so a test can plant any error
  // number without making a call fail. The tests expect it to return n, to store n library-wide,
  // and to store it on h as well when h is given.
  int Record(int n, VIREO_SOCKET *h = nullptr) {
    errno = n;
    return pUpdateError(h);
  }
};

bool SystemNonBlocking(VIREO_SOCKET *h) { return (fcntl(h->sock, F_GETFL) & O_NONBLOCK) != 0; }

// Whole milliseconds on the steady clock from since to now, truncated, so a wait of 149.9 ms
// counts as 149; the lower bounds below leave room for that.
long ElapsedMs(std::chrono::steady_clock::time_point since) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// A port on 127.0.0.1 where nothing listens: held by a bound socket that
// never listens, so no other test can take it meanwhile.
struct RefusingPort {
  Vireo_Sockets3 &lib;
  VIREO_SOCKET *h;
  // Binding to port 0 lets the system pick a free port. The socket never listens, so a connect to
  // that port is refused, and keeping it bound until the destructor stops any other socket from
  // taking the port meanwhile.
  explicit RefusingPort(Vireo_Sockets3 &l) : lib(l), h(l.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0)) {
    lib.Bind(h, "127.0.0.1", 0);
  }
  ~RefusingPort() { lib.Close(h); }
  int port() const { return LocalPort(h); }
};

// By the table, ECONNREFUSED and EPIPE are printed unless the library is silent, while EAGAIN,
// EINPROGRESS and 0 are never printed. Each case builds a fresh library so one case's silent
// setting cannot carry into the next.
TEST(SocketsCoreTest, ErrorRecordingPrintsOnlyLoudErrorsWhenNotSilent) {
  struct Case {
    int number;
    bool silent;
    bool printed;
  } cases[] = {
      {ECONNREFUSED, false, true}, {ECONNREFUSED, true, false}, {EAGAIN, false, false},
      {EINPROGRESS, false, false}, {0, false, false},           {EPIPE, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.number);
    Probe lib;
    lib.SetSilent(c.silent);
    // Only the Record call runs inside CaptureStdout, so out holds just what pUpdateError printed.
    std::string out = CaptureStdout([&] { EXPECT_EQ(c.number, lib.Record(c.number)); });
    EXPECT_EQ(c.number, lib.GetLastError(nullptr));
    if (c.printed) {
      // The expected line is "pUpdateError(): " followed by the number, " -> " and the system's
      // text for it.
      EXPECT_EQ("pUpdateError(): " + std::to_string(c.number) + " -> " + strerror(c.number) + "\n", out);
    } else {
      EXPECT_EQ("", out);
    }
  }
}

TEST(SocketsCoreTest, ErrorTextFollowsNumberAndReachesHandle) {
  Probe lib;
  VIREO_SOCKET *h = lib.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
  ASSERT_NE(nullptr, h);

  // Given a handle, the number is stored both library-wide (read through nullptr) and on h, and
  // both give the same text.
  lib.Record(ECONNRESET, h);
  EXPECT_STREQ("Connection reset by peer", lib.GetLastErrorString(nullptr));
  EXPECT_EQ(ECONNRESET, lib.GetLastError(h));
  EXPECT_STREQ("Connection reset by peer", lib.GetLastErrorString(h));

  // Number 0 is recorded but keeps the text of the last real failure.
  lib.Record(0, h);
  EXPECT_EQ(0, lib.GetLastError(nullptr));
  EXPECT_EQ(0, lib.GetLastError(h));
  EXPECT_STREQ("Connection reset by peer", lib.GetLastErrorString(nullptr));

  // A number the system has no text for.
  lib.Record(98765);
  // 98765 has no system text, so the library's own fixed message stands in.
  EXPECT_STREQ("Error getting error message!", lib.GetLastErrorString(nullptr));
  // A Record without a handle leaves h at the 0 stored just before.
  EXPECT_EQ(0, lib.GetLastError(h)) << "handle untouched when not given";
  EXPECT_EQ(0, lib.Close(h));
}

// The name fails in the resolver itself, so every call that needs a look-up fails at once. The
// recorded code is the resolver's (negative) code, and its text comes from gai_strerror, not
// strerror.
TEST(SocketsCoreTest, FailedLookupFailsConnectAndFallsBackElsewhere) {
  Vireo_Sockets3 lib;
  VIREO_SOCKET *h = lib.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
  ASSERT_NE(nullptr, h);
  EXPECT_FALSE(lib.Connect(h, kUnresolvable.c_str(), 80));
  EXPECT_LT(lib.GetLastError(nullptr), 0) << "the resolver's own code";
  EXPECT_STREQ(gai_strerror(lib.GetLastError(nullptr)), lib.GetLastErrorString(nullptr));
  EXPECT_STREQ(lib.GetLastErrorString(nullptr), lib.GetLastErrorString(h));
  EXPECT_FALSE(lib.ConnectWithTimeout(h, kUnresolvable.c_str(), 80, 100));
  // The timed connect failed at the look-up, so the handle is still blocking afterwards.
  EXPECT_FALSE(lib.IsNonBlocking(h));
  EXPECT_FALSE(lib.Bind(h, kUnresolvable.c_str(), 0));
  EXPECT_EQ(-1, lib.SendTo(h, kUnresolvable.c_str(), 9, "x", 1));
  // When the look-up fails, GetFamilyHint answers AF_INET and LookupIP answers an empty string;
  // neither reports an error.
  EXPECT_EQ(AF_INET, lib.GetFamilyHint(kUnresolvable.c_str(), 80));
  EXPECT_EQ("", lib.LookupIP(kUnresolvable.c_str()));
  EXPECT_EQ(0, lib.Close(h));
}

TEST(SocketsCoreTest, LookupOfNumericAndLocalNames) {
  Vireo_Sockets3 lib;
  EXPECT_EQ("127.0.0.1", lib.LookupIP("127.0.0.1"));
  EXPECT_EQ("::1", lib.LookupIP("::1"));
  std::string local = lib.LookupIP("localhost");
  // localhost may resolve to either family, depending on the host's configuration, so both answers
  // pass.
  EXPECT_TRUE(local == "127.0.0.1" || local == "::1") << local;
  EXPECT_EQ(AF_INET, lib.GetFamilyHint("127.0.0.1", 80));
  EXPECT_EQ(AF_INET6, lib.GetFamilyHint("::1", 80));
}

TEST(SocketsCoreTest, CreateFailureLeavesSystemError) {
  Vireo_Sockets3 lib;
  // 12345 is no family the system knows, so socket() fails with EAFNOSUPPORT, Create returns
  // nullptr and the error is stored library-wide.
  EXPECT_EQ(nullptr, lib.Create(12345, SOCK_STREAM, 0, 0));
  EXPECT_EQ(EAFNOSUPPORT, lib.GetLastError(nullptr));
  EXPECT_STREQ(strerror(EAFNOSUPPORT), lib.GetLastErrorString(nullptr));
}

TEST(SocketsCoreTest, RegistryFollowsCreateAndClose) {
  Vireo_Sockets3 lib, other;
  EXPECT_EQ(-1, lib.Close(nullptr));
  EXPECT_FALSE(lib.IsValidSocket(nullptr));

  VIREO_SOCKET *h = lib.Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, VIREO_FLAG_COMPRESSED);
  ASSERT_NE(nullptr, h);
  EXPECT_TRUE(lib.IsValidSocket(h));
  // Each Vireo_Sockets3 keeps its own registry, so a handle made by lib is unknown to other.
  EXPECT_FALSE(other.IsValidSocket(h));
  EXPECT_EQ(AF_INET, h->family);
  EXPECT_EQ(SOCK_DGRAM, h->type);
  EXPECT_EQ(IPPROTO_UDP, h->protocol);
  EXPECT_EQ(VIREO_FLAG_COMPRESSED, h->flags);
  EXPECT_EQ(nullptr, h->ssl);

  VIREO_SOCKET *old = h;
  size_t live = MemLeakLiveBlocks();
  EXPECT_EQ(0, lib.Close(h));
  // Closing must free exactly one tracked block, the handle record itself; the count is taken just
  // before Close so nothing else can move it.
  EXPECT_EQ(live - 1, MemLeakLiveBlocks()) << "the record goes back to the tracker";
  EXPECT_FALSE(lib.IsValidSocket(old));
}

// Filling the registry takes VIREO_MAX_SOCKETS open descriptors plus one for the extra handle, so
// the test raises the soft open-file limit to 1100 where the hard limit allows it, and skips
// otherwise.
TEST(SocketsCoreTest, FullRegistryStillHandsOutWorkingHandles) {
  struct rlimit rl;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
  if (rl.rlim_cur < 1100) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 1100);
    setrlimit(RLIMIT_NOFILE, &rl);
    // setrlimit's result is ignored; reading the limit again shows what actually holds.
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 1100) GTEST_SKIP() << "needs 1100 open files, limit is " << rl.rlim_cur;

  Vireo_Sockets3 lib;
  std::vector<VIREO_SOCKET *> handles;
  for (int i = 0; i < VIREO_MAX_SOCKETS; i++) {
    VIREO_SOCKET *h = lib.Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, 0);
    ASSERT_NE(nullptr, h) << i;
    handles.push_back(h);
  }
  VIREO_SOCKET *extra = lib.Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, 0);
  ASSERT_NE(nullptr, extra);
  // Past capacity, Create still returns a handle. It is missing from the registry, yet it works as
  // a socket.
  EXPECT_FALSE(lib.IsValidSocket(extra));
  EXPECT_TRUE(lib.Bind(extra, "127.0.0.1", 0)) << "an unregistered handle works";

  // A freed slot is taken by the next handle.
  EXPECT_EQ(0, lib.Close(handles[500]));
  // The slot freed by closing handles[500] goes to this new handle, which is therefore registered
  // again. The index exists only while VIREO_MAX_SOCKETS is above 500.
  handles[500] = lib.Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, 0);
  EXPECT_TRUE(lib.IsValidSocket(handles[500]));

  EXPECT_EQ(0, lib.Close(extra));
  for (VIREO_SOCKET *h : handles) EXPECT_EQ(0, lib.Close(h));
}

// When the library object is destroyed with handles still registered, it prints a warning for each
// one unless silent, and neither closes the socket nor frees the record. The listener is closed
// inside the lambda, so only the client is left over.
TEST(SocketsCoreTest, DestructorWarnsAboutOpenHandlesAndLeavesThem) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent);
    VIREO_SOCKET *left = nullptr;
    int port = 0;
    std::string out = CaptureStdout([&] {
      Vireo_Sockets3 lib;
      lib.SetSilent(silent);
      VIREO_SOCKET *listener = LoopbackListener(lib);
      ASSERT_NE(nullptr, listener);
      port = LocalPort(listener);
      left = lib.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
      ASSERT_TRUE(lib.Connect(left, "127.0.0.1", port));
      lib.Close(listener);
    });
    ASSERT_NE(nullptr, left);
    if (silent) {
      EXPECT_EQ("", out);
    } else {
      char expected[200];
      snprintf(expected, sizeof expected, "(127.0.0.1:%d) was not closed before Vireo_Sockets3 was deleted!\n", port);
      EXPECT_EQ(0u, out.find("WARNING: VIREO_SOCKET 0x")) << out;
      EXPECT_NE(std::string::npos, out.find(expected)) << out;
    }
    // Neither closed nor freed by the library: still a live socket.
    EXPECT_EQ(port, left->remote_port);
    EXPECT_EQ(0, close(left->sock));
    // No library object owns the record any more, so the test closes the descriptor itself and
    // hands the record back to the tracker with zfree.
    zfree(left, __FILE__, __LINE__);
  }
}

TEST(SocketsCoreTest, ConnectAndAcceptRecordBothPeers) {
  Vireo_Sockets3 lib;
  VIREO_SOCKET *listener = LoopbackListener(lib);
  ASSERT_NE(nullptr, listener);
  int port = LocalPort(listener);
  VIREO_SOCKET *client = lib.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
  ASSERT_TRUE(lib.Connect(client, "127.0.0.1", port));
  EXPECT_STREQ("127.0.0.1", client->remote_address);
  EXPECT_EQ(port, client->remote_port);

  struct sockaddr_in addr;
  int len = int(sizeof addr);
  // AcceptAddr fills addr and len as accept() does. The accepted handle records the client's
  // address and the client's own local port.
  VIREO_SOCKET *server = lib.AcceptAddr(listener, reinterpret_cast<struct sockaddr *>(&addr), &len, 0);
  ASSERT_NE(nullptr, server);
  EXPECT_TRUE(lib.IsValidSocket(server));
  EXPECT_EQ(int(sizeof addr), len);
  EXPECT_EQ(LocalPort(client), ntohs(addr.sin_port));
  EXPECT_STREQ("127.0.0.1", server->remote_address);
  EXPECT_EQ(LocalPort(client), server->remote_port);
  // The tests expect an accepted handle to keep family, type and protocol at 0; they are not
  // copied from the listener.
  EXPECT_EQ(0, server->family);
  EXPECT_EQ(0, server->type);
  EXPECT_EQ(0, server->protocol);

  lib.Close(server);
  lib.Close(client);
  lib.Close(listener);
}

TEST(SocketsCoreTest, ConnectFailures) {
  Vireo_Sockets3 lib;
  RefusingPort refusing(lib);

  VIREO_SOCKET *h = lib.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
  EXPECT_FALSE(lib.Connect(h, "127.0.0.1", refusing.port()));
  EXPECT_EQ(ECONNREFUSED, lib.GetLastError(nullptr));
  EXPECT_EQ(ECONNREFUSED, lib.GetLastError(h));
  // A refused connect leaves the remote address empty and the remote port at 0.
  EXPECT_STREQ("", h->remote_address);
  EXPECT_EQ(0, h->remote_port);
  lib.Close(h);

  // A non-blocking handle stops at the first address, in progress.
  VIREO_SOCKET *listener = LoopbackListener(lib);
  h = lib.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
  lib.SetNonBlocking(h, true);
  // On loopback a non-blocking connect may finish at once, so EINPROGRESS is only required when it
  // did not.
  bool at_once = lib.Connect(h, "127.0.0.1", LocalPort(listener));
  if (!at_once) {
    EXPECT_EQ(EINPROGRESS, lib.GetLastError(h));
  }
  EXPECT_GT(lib.WaitWritable(h, 2000), 0) << "the connect goes on in the background";
  lib.Close(h);
  lib.Close(listener);
}

TEST(SocketsCoreTest, ConnectWithTimeoutOutcomesRestoreBlockingMode) {
  Vireo_Sockets3 lib;
  VIREO_SOCKET *listening = LoopbackListener(lib);
  RefusingPort refusing(lib);
  // A listener whose queue is full drops further connection attempts, so
  // they time out.
  VIREO_SOCKET *full = LoopbackListener(lib, 0);
  VIREO_SOCKET *filler = lib.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
  ASSERT_TRUE(lib.Connect(filler, "127.0.0.1", LocalPort(full)));

  struct Case {
    const char *name;
    int port;
    bool start_non_blocking;
    bool connects;
    int error;
    long min_ms, max_ms;
  } cases[] = {
      {"listening", LocalPort(listening), false, true, 0, 0, 2000},
      {"listening, non-blocking", LocalPort(listening), true, true, 0, 0, 2000},
      {"refused", refusing.port(), false, false, ECONNREFUSED, 0, 2000},
      {"unanswered", LocalPort(full), false, false, EINPROGRESS, 250, 3000},
      {"unanswered, non-blocking", LocalPort(full), true, false, EINPROGRESS, 250, 3000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VIREO_SOCKET *h = lib.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
    if (c.start_non_blocking) lib.SetNonBlocking(h, true);
    auto start = std::chrono::steady_clock::now();
    // The time-out is 300 ms. Unanswered cases must take at least 250 ms (timer slack) and at most
    // 3000 ms (a slow machine). A timed-out connect records EINPROGRESS, not ETIMEDOUT.
    EXPECT_EQ(c.connects, lib.ConnectWithTimeout(h, "127.0.0.1", c.port, 300));
    long took = ElapsedMs(start);
    EXPECT_GE(took, c.min_ms);
    EXPECT_LE(took, c.max_ms);
    // The starting mode must come back on every outcome, both in the library's flag and in the
    // descriptor's flags.
    EXPECT_EQ(c.start_non_blocking, lib.IsNonBlocking(h));
    EXPECT_EQ(c.start_non_blocking, SystemNonBlocking(h));
    if (c.connects) {
      EXPECT_STREQ("127.0.0.1", h->remote_address);
      EXPECT_EQ(c.port, h->remote_port);
    } else {
      EXPECT_EQ(c.error, lib.GetLastError(nullptr));
      EXPECT_EQ(c.error, lib.GetLastError(h));
    }
    lib.Close(h);
  }
  lib.Close(filler);
  lib.Close(full);
  lib.Close(listening);
}

TEST(SocketsCoreTest, ReadinessWaits) {
  Vireo_Sockets3 lib;
  LoopbackPair pair(lib);
  ASSERT_TRUE(pair.ok());

  auto start = std::chrono::steady_clock::now();
  // WaitReadable returns 0 on time-out and 1 when ready. A freshly connected socket is writable at
  // once but has nothing to read.
  EXPECT_EQ(0, lib.WaitReadable(pair.server, 150));
  // 140 rather than 150 allows for truncation in ElapsedMs and for clock granularity.
  EXPECT_GE(ElapsedMs(start), 140);
  EXPECT_EQ(1, lib.WaitWritable(pair.server, 150));

  RawWrite(pair.client, "x");
  EXPECT_EQ(1, lib.WaitReadable(pair.server, 2000));
  struct timeval zero = {0, 0};
  // A zero timeval polls without waiting, and nullptr waits with no limit; both return here
  // because data is already pending.
  EXPECT_EQ(1, lib.WaitReadableTV(pair.server, &zero));
  EXPECT_EQ(1, lib.WaitReadableTV(pair.server, nullptr));

  // A peer that closed makes the socket readable (the read then gives 0).
  pair.CloseClient();
  EXPECT_EQ(1, lib.WaitReadable(pair.server, 2000));
}

TEST(SocketsCoreTest, WaitOnBrokenSocketRecordsError) {
  Vireo_Sockets3 lib;
  VIREO_SOCKET *h = lib.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
  int fd = h->sock;
  close(fd);
  EXPECT_LT(lib.WaitReadable(h, 100), 0);
  // Once the descriptor is closed behind the library's back, waits return a negative value and
  // EBADF is recorded on the handle.
  EXPECT_EQ(EBADF, lib.GetLastError(h));
  EXPECT_LT(lib.WaitWritable(h, 100), 0);
  // A live descriptor goes back into h->sock so Close has a real socket to close and can free the
  // record.
  h->sock = socket(AF_INET, SOCK_STREAM, 0);
  lib.Close(h);
}

TEST(SocketsCoreTest, ListWaitReportsReadyHandlesInOrderWithRepeats) {
  Vireo_Sockets3 lib;
  LoopbackPair a(lib), b(lib), c(lib);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());

  VIREO_SOCKET_LIST list;
  list.count = 0;
  for (VIREO_SOCKET *h : {a.server, b.server, c.server, b.server}) list.socks[list.count++] = h;
  // The copy takes the empty result from the timed-out wait, so list keeps all four entries for
  // the second wait.
  VIREO_SOCKET_LIST none = list;
  EXPECT_EQ(0, lib.WaitReadableList(&none, 100));
  EXPECT_EQ(0, none.count);

  RawWrite(b.client, "data");
  RawWrite(c.client, "data");
  // Waiting on each server first makes sure both writes have arrived before the list wait.
  ASSERT_EQ(1, lib.WaitReadable(b.server, 2000));
  ASSERT_EQ(1, lib.WaitReadable(c.server, 2000));
  // The list is rewritten in place to its ready entries, keeping order and repeats: b, c, b. Its
  // count is 3, while the call returns 2.
  EXPECT_EQ(2, lib.WaitReadableList(&list, 1000));
  ASSERT_EQ(3, list.count);
  EXPECT_EQ(b.server, list.socks[0]);
  EXPECT_EQ(c.server, list.socks[1]);
  EXPECT_EQ(b.server, list.socks[2]);
}

int IntOption(VIREO_SOCKET *h, int level, int name) {
  // -1 stays if getsockopt fails, so a failed read can never pass for 0 (off).
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(h->sock, level, name, &v, &len);
  return v;
}

TEST(SocketsCoreTest, OptionsReachTheSocket) {
  Vireo_Sockets3 lib;
  VIREO_SOCKET *tcp = lib.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
  VIREO_SOCKET *udp = lib.Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, 0);

  struct Case {
    const char *name;
    int (Vireo_Sockets3::*set)(VIREO_SOCKET *, bool);
    VIREO_SOCKET *h;
    int level, option;
  } cases[] = {
      {"reuse", &Vireo_Sockets3::SetReuseAddr, tcp, SOL_SOCKET, SO_REUSEADDR},
      {"nodelay", &Vireo_Sockets3::SetNoDelay, tcp, IPPROTO_TCP, TCP_NODELAY},
      {"keepalive", &Vireo_Sockets3::SetKeepAlive, tcp, SOL_SOCKET, SO_KEEPALIVE},
      {"broadcast", &Vireo_Sockets3::SetBroadcast, udp, SOL_SOCKET, SO_BROADCAST},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, (lib.*c.set)(c.h, true));
    // The kernel may report a boolean option that is on as any nonzero value, so only nonzero is
    // checked.
    EXPECT_NE(0, IntOption(c.h, c.level, c.option));
    EXPECT_EQ(0, lib.GetLastError(c.h));
    EXPECT_EQ(0, (lib.*c.set)(c.h, false));
    EXPECT_EQ(0, IntOption(c.h, c.level, c.option));
  }

  EXPECT_EQ(0, lib.SetLinger(tcp, true, 7));
  struct linger l;
  socklen_t len = sizeof l;
  getsockopt(tcp->sock, SOL_SOCKET, SO_LINGER, &l, &len);
  EXPECT_EQ(1, l.l_onoff);
  EXPECT_EQ(7, l.l_linger);

  // 1500 ms should come back as 1 s plus 500000 µs and 250 ms as 0 s plus 250000 µs, each within
  // 10 ms.
  EXPECT_EQ(0, lib.SetRecvTimeout(tcp, 1500));
  EXPECT_EQ(0, lib.SetSendTimeout(tcp, 250));
  struct timeval tv;
  len = sizeof tv;
  getsockopt(tcp->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  // The kernel keeps time-outs in clock ticks.
  EXPECT_EQ(1, tv.tv_sec);
  EXPECT_NEAR(500000, tv.tv_usec, 10000);
  getsockopt(tcp->sock, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
  EXPECT_EQ(0, tv.tv_sec);
  EXPECT_NEAR(250000, tv.tv_usec, 10000);

  lib.SetNonBlocking(tcp, true);
  // Each change is checked twice: through the library's own flag and through fcntl on the
  // descriptor.
  EXPECT_TRUE(lib.IsNonBlocking(tcp));
  EXPECT_TRUE(SystemNonBlocking(tcp));
  lib.SetNonBlocking(tcp, false);
  EXPECT_FALSE(lib.IsNonBlocking(tcp));
  EXPECT_FALSE(SystemNonBlocking(tcp));

  // The reset-report control does not exist here.
  EXPECT_FALSE(lib.SetIgnoreConnReset(udp, true));

  // An option the socket does not have fails and records why.
  EXPECT_EQ(-1, lib.SetNoDelay(udp, true));
  // A failed setter records its error on the handle and library-wide alike.
  EXPECT_NE(0, lib.GetLastError(udp));
  EXPECT_EQ(lib.GetLastError(udp), lib.GetLastError(nullptr));

  lib.Close(tcp);
  lib.Close(udp);
}

TEST(SocketsCoreTest, BindPortUsesTheHandlesFamilyAndReportsClashes) {
  Vireo_Sockets3 lib;
  VIREO_SOCKET *a = lib.Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, 0);
  // BindPort binds in the handle's own family; port 0 lets the system pick, so the local port read
  // back is nonzero.
  ASSERT_TRUE(lib.BindPort(a, 0));
  EXPECT_EQ(0, lib.GetLastError(a));
  int port = LocalPort(a);
  EXPECT_NE(0, port);

  VIREO_SOCKET *b = lib.Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, 0);
  EXPECT_FALSE(lib.BindPort(b, port));
  // A second UDP socket, bound without address reuse, cannot take a port already bound and records
  // EADDRINUSE.
  EXPECT_EQ(EADDRINUSE, lib.GetLastError(b));
  EXPECT_FALSE(lib.Listen(b, 5)) << "datagram sockets do not listen";
  EXPECT_NE(0, lib.GetLastError(b));

  VIREO_SOCKET *six = lib.Create(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, 0);
  // IPv6 may be missing on the test machine. Create then returns nullptr and this part is skipped.
  if (six) {
    EXPECT_TRUE(lib.BindPort(six, 0));
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    getsockname(six->sock, reinterpret_cast<struct sockaddr *>(&ss), &len);
    EXPECT_EQ(AF_INET6, ss.ss_family);
    lib.Close(six);
  }
  lib.Close(a);
  lib.Close(b);
}

TEST(SocketsCoreTest, StartupIsCounted) {
  // Sockets_Startup and Sockets_Shutdown calls pair up here: the inner pair at 1073 and 1074, and
  // the outer pair at 1070 and 1080. The layer stays up through the second object.
  EXPECT_TRUE(Sockets_Startup());
  {
    Vireo_Sockets3 first;
    EXPECT_TRUE(Sockets_Startup());
    Sockets_Shutdown();
  }
  // The program's own start-up still holds the layer: a new object works.
  Vireo_Sockets3 second;
  LoopbackPair pair(second);
  EXPECT_TRUE(pair.ok());
  Sockets_Shutdown();
}

}  // namespace
