// Socket core: process start-up, error recording, name lookup, handles and
// their registry, connection set-up, readiness waits and socket options.

#include "sockets3.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "GenLib.h"
#include "memleak.h"
#include "net.h"
#include "netsys.h"

namespace {

int g_startup_count = 0;
bool g_startup_result = false;

// Every address lookup of the process runs one at a time; some resolvers
// of old were not safe to enter from several threads.
RecursiveLock &LookupLock() {
  static RecursiveLock *lock = new RecursiveLock();  // lives until exit
  return *lock;
}

void CopyText(char *dst, const char *src, size_t size) {
  quill::strlcpy(dst, src ? src : "", size);
}

// Deadline of the server handshake inside Accept when the listener has no
// receive time-out of its own.
const int kAcceptHandshakeMs = 30000;

// Seconds and microseconds from milliseconds, the way every ms-taking
// wait converts its argument.
struct timeval MsToTimeval(unsigned int ms) {
  struct timeval tv;
  tv.tv_sec = long(ms / 1000);
  tv.tv_usec = long((ms % 1000) * 1000);
  return tv;
}

}  // namespace

bool Sockets_Startup() {
  RecursiveLock *global = GlobalLibLock();
  global->Lock();
  g_startup_count++;
  if (g_startup_count > 1) {
    bool r = g_startup_result;
    global->Unlock();
    return r;
  }
  g_startup_result = false;
  if (!NetStartup()) {
    printf("QSL: Error initializing Winsock!\n");
    global->Unlock();
    return false;
  }
  SSL_Startup();
  g_startup_result = true;
  global->Unlock();
  return true;
}

void Sockets_Shutdown() {
  RecursiveLock *global = GlobalLibLock();
  global->Lock();
  if (g_startup_count > 0) g_startup_count--;
  if (g_startup_count <= 0) {
    SSL_Shutdown();
    NetShutdown();
  }
  global->Unlock();
}

Vireo_Sockets3::Vireo_Sockets3() {
  lock = new RecursiveLock();
  memset(registry, 0, sizeof registry);
  memset(error_text, 0, sizeof error_text);
  error_number = 0;
  silent = true;
  ssl_context = nullptr;
  Sockets_Startup();
}

Vireo_Sockets3::~Vireo_Sockets3() {
  lock->Lock();
  for (int i = 0; i < VIREO_MAX_SOCKETS; i++) {
    VIREO_SOCKET *h = registry[i];
    if (h && !silent) {
      printf("WARNING: VIREO_SOCKET 0x%016llX (%s:%d) was not closed before Vireo_Sockets3 was deleted!\n",
             (unsigned long long)(uintptr_t)h, h->remote_address, h->remote_port);
    }
  }
  SslFreeContext();
  Sockets_Shutdown();
  lock->Unlock();
  delete lock;
  lock = nullptr;
}

int Vireo_Sockets3::pUpdateError(VIREO_SOCKET *h) {
  int n = NetLastError();
  error_number = n;
  if (n != 0) {
    if (!NetErrorText(n, error_text, sizeof error_text)) {
      CopyText(error_text, "Error getting error message!", sizeof error_text);
    }
  }
  if (h) {
    h->error_number = n;
    CopyText(h->error_text, error_text, sizeof h->error_text);
  }
  if (!silent && !NetIsQuietError(n)) {
    printf("pUpdateError(): %d -> %s\n", n, error_text);
  }
  return n;
}

void Vireo_Sockets3::SetLibError(int number, const char *text) {
  error_number = number;
  CopyText(error_text, text, sizeof error_text);
}

struct addrinfo *Vireo_Sockets3::ResolveAddress(VIREO_SOCKET *h, const char *host, int port) {
  char service[16];
  snprintf(service, sizeof service, "%d", port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  if (h) {
    hints.ai_family = h->family;
    hints.ai_socktype = h->type;
    hints.ai_protocol = h->protocol;
  }
  struct addrinfo *list = nullptr;
  if (LockedLookup(host, service, &hints, &list) != 0) {
    pUpdateError(h);
    return nullptr;
  }
  return list;
}

int Vireo_Sockets3::LockedLookup(const char *host, const char *service, const struct addrinfo *hints,
                                 struct addrinfo **list) {
  *list = nullptr;
  LookupLock().Lock();
  int r = getaddrinfo(host, service, hints, list);
  NetResolverError(r);
  LookupLock().Unlock();
  return r;
}

void Vireo_Sockets3::FreeAddressList(struct addrinfo *list) {
  if (list) freeaddrinfo(list);
}

void Vireo_Sockets3::UpdatePeerAddress(VIREO_SOCKET *h) {
  // Runs after failures too; the error the caller is about to record must
  // survive the lookups made here.
  int saved = NetLastError();
  memset(h->remote_address, 0, sizeof h->remote_address);
  h->remote_port = 0;
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  int len = int(sizeof ss);
  if (NetPeerName(h->sock, reinterpret_cast<struct sockaddr *>(&ss), &len) == 0) {
    char host[40], service[8];
    if (getnameinfo(reinterpret_cast<struct sockaddr *>(&ss), socklen_t(len), host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      CopyText(h->remote_address, host, sizeof h->remote_address);
      h->remote_port = atoi(service);
    }
  }
  NetSetLastError(saved);
}

void Vireo_Sockets3::RegisterHandle(VIREO_SOCKET *h) {
  lock->Lock();
  for (int i = 0; i < VIREO_MAX_SOCKETS; i++) {
    if (!registry[i]) {
      registry[i] = h;
      break;
    }
  }
  lock->Unlock();
}

bool Vireo_Sockets3::IsSupported(int feature) {
  return feature == VIREO_FEATURE_SSL || feature == VIREO_FEATURE_COMPRESSION;
}

bool Vireo_Sockets3::IsEnabled(int feature) {
  if (feature == VIREO_FEATURE_SSL) return ssl_context != nullptr;
  return feature == VIREO_FEATURE_COMPRESSION;
}

void Vireo_Sockets3::SetSilent(bool s) { silent = s; }

int Vireo_Sockets3::GetLastError(VIREO_SOCKET *h) { return h ? h->error_number : error_number; }

const char *Vireo_Sockets3::GetLastErrorString(VIREO_SOCKET *h) { return h ? h->error_text : error_text; }

VIREO_SOCKET *Vireo_Sockets3::Create(int family, int type, int protocol, int flags) {
  VIREO_SOCKET *h = static_cast<VIREO_SOCKET *>(ZMALLOC(sizeof(VIREO_SOCKET)));
  if (!h) {
    NetSetLastError(ENOMEM);
    pUpdateError(nullptr);
    return nullptr;
  }
  h->family = family;
  h->type = type;
  h->protocol = protocol;
  NetSetLastError(0);
  h->sock = NetSocket(family, type, protocol);
  if (!NetSocketValid(h->sock)) {
    pUpdateError(h);
    ZFREE(h);
    return nullptr;
  }
  if (flags & VIREO_FLAG_COMPRESSED) h->flags |= VIREO_FLAG_COMPRESSED;
  RegisterHandle(h);
  return h;
}

int Vireo_Sockets3::Close(VIREO_SOCKET *h) {
  if (!h) return -1;
  lock->Lock();
  for (int i = 0; i < VIREO_MAX_SOCKETS; i++) {
    if (registry[i] == h) registry[i] = nullptr;
  }
  lock->Unlock();
  if (h->ssl) SslClose(h);
  int r = RecordedCall(h, [&] { return NetClose(h->sock); });
  ZFREE(h);
  return r;
}

bool Vireo_Sockets3::IsValidSocket(VIREO_SOCKET *h) {
  if (!h) return false;
  bool found = false;
  lock->Lock();
  for (int i = 0; i < VIREO_MAX_SOCKETS && !found; i++) found = registry[i] == h;
  lock->Unlock();
  return found;
}

int Vireo_Sockets3::GetFamilyHint(const char *host, int port) {
  VIREO_SOCKET scratch;
  memset(&scratch, 0, sizeof scratch);
  struct addrinfo *list = ResolveAddress(&scratch, host, port);
  if (!list) return AF_INET;
  int family = list->ai_family;
  FreeAddressList(list);
  return family;
}

bool Vireo_Sockets3::ConnectAddr(VIREO_SOCKET *h, const struct sockaddr *addr, int addrlen) {
  NetSetLastError(0);
  if (NetConnect(h->sock, addr, addrlen) != 0) {
    pUpdateError(h);
    UpdatePeerAddress(h);
    return false;
  }
  UpdatePeerAddress(h);
  return true;
}

bool Vireo_Sockets3::Connect(VIREO_SOCKET *h, const char *host, int port) {
  struct addrinfo *list = ResolveAddress(h, host, port);
  if (!list) return false;
  for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
    if (ConnectAddr(h, ai->ai_addr, int(ai->ai_addrlen))) {
      FreeAddressList(list);
      return true;
    }
    if (h->non_blocking) break;
  }
  pUpdateError(h);
  FreeAddressList(list);
  return false;
}

bool Vireo_Sockets3::ConnectWithTimeout(VIREO_SOCKET *h, const char *host, int port, unsigned int ms) {
  struct addrinfo *list = ResolveAddress(h, host, port);
  if (!list) return false;
  bool was_non_blocking = h->non_blocking;
  if (!was_non_blocking) SetNonBlocking(h, true);

  bool connected = false;
  int tried = 0;
  for (struct addrinfo *ai = list; ai && tried < 5 && !connected; ai = ai->ai_next, tried++) {
    // A connect still pending (or failed) on the previous address would
    // make the next one fail at once; drop it first.
    if (tried > 0) NetDissolve(h->sock);
    if (ConnectAddr(h, ai->ai_addr, int(ai->ai_addrlen))) {
      connected = true;
      break;
    }
    // A connect refused on the spot never turns into a connection, and the
    // socket would look writable at once.
    if (!NetIsQuietError(h->error_number)) continue;
    struct timeval tv = MsToTimeval(ms);
    if (WaitWritableTV(h, &tv) > 0) {
      // This system reports a failed connect as writability; the pending
      // error tells the two apart.
      int pending = NetPendingError(h->sock);
      if (pending == 0) {
        UpdatePeerAddress(h);
        connected = true;
      } else {
        NetSetLastError(pending > 0 ? pending : NetLastError());
        pUpdateError(h);
      }
    }
  }

  if (!was_non_blocking) {
    // Restoring the mode must not wipe out why the connect failed.
    int saved_lib = error_number, saved_h = h->error_number;
    char text_lib[sizeof error_text], text_h[sizeof h->error_text];
    memcpy(text_lib, error_text, sizeof text_lib);
    memcpy(text_h, h->error_text, sizeof text_h);
    SetNonBlocking(h, false);
    if (!connected) {
      error_number = saved_lib;
      h->error_number = saved_h;
      memcpy(error_text, text_lib, sizeof text_lib);
      memcpy(h->error_text, text_h, sizeof text_h);
    }
  }
  FreeAddressList(list);
  return connected;
}

int Vireo_Sockets3::WaitReadable(VIREO_SOCKET *h, unsigned int ms) {
  struct timeval tv = MsToTimeval(ms);
  return WaitReadableTV(h, &tv);
}

int Vireo_Sockets3::WaitReadableTV(VIREO_SOCKET *h, struct timeval *tv) {
  if (h->ssl && SslPendingBytes(h) > 0) return 1;
  // With SSL, readable bytes may turn out to be protocol records only
  // (a session ticket, a renegotiation); then the wait goes on for the rest
  // of the time instead of blocking inside a read.
  int64_t deadline = tv ? NetNowMs() + int64_t(tv->tv_sec) * 1000 + (tv->tv_usec + 999) / 1000 : 0;
  struct timeval left;
  struct timeval *wait = tv;
  if (tv) {
    left = *tv;
    wait = &left;
  }
  for (;;) {
    int r = NetWaitReadable(h->sock, wait);
    if (r < 0) {
      pUpdateError(h);
      return r;
    }
    if (!h->ssl || r != 1) return r;
    int ready = SslReadyToRead(h);
    if (ready != 0) return ready < 0 ? ready : 1;
    if (tv) {
      int64_t rest = deadline - NetNowMs();
      if (rest <= 0) return 0;
      left.tv_sec = long(rest / 1000);
      left.tv_usec = long((rest % 1000) * 1000);
    }
  }
}

int Vireo_Sockets3::WaitReadableList(VIREO_SOCKET_LIST *list, unsigned int ms) {
  struct timeval tv = MsToTimeval(ms);
  return WaitReadableListTV(list, &tv);
}

int Vireo_Sockets3::WaitReadableListTV(VIREO_SOCKET_LIST *list, struct timeval *tv) {
  const int kMaxDistinct = 64;
  VIREO_SOCKET_LIST copy = *list;
  if (copy.count < 0) copy.count = 0;
  if (copy.count > VIREO_LIST_MAX) copy.count = VIREO_LIST_MAX;
  NET_SOCKET socks[kMaxDistinct] = {};
  bool ready[kMaxDistinct] = {};
  bool buffered[kMaxDistinct] = {};
  int n = 0, n_buffered = 0;
  for (int i = 0; i < copy.count && n < kMaxDistinct; i++) {
    if (!copy.socks[i]) continue;
    bool seen = false;
    for (int j = 0; j < n && !seen; j++) seen = socks[j] == copy.socks[i]->sock;
    if (seen) continue;
    // Decrypted bytes waiting inside the SSL layer leave the socket itself
    // quiet; such a handle is ready now, as the single-handle wait says.
    if (copy.socks[i]->ssl && SslPendingBytes(copy.socks[i]) > 0) {
      buffered[n] = true;
      n_buffered++;
    }
    socks[n++] = copy.socks[i]->sock;
  }
  list->count = 0;
  struct timeval zero = {0, 0};
  int r = NetWaitReadableMany(socks, ready, n, n_buffered ? &zero : tv);
  if (r < 0) {
    pUpdateError(nullptr);
    return r;
  }
  if (n_buffered) {
    r = 0;
    for (int j = 0; j < n; j++) {
      ready[j] = ready[j] || buffered[j];
      if (ready[j]) r++;
    }
  }
  for (int i = 0; i < copy.count && r > 0; i++) {
    if (!copy.socks[i]) continue;
    for (int j = 0; j < n; j++) {
      if (ready[j] && socks[j] == copy.socks[i]->sock) {
        list->socks[list->count++] = copy.socks[i];
        break;
      }
    }
  }
  return r;
}

int Vireo_Sockets3::WaitWritable(VIREO_SOCKET *h, unsigned int ms) {
  struct timeval tv = MsToTimeval(ms);
  return WaitWritableTV(h, &tv);
}

int Vireo_Sockets3::WaitWritableTV(VIREO_SOCKET *h, struct timeval *tv) {
  int r = NetWaitWritable(h->sock, tv);
  if (r < 0) pUpdateError(h);
  return r;
}

VIREO_SOCKET *Vireo_Sockets3::Accept(VIREO_SOCKET *listener, int flags) {
  struct sockaddr_storage scratch;
  int len = int(sizeof scratch);
  return AcceptAddr(listener, reinterpret_cast<struct sockaddr *>(&scratch), &len, flags);
}

VIREO_SOCKET *Vireo_Sockets3::AcceptAddr(VIREO_SOCKET *listener, struct sockaddr *addr, int *addrlen, int flags) {
  VIREO_SOCKET *h = static_cast<VIREO_SOCKET *>(ZMALLOC(sizeof(VIREO_SOCKET)));
  if (!h) {
    NetSetLastError(ENOMEM);
    pUpdateError(nullptr);
    return nullptr;
  }
  if (addr && addrlen && *addrlen > 0) memset(addr, 0, size_t(*addrlen));
  NetSetLastError(0);
  h->sock = NetAccept(listener->sock, addr, addrlen);
  if (!NetSocketValid(h->sock)) {
    pUpdateError(h);
    ZFREE(h);
    return nullptr;
  }
  RegisterHandle(h);
  UpdatePeerAddress(h);
  if (flags & VIREO_FLAG_SSL) {
    if (!IsEnabled(VIREO_FEATURE_SSL)) {
      SetLibError(VIREO_ERR_GENERAL, "SSL has not been enabled!");
      Close(h);
      return nullptr;
    }
    // Without a deadline a client that connects and says nothing would hold
    // the accepting thread for as long as it stays connected.
    int timeout_ms = NetGetTimeout(listener->sock, true);
    if (timeout_ms <= 0) timeout_ms = kAcceptHandshakeMs;
    if (!SslHandshake(h, true, timeout_ms)) {
      Close(h);
      return nullptr;
    }
  }
  if (flags & VIREO_FLAG_COMPRESSED) h->flags |= VIREO_FLAG_COMPRESSED;
  return h;
}

bool Vireo_Sockets3::BindPort(VIREO_SOCKET *h, int port) {
  struct sockaddr_storage a;
  memset(&a, 0, sizeof a);
  int len;
  if (h->family == AF_INET6) {
    struct sockaddr_in6 *a6 = reinterpret_cast<struct sockaddr_in6 *>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(uint16_t(port));
    len = int(sizeof *a6);
  } else {
    struct sockaddr_in *a4 = reinterpret_cast<struct sockaddr_in *>(&a);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(uint16_t(port));
    len = int(sizeof *a4);
  }
  return RecordedCall(h, [&] { return NetBind(h->sock, reinterpret_cast<struct sockaddr *>(&a), len); }) == 0;
}

bool Vireo_Sockets3::Bind(VIREO_SOCKET *h, const char *host, int port) {
  struct addrinfo *list = ResolveAddress(h, host, port);
  if (!list) return false;
  bool bound = false;
  for (struct addrinfo *ai = list; ai && !bound; ai = ai->ai_next) {
    if (h->family != 0 && ai->ai_family != h->family) continue;
    if (ai->ai_family == AF_INET) {
      reinterpret_cast<struct sockaddr_in *>(ai->ai_addr)->sin_port = htons(uint16_t(port));
    } else if (ai->ai_family == AF_INET6) {
      reinterpret_cast<struct sockaddr_in6 *>(ai->ai_addr)->sin6_port = htons(uint16_t(port));
    }
    NetSetLastError(0);
    if (NetBind(h->sock, ai->ai_addr, int(ai->ai_addrlen)) == 0) {
      bound = true;
    } else {
      pUpdateError(h);
    }
  }
  FreeAddressList(list);
  return bound;
}

bool Vireo_Sockets3::Listen(VIREO_SOCKET *h, int backlog) {
  NetSetLastError(0);
  if (NetListen(h->sock, backlog) != 0) {
    pUpdateError(h);
    return false;
  }
  return true;
}

int Vireo_Sockets3::SetRecvTimeout(VIREO_SOCKET *h, int ms) {
  return RecordedCall(h, [&] { return NetSetTimeout(h->sock, true, ms); });
}

int Vireo_Sockets3::SetSendTimeout(VIREO_SOCKET *h, int ms) {
  return RecordedCall(h, [&] { return NetSetTimeout(h->sock, false, ms); });
}

bool Vireo_Sockets3::IsNonBlocking(VIREO_SOCKET *h) { return h->non_blocking; }

void Vireo_Sockets3::SetNonBlocking(VIREO_SOCKET *h, bool on) {
  h->non_blocking = on;
  RecordedCall(h, [&] { return NetSetNonBlocking(h->sock, on); });
}

int Vireo_Sockets3::SetReuseAddr(VIREO_SOCKET *h, bool on) {
  return RecordedCall(h, [&] { return NetSetFlag(h->sock, NET_OPT_REUSEADDR, on); });
}

int Vireo_Sockets3::SetLinger(VIREO_SOCKET *h, bool on, uint16_t seconds) {
  return RecordedCall(h, [&] { return NetSetLinger(h->sock, on, seconds); });
}

int Vireo_Sockets3::SetNoDelay(VIREO_SOCKET *h, bool on) {
  return RecordedCall(h, [&] { return NetSetFlag(h->sock, NET_OPT_NODELAY, on); });
}

int Vireo_Sockets3::SetKeepAlive(VIREO_SOCKET *h, bool on) {
  return RecordedCall(h, [&] { return NetSetFlag(h->sock, NET_OPT_KEEPALIVE, on); });
}

int Vireo_Sockets3::SetBroadcast(VIREO_SOCKET *h, bool on) {
  return RecordedCall(h, [&] { return NetSetFlag(h->sock, NET_OPT_BROADCAST, on); });
}

bool Vireo_Sockets3::SetIgnoreConnReset(VIREO_SOCKET *h, bool ignore) {
  return NetSetUdpConnReset(h->sock, !ignore);
}

std::string Vireo_Sockets3::LookupIP(const char *host) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  struct addrinfo *list = nullptr;
  if (LockedLookup(host, nullptr, &hints, &list) != 0) {
    pUpdateError(nullptr);
    return std::string();
  }
  std::string result;
  for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
    char text[40];
    if (getnameinfo(ai->ai_addr, socklen_t(ai->ai_addrlen), text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      result = text;
      break;
    }
  }
  FreeAddressList(list);
  return result;
}
