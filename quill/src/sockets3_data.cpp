// Data transfer: send and receive on streams, peeking, line reads,
// datagrams, and the compressed framing of a stream.
//
// Frame layout (all lengths unsigned 32-bit little-endian):
//   'Z' C N <C bytes of zlib stream that inflate to N bytes>
//   'U' N <N bytes as they are>
// One Send writes exactly one frame.

#include <errno.h>
#include <string.h>
#include <zlib.h>

#include "GenLib.h"
#include "memleak.h"
#include "net.h"
#include "netsys.h"
#include "sockets3.h"

namespace {

const int kZlibLevel = 5;

void PutLE32(unsigned char *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

uint32_t GetLE32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Builds the one frame that carries data. Returns a tracked block the caller
// frees, with its size in *frame_len; nullptr when the heap refuses.
unsigned char *BuildFrame(const char *data, uint32_t n, size_t *frame_len) {
  uLong bound = compressBound(uLong(n));
  unsigned char *frame = static_cast<unsigned char *>(ZMALLOC(size_t(bound) + 9));
  if (!frame) return nullptr;
  uLongf c = bound;
  if (compress2(frame + 9, &c, reinterpret_cast<const Bytef *>(data), uLong(n), kZlibLevel) == Z_OK && c < n) {
    frame[0] = 'Z';
    PutLE32(frame + 1, uint32_t(c));
    PutLE32(frame + 5, n);
    *frame_len = size_t(c) + 9;
  } else {
    frame[0] = 'U';
    PutLE32(frame + 1, n);
    if (n) memcpy(frame + 5, data, n);
    *frame_len = size_t(n) + 5;
  }
  return frame;
}

// Strips line ends the way both line reads do: LFs, then CRs.
int StripLineEnd(char *buffer, int len) {
  while (len > 0 && buffer[len - 1] == '\n') buffer[--len] = 0;
  while (len > 0 && buffer[len - 1] == '\r') buffer[--len] = 0;
  return len;
}

}  // namespace

bool Vireo_Sockets3::PrepareOutgoing(VIREO_SOCKET *h, const char *data, int length, const char **out,
                                     size_t *out_len, unsigned char **frame) {
  *frame = nullptr;
  if (length == -1) length = data ? int(strlen(data)) : 0;
  if (length < 0) {
    NetSetLastError(EINVAL);
    pUpdateError(h);
    return false;
  }
  *out = data;
  *out_len = size_t(length);
  if (h->flags & VIREO_FLAG_COMPRESSED) {
    *frame = BuildFrame(data, uint32_t(length), out_len);
    if (!*frame) {
      NetSetLastError(ENOMEM);
      pUpdateError(h);
      return false;
    }
    *out = reinterpret_cast<const char *>(*frame);
  }
  return true;
}

int Vireo_Sockets3::Send(VIREO_SOCKET *h, const char *data, int length) {
  const char *out;
  size_t out_len;
  unsigned char *frame;
  if (!PrepareOutgoing(h, data, length, &out, &out_len, &frame)) return -1;
  int result;
  if (h->ssl) {
    result = SslWrite(h, out, int(out_len));
  } else if (out_len == 0) {
    result = 0;
  } else {
    size_t sent = 0;
    result = int(out_len);
    while (sent < out_len) {
      NetSetLastError(0);
      long r = NetSend(h->sock, out + sent, out_len - sent);
      if (r <= 0) {
        pUpdateError(h);
        result = r < 0 ? -1 : 0;
        break;
      }
      sent += size_t(r);
    }
  }
  if (frame) ZFREE(frame);
  return result;
}

int Vireo_Sockets3::RecvRaw(VIREO_SOCKET *h, char *buffer, int size) {
  if (h->ssl) return SslRead(h, buffer, size);
  NetSetLastError(0);
  long r = NetRecv(h->sock, buffer, size_t(size > 0 ? size : 0), false);
  if (r <= 0) pUpdateError(h);
  return r < 0 ? -1 : int(r);
}

// Reads exactly len bytes with repeated raw reads. Returns len, or the
// first read result of 0 or below.
static int RecvExactly(Vireo_Sockets3 *s, VIREO_SOCKET *h, char *buffer, int len) {
  int got = 0;
  while (got < len) {
    int r = s->RecvRaw(h, buffer + got, len - got);
    if (r <= 0) return r;
    got += r;
  }
  return len;
}

int Vireo_Sockets3::Recv(VIREO_SOCKET *h, char *buffer, int size) {
  if (!(h->flags & VIREO_FLAG_COMPRESSED)) return RecvRaw(h, buffer, size);
  if (size < 8) {
    SetLibError(VIREO_ERR_BUFFER_TOO_SMALL, "Buffer too small");
    return -1;
  }
  int r = RecvRaw(h, buffer, 1);
  if (r <= 0) return r;

  if (buffer[0] == 'Z') {
    unsigned char head[8];
    r = RecvExactly(this, h, reinterpret_cast<char *>(head), 8);
    if (r <= 0) return r;
    uint32_t c = GetLE32(head), n = GetLE32(head + 4);
    if (n > uint32_t(size)) {
      SetLibError(VIREO_ERR_BUFFER_TOO_SMALL, "Buffer too small");
      return -1;
    }
    // A zlib stream of n bytes is never longer than compressBound(n); a
    // larger announcement is a broken or hostile peer, and reading it would
    // let the peer choose how much memory this side allocates.
    if (c > compressBound(uLong(n)) || c > uint32_t(INT32_MAX)) {
      SetLibError(VIREO_ERR_UNCOMPRESS, "Error uncompressing data stream");
      return -1;
    }
    char *packed = static_cast<char *>(ZMALLOC(c ? c : 1));
    if (!packed) {
      SetLibError(VIREO_ERR_UNCOMPRESS, "Error uncompressing data stream");
      return -1;
    }
    r = RecvExactly(this, h, packed, int(c));
    if (r <= 0 && c > 0) {
      ZFREE(packed);
      return r;
    }
    uLongf out_len = uLongf(n);
    int z = uncompress(reinterpret_cast<Bytef *>(buffer), &out_len, reinterpret_cast<const Bytef *>(packed), uLong(c));
    ZFREE(packed);
    if (z != Z_OK) {
      SetLibError(VIREO_ERR_UNCOMPRESS, "Error uncompressing data stream");
      return -1;
    }
    return int(out_len);
  }

  if (buffer[0] == 'U') {
    unsigned char head[4];
    r = RecvExactly(this, h, reinterpret_cast<char *>(head), 4);
    if (r <= 0) return r;
    uint32_t n = GetLE32(head);
    if (n > uint32_t(size)) {
      SetLibError(VIREO_ERR_BUFFER_TOO_SMALL, "Buffer too small");
      return RecvRaw(h, buffer, size);
    }
    if (n == 0) return 0;
    r = RecvExactly(this, h, buffer, int(n));
    if (r <= 0) return r;
    return int(n);
  }

  SetLibError(VIREO_ERR_NOT_ZIPPED, "ERROR: Stream does not appear to be zipped!");
  return -1;
}

int Vireo_Sockets3::Peek(VIREO_SOCKET *h, char *buffer, int size) {
  if (h->ssl) return SslPeek(h, buffer, size);
  NetSetLastError(0);
  long r = NetRecv(h->sock, buffer, size_t(size > 0 ? size : 0), true);
  if (r <= 0) pUpdateError(h);
  return r < 0 ? -1 : int(r);
}

int Vireo_Sockets3::RecvLine(VIREO_SOCKET *h, char *buffer, int size) {
  // Room for at least one character and the terminator; a smaller buffer
  // can never hold a line.
  if (size < 2) return -2;
  int n = Peek(h, buffer, size - 1);
  if (n < 0) return -4;
  if (n == 0) return -3;
  buffer[n] = 0;
  // Searched over all n bytes, so a NUL inside the data cannot hide the
  // line end and stall the reader.
  const char *end = static_cast<const char *>(memchr(buffer, '\n', size_t(n)));
  if (!end) end = static_cast<const char *>(memchr(buffer, '\r', size_t(n)));
  if (!end) {
    if (n == size - 1) return -2;
    // A peer that closed in the middle of a line will never end it; "not
    // yet" would keep the caller waiting on a socket that stays readable.
    return NetPeerClosed(h->sock) ? -3 : -1;
  }
  int want = int(end - buffer) + 1;
  memset(buffer, 0, size_t(size));
  int r = Recv(h, buffer, want);
  if (r < 0) return -4;
  if (r == 0) return -3;
  return StripLineEnd(buffer, r);
}

int Vireo_Sockets3::ReceiveDatagram(VIREO_SOCKET *h, char *sender, int sender_size, int *sender_port, char *buffer,
                                    int size, bool peek) {
  if (h->ssl) {
    SetLibError(VIREO_ERR_GENERAL, peek ? "PeekFrom doesn't work with SSL" : "RecvFrom doesn't work with SSL");
    return -1;
  }
  struct sockaddr_storage from;
  memset(&from, 0, sizeof from);
  int from_len = 128;
  NetSetLastError(0);
  long r = NetRecvFrom(h->sock, buffer, size_t(size > 0 ? size : 0), peek, reinterpret_cast<struct sockaddr *>(&from),
                       &from_len);
  if (r <= 0) pUpdateError(h);
  char text[INET6_ADDRSTRLEN] = "0.0.0.0";
  int port = 0;
  if (from.ss_family == AF_INET6) {
    const struct sockaddr_in6 *a6 = reinterpret_cast<const struct sockaddr_in6 *>(&from);
    inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
    port = ntohs(a6->sin6_port);
  } else {
    const struct sockaddr_in *a4 = reinterpret_cast<const struct sockaddr_in *>(&from);
    inet_ntop(AF_INET, &a4->sin_addr, text, sizeof text);
    port = ntohs(a4->sin_port);
  }
  quill::strlcpy(h->remote_address, text, sizeof h->remote_address);
  h->remote_port = port;
  if (sender && sender_size > 0) {
    memset(sender, 0, size_t(sender_size));
    quill::strlcpy(sender, h->remote_address, size_t(sender_size));
  }
  if (sender_port) *sender_port = h->remote_port;
  return r < 0 ? -1 : int(r);
}

int Vireo_Sockets3::RecvFrom(VIREO_SOCKET *h, char *sender, int sender_size, int *sender_port, char *buffer, int size) {
  return ReceiveDatagram(h, sender, sender_size, sender_port, buffer, size, false);
}

int Vireo_Sockets3::PeekFrom(VIREO_SOCKET *h, char *sender, int sender_size, int *sender_port, char *buffer, int size) {
  return ReceiveDatagram(h, sender, sender_size, sender_port, buffer, size, true);
}

int Vireo_Sockets3::RecvLineFrom(VIREO_SOCKET *h, char *sender, int sender_size, int *sender_port, char *buffer,
                                 int size) {
  if (size < 2) return -1;
  int n = PeekFrom(h, sender, sender_size, sender_port, buffer, size - 1);
  if (n < 0) return -4;
  if (n == 0) return -3;
  buffer[n] = 0;
  const char *end = static_cast<const char *>(memchr(buffer, '\n', size_t(n)));
  if (!end) return -1;
  int want = int(end - buffer) + 1;
  memset(buffer, 0, size_t(size));
  int r = RecvFrom(h, sender, sender_size, sender_port, buffer, want);
  if (r < 0) return -4;
  if (r == 0) return -3;
  return StripLineEnd(buffer, r);
}

int Vireo_Sockets3::SendTo(VIREO_SOCKET *h, const char *host, int port, const char *data, int length) {
  if (h->ssl) {
    SetLibError(VIREO_ERR_GENERAL, "SendTo doesn't work with SSL");
    return -1;
  }
  const char *out;
  size_t out_len;
  unsigned char *frame;
  if (!PrepareOutgoing(h, data, length, &out, &out_len, &frame)) return -1;
  struct addrinfo *list = ResolveAddress(h, host, port);
  if (!list) {
    pUpdateError(h);
    if (frame) ZFREE(frame);
    return -1;
  }
  NetSetLastError(0);
  long r = NetSendTo(h->sock, out, out_len, list->ai_addr, int(list->ai_addrlen));
  if (r <= 0) pUpdateError(h);
  UpdatePeerAddress(h);
  FreeAddressList(list);
  if (frame) ZFREE(frame);
  return r < 0 ? -1 : int(r);
}
