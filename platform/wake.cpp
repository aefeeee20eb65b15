#include "wake.h"

#include <errno.h>
#include <stdint.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// An eventfd: a counter that poll reports readable while it is not zero.
NET_SOCKET NetWakeCreate() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) NetSetLastError(errno);
  return fd < 0 ? NET_INVALID_SOCKET : fd;
}

void NetWakeClose(NET_SOCKET wake) {
  if (wake != NET_INVALID_SOCKET) close(wake);
}

void NetWakeRaise(NET_SOCKET wake) {
  uint64_t one = 1;
  // EAGAIN only when the counter is about to overflow: it is raised anyway.
  while (write(wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void NetWakeClear(NET_SOCKET wake) {
  uint64_t count;
  // Non-blocking: EAGAIN means it was not raised.
  while (read(wake, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

bool NetWakeWait(NET_SOCKET wake, int ms) {
  struct pollfd p = {wake, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}
