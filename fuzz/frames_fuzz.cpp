// Feeds arbitrary bytes, as a peer would send them, to the receiving side of
// the compressed stream framing, through a real socket pair.
//
// Input: byte 0 chooses the mode, bytes 1-2 the receive buffer size (little
// endian); the rest is the payload.
//  - even mode: the payload is the raw stream; frames are received until the
//    stream ends or a receive fails.
//  - odd mode: the payload is sent as one frame through a compressed handle
//    and must come back unchanged.
// Besides crashes, hangs and sanitizer reports (an allocation the peer sized
// beyond the frame format shows up as one) it stops on a receive that
// reports more bytes than the buffer holds, a failure without one of the
// framing's error numbers, or a round trip that changes the data.

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "memleak.h"
#include "sockets3.h"

namespace {

// The payload is limited so that it always fits the socket pair's buffers:
// nothing reads while it is written.
const size_t kMaxPayload = 60000;

Vireo_Sockets3 &Library() {
  static Vireo_Sockets3 *lib = new Vireo_Sockets3();  // one per process
  return *lib;
}

bool KnownFailure(int n) {
  return n == VIREO_ERR_BUFFER_TOO_SMALL || n == VIREO_ERR_UNCOMPRESS || n == VIREO_ERR_NOT_ZIPPED;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const bool round_trip = data[0] & 1;
  const int buffer_size = int(data[1] | (data[2] << 8));
  const uint8_t *payload = data + 3;
  size_t payload_size = size - 3;
  if (payload_size > kMaxPayload) payload_size = kMaxPayload;

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  Vireo_Sockets3 &lib = Library();
  VIREO_SOCKET tx, rx;
  memset(&tx, 0, sizeof tx);
  memset(&rx, 0, sizeof rx);
  tx.sock = fds[0];
  tx.flags = VIREO_FLAG_COMPRESSED;
  rx.sock = fds[1];
  rx.flags = VIREO_FLAG_COMPRESSED;
  size_t live = MemLeakLiveBlocks();

  if (round_trip) {
    int sent = lib.Send(&tx, reinterpret_cast<const char *>(payload), int(payload_size));
    if (sent <= 0) abort();
  } else if (payload_size > 0 && write(fds[0], payload, payload_size) != ssize_t(payload_size)) {
    abort();
  }
  // The stream ends after the input: no receive can wait for more.
  shutdown(fds[0], SHUT_WR);

  std::vector<char> buffer(size_t(buffer_size) + 1);
  if (round_trip) {
    int got = lib.Recv(&rx, buffer.data(), buffer_size);
    if (buffer_size >= 8 && size_t(buffer_size) >= payload_size) {
      if (got != int(payload_size) || memcmp(buffer.data(), payload, payload_size) != 0) abort();
    } else if (got > buffer_size) {
      abort();
    }
  } else {
    for (;;) {
      int got = lib.Recv(&rx, buffer.data(), buffer_size);
      if (got > buffer_size) abort();
      if (got < 0) {
        if (!KnownFailure(lib.GetLastError(nullptr)) && lib.GetLastError(&rx) == 0) abort();
        break;
      }
      if (got == 0) {
        // An empty stored frame is data; anything else is the end.
        char probe;
        if (recv(fds[1], &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
      }
    }
  }
  if (MemLeakLiveBlocks() != live) abort();
  close(fds[0]);
  close(fds[1]);
  return 0;
}
