// POSIX implementation of the system side of the socket library.

#include "net.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace {

// Resolver failures keep the resolver's own code: glibc's EAI_* codes are
// negative and errno values positive, so the sign tells which table
// explains a number.
bool IsResolverNumber(int n) { return n < 0; }

int64_t NowMs() { return NetNowMs(); }

// poll() instead of select(): descriptors above FD_SETSIZE would overrun an
// fd_set. Time-outs are rounded up to whole milliseconds so a short but
// non-zero wait never becomes a busy poll. Interrupted waits resume with
// the time that is left.
int PollWait(struct pollfd *fds, int n, const struct timeval *tv) {
  int64_t total = -1;
  if (tv) {
    if (tv->tv_sec < 0 || tv->tv_usec < 0) {
      total = 0;
    } else {
      total = int64_t(tv->tv_sec) * 1000 + (tv->tv_usec + 999) / 1000;
    }
  }
  int64_t deadline = total >= 0 ? NowMs() + total : 0;
  for (;;) {
    int wait_ms = -1;
    if (total >= 0) {
      int64_t left = deadline - NowMs();
      if (left < 0) left = 0;
      wait_ms = left > INT_MAX ? INT_MAX : int(left);
    }
    int r = poll(fds, nfds_t(n), wait_ms);
    if (r > 0) {
      // A closed or bogus descriptor is an error, as select reports it.
      for (int i = 0; i < n; i++) {
        if (fds[i].revents & POLLNVAL) {
          errno = EBADF;
          return -1;
        }
      }
    }
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

bool NetStartup() {
  // A write to a connection the peer has closed would otherwise end the
  // whole program; the SSL layer writes through plain write() and cannot
  // pass MSG_NOSIGNAL. A program that installed its own handler keeps it.
  struct sigaction old;
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
  return true;
}

void NetShutdown() {}

int NetLastError() { return errno; }

void NetSetLastError(int n) { errno = n; }

bool NetErrorText(int n, char *buf, size_t size) {
  if (!buf || size == 0) return false;
  const char *text = nullptr;
  char tmp[256];
  if (IsResolverNumber(n)) {
    text = gai_strerror(n);
    if (!text || strncmp(text, "Unknown error", 13) == 0) return false;
  } else {
    // The GNU strerror_r returns a pointer that may or may not be tmp.
    tmp[0] = 0;
    text = strerror_r(n, tmp, sizeof tmp);
    if (!text || !*text || strncmp(text, "Unknown error", 13) == 0) return false;
  }
  size_t len = strlen(text);
  if (len >= size) len = size - 1;
  memcpy(buf, text, len);
  buf[len] = 0;
  return true;
}

bool NetIsQuietError(int n) {
  return n == 0 || n == EAGAIN || n == EWOULDBLOCK || n == EINPROGRESS;
}

bool NetIsTimeoutError(int n) { return n == EAGAIN || n == EWOULDBLOCK || n == ETIMEDOUT; }

bool NetIsRefusedError(int n) { return n == ECONNREFUSED; }

int NetResolverError(int gai_result) {
  int n = 0;
  if (gai_result == 0) {
    n = 0;
  } else if (gai_result == EAI_SYSTEM) {
    n = errno ? errno : EIO;
  } else {
    n = gai_result;
  }
  errno = n;
  return n;
}

NET_SOCKET NetSocket(int family, int type, int protocol) {
  return socket(family, type | SOCK_CLOEXEC, protocol);
}

int NetClose(NET_SOCKET s) {
  // Linux releases the descriptor even when close reports EINTR; retrying
  // could close a descriptor another thread just received.
  return close(s) == 0 ? 0 : -1;
}

int NetShutdownBoth(NET_SOCKET s) { return shutdown(s, SHUT_RDWR) == 0 ? 0 : -1; }

bool NetSocketValid(NET_SOCKET s) { return s >= 0; }

int NetConnect(NET_SOCKET s, const struct sockaddr *addr, int len) {
  // An interrupted connect goes on in the background; report it as in
  // progress like a non-blocking one instead of starting it again.
  if (connect(s, addr, socklen_t(len)) == 0) return 0;
  if (errno == EINTR) errno = EINPROGRESS;
  return -1;
}

int NetBind(NET_SOCKET s, const struct sockaddr *addr, int len) {
  return bind(s, addr, socklen_t(len)) == 0 ? 0 : -1;
}

int NetListen(NET_SOCKET s, int backlog) { return listen(s, backlog) == 0 ? 0 : -1; }

NET_SOCKET NetAccept(NET_SOCKET s, struct sockaddr *addr, int *len) {
  socklen_t l = (addr && len) ? socklen_t(*len) : 0;
  for (;;) {
    int r = accept4(s, addr, (addr && len) ? &l : nullptr, SOCK_CLOEXEC);
    if (r < 0 && errno == EINTR) continue;
    if (r >= 0 && addr && len) *len = int(l);
    return r;
  }
}

int NetPeerName(NET_SOCKET s, struct sockaddr *addr, int *len) {
  socklen_t l = socklen_t(*len);
  if (getpeername(s, addr, &l) != 0) return -1;
  *len = int(l);
  return 0;
}

int NetSetNonBlocking(NET_SOCKET s, bool on) {
  int v = on ? 1 : 0;
  return ioctl(s, FIONBIO, &v) == 0 ? 0 : -1;
}

int NetSetTimeout(NET_SOCKET s, bool recv, int ms) {
  struct timeval tv;
  if (ms < 0) ms = 0;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return setsockopt(s, SOL_SOCKET, recv ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, sizeof tv) == 0 ? 0 : -1;
}

int NetGetTimeout(NET_SOCKET s, bool recv) {
  struct timeval tv;
  socklen_t len = sizeof tv;
  if (getsockopt(s, SOL_SOCKET, recv ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, &len) != 0) return -1;
  int64_t ms = int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  return ms > INT_MAX ? INT_MAX : int(ms);
}

int NetSetLinger(NET_SOCKET s, bool on, uint16_t seconds) {
  struct linger l;
  l.l_onoff = on ? 1 : 0;
  l.l_linger = on ? seconds : 0;
  return setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : -1;
}

int NetSetFlag(NET_SOCKET s, NetFlagOption option, bool on) {
  int level = SOL_SOCKET, name = 0;
  switch (option) {
    case NET_OPT_REUSEADDR: name = SO_REUSEADDR; break;
    case NET_OPT_NODELAY: level = IPPROTO_TCP; name = TCP_NODELAY; break;
    case NET_OPT_KEEPALIVE: name = SO_KEEPALIVE; break;
    case NET_OPT_BROADCAST: name = SO_BROADCAST; break;
  }
  int v = on ? 1 : 0;
  return setsockopt(s, level, name, &v, sizeof v) == 0 ? 0 : -1;
}

bool NetSetUdpConnReset(NET_SOCKET, bool) { return false; }

int NetPendingError(NET_SOCKET s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  return err;
}

void NetDissolve(NET_SOCKET s) {
  int saved = errno;
  struct sockaddr sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_family = AF_UNSPEC;
  (void)connect(s, &sa, sizeof sa);
  errno = saved;
}

long NetSend(NET_SOCKET s, const void *data, size_t len) {
  for (;;) {
    ssize_t r = send(s, data, len, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    return long(r);
  }
}

long NetRecv(NET_SOCKET s, void *buf, size_t len, bool peek) {
  for (;;) {
    ssize_t r = recv(s, buf, len, peek ? MSG_PEEK : 0);
    if (r < 0 && errno == EINTR) continue;
    return long(r);
  }
}

long NetSendTo(NET_SOCKET s, const void *data, size_t len, const struct sockaddr *to, int tolen) {
  for (;;) {
    ssize_t r = sendto(s, data, len, MSG_NOSIGNAL, to, socklen_t(tolen));
    if (r < 0 && errno == EINTR) continue;
    return long(r);
  }
}

long NetRecvFrom(NET_SOCKET s, void *buf, size_t len, bool peek, struct sockaddr *from, int *fromlen) {
  socklen_t fl = fromlen ? socklen_t(*fromlen) : 0;
  for (;;) {
    ssize_t r = recvfrom(s, buf, len, peek ? MSG_PEEK : 0, from, fromlen ? &fl : nullptr);
    if (r < 0 && errno == EINTR) continue;
    if (fromlen) *fromlen = int(fl);
    return long(r);
  }
}

bool NetPeerClosed(NET_SOCKET s) {
  struct pollfd p = {s, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

int NetWaitReadable(NET_SOCKET s, const struct timeval *tv) {
  struct pollfd p = {s, POLLIN, 0};
  return PollWait(&p, 1, tv);
}

int NetWaitWritable(NET_SOCKET s, const struct timeval *tv) {
  struct pollfd p = {s, POLLOUT, 0};
  return PollWait(&p, 1, tv);
}

int NetWaitReadableMany(const NET_SOCKET *socks, bool *ready, int n, const struct timeval *tv) {
  std::vector<struct pollfd> fds(size_t(n > 0 ? n : 0));
  for (int i = 0; i < n; i++) {
    fds[size_t(i)].fd = socks[i];
    fds[size_t(i)].events = POLLIN;
    fds[size_t(i)].revents = 0;
    ready[i] = false;
  }
  int r = PollWait(fds.data(), n, tv);
  if (r > 0) {
    for (int i = 0; i < n; i++) ready[i] = fds[size_t(i)].revents != 0;
  }
  return r;
}

int64_t NetNowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool NetSecureRandom(void *buf, size_t len) {
  unsigned char *p = static_cast<unsigned char *>(buf);
  while (len > 0) {
    ssize_t r = getrandom(p, len, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += r;
    len -= size_t(r);
  }
  return true;
}
