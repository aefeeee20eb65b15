// SSL layer: the process set-up of OpenSSL, one context per library object
// made from a PEM file holding certificate and key, the handshakes, and the
// SSL branches of the data operations.
//
// Peers are not verified: no CA list is loaded and no verify mode is set
// (see sockets3.h). Contexts are version-flexible, so the protocol version
// is whatever both ends and the system's OpenSSL policy allow.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <errno.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <string.h>

#include "GenLib.h"
#include "memleak.h"
#include "net.h"
#include "sockets3.h"

namespace {

// Creating, configuring and freeing contexts is serialised across all
// objects of the process.
RecursiveLock &SslContextLock() {
  static RecursiveLock *lock = new RecursiveLock();  // lives until exit
  return *lock;
}

void SeedRandom() {
  unsigned char seed[1024];
  if (NetSecureRandom(seed, sizeof seed)) RAND_add(seed, int(sizeof seed), 1023.0);
  if (!RAND_status() && NetSecureRandom(seed, sizeof seed)) RAND_add(seed, int(sizeof seed), 1023.0);
  OPENSSL_cleanse(seed, sizeof seed);
}

// Why an SSL call that returned r failed, in words a user can act on:
// OpenSSL's own reason when it queued one, else what the socket underneath
// reported (sys is the system error number captured right after the call).
void SslReason(SSL *ssl, int r, int sys, char *out, size_t size) {
  unsigned long queued = ERR_peek_error();
  if (queued) {
    ERR_error_string_n(queued, out, size);
    return;
  }
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_ZERO_RETURN:
      snprintf(out, size, "the peer closed the SSL connection");
      return;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      snprintf(out, size, "timed out waiting for the peer");
      return;
    case SSL_ERROR_SYSCALL:
      if (sys == 0) {
        snprintf(out, size, "the peer closed the connection");
      } else if (NetIsTimeoutError(sys)) {
        snprintf(out, size, "timed out waiting for the peer");
      } else if (!NetErrorText(sys, out, size)) {
        snprintf(out, size, "system error %d", sys);
      }
      return;
    default:
      snprintf(out, size, "SSL failure %d", SSL_get_error(ssl, r));
      return;
  }
}

}  // namespace

// OpenSSL 3 allocates, identifies threads and locks its shared state by
// itself, so start-up only loads the error texts and seeds the pool.
void SSL_Startup() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  SeedRandom();
}

// OpenSSL 3 releases its global state at process exit and cannot be set up
// again once released, so there is nothing to undo here.
void SSL_Shutdown() {}

bool Vireo_Sockets3::EnableSSL(const char *cert_file, int method) {
  RecursiveLock &guard = SslContextLock();
  guard.Lock();
  if (method < 0 || method > 4) {
    SetLibError(VIREO_ERR_SSL_METHOD, "Unknown/Unsupported SSL Method!");
    guard.Unlock();
    return false;
  }
  // The old context is released; connections made from it hold their own
  // reference.
  SslFreeContext();
  ssl_context = SSL_CTX_new(method == VIREO_SSL_METHOD_DTLS ? DTLS_method() : TLS_method());
  if (!ssl_context) {
    ERR_print_errors_fp(stderr);
    SetLibError(VIREO_ERR_SSL_CTX, "Error initializing a SSL_CTX structure!");
    guard.Unlock();
    return false;
  }
  // Keep blocking reads and writes from returning just because a
  // handshake record was processed.
  SSL_CTX_set_mode(ssl_context, SSL_CTX_get_mode(ssl_context) | SSL_MODE_AUTO_RETRY);

  int code = 0;
  const char *text = nullptr;
  if (!cert_file || SSL_CTX_use_certificate_file(ssl_context, cert_file, SSL_FILETYPE_PEM) <= 0) {
    code = VIREO_ERR_SSL_CERT;
    text = "Error loading your certificate!";
  } else if (SSL_CTX_use_PrivateKey_file(ssl_context, cert_file, SSL_FILETYPE_PEM) <= 0) {
    code = VIREO_ERR_SSL_KEY;
    text = "Error loading your Private Key!";
  } else if (!SSL_CTX_check_private_key(ssl_context)) {
    code = VIREO_ERR_SSL_KEY_MISMATCH;
    text = "Private key does not match the certificate public key!";
  }
  if (text) {
    ERR_print_errors_fp(stderr);
    SetLibError(code, text);
    SslFreeContext();
    guard.Unlock();
    return false;
  }
  guard.Unlock();
  return true;
}

void Vireo_Sockets3::SslFreeContext() {
  RecursiveLock &guard = SslContextLock();
  guard.Lock();
  if (ssl_context) SSL_CTX_free(ssl_context);
  ssl_context = nullptr;
  guard.Unlock();
}

bool Vireo_Sockets3::SwitchToSSL_Server(VIREO_SOCKET *h) { return SslHandshake(h, true, -1); }

bool Vireo_Sockets3::SwitchToSSL_Client(VIREO_SOCKET *h) { return SslHandshake(h, false, -1); }

bool Vireo_Sockets3::SslHandshake(VIREO_SOCKET *h, bool server, int timeout_ms) {
  if (!h->ssl) {
    BIO *bio = BIO_new_socket(h->sock, BIO_NOCLOSE);
    if (!bio) {
      SetLibError(VIREO_ERR_SSL_BIO, "Error Allocating a BIO!\n");
      return false;
    }
    SSL *ssl = ssl_context ? SSL_new(ssl_context) : nullptr;
    if (!ssl) {
      SetLibError(VIREO_ERR_SSL_ALLOC, "Error Allocating a SSL!\n");
      BIO_free(bio);
      return false;
    }
    SSL_set_bio(ssl, bio, bio);
    h->ssl = ssl;
  }
  // Errors left over from earlier calls on this thread would otherwise be
  // reported as the reason for this handshake's failure.
  ERR_clear_error();
  int r;
  int sys = 0;
  bool timed_out = false;
  if (timeout_ms < 0) {
    NetSetLastError(0);
    r = server ? SSL_accept(h->ssl) : SSL_connect(h->ssl);
    sys = NetLastError();
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(h->ssl, r);
    if (h->non_blocking && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)) {
      // A non-blocking handle's handshake goes on with the next call once
      // the socket is ready; waiting for the peer is no failure to report.
      ERR_clear_error();
      NetSetLastError(EWOULDBLOCK);
      pUpdateError(h);
      return false;
    }
  } else {
    // A deadline for the whole handshake: a peer that says nothing, or
    // trickles a byte now and then, cannot hold the caller longer.
    int64_t deadline = NetNowMs() + timeout_ms;
    if (!h->non_blocking) NetSetNonBlocking(h->sock, true);
    for (;;) {
      NetSetLastError(0);
      r = server ? SSL_accept(h->ssl) : SSL_connect(h->ssl);
      sys = NetLastError();
      if (r == 1) break;
      int err = SSL_get_error(h->ssl, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
      int64_t left = deadline - NetNowMs();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      struct timeval tv = {long(left / 1000), long((left % 1000) * 1000)};
      int w = err == SSL_ERROR_WANT_READ ? NetWaitReadable(h->sock, &tv) : NetWaitWritable(h->sock, &tv);
      if (w < 0) {
        sys = NetLastError();
        break;
      }
    }
    if (!h->non_blocking) NetSetNonBlocking(h->sock, false);
  }
  if (r == 1) {
    if (!silent) {
      const SSL_CIPHER *cipher = SSL_get_current_cipher(h->ssl);
      printf("SSL connection established\n");
      printf("SSL Version: %s, Cipher: %s\n", SSL_get_version(h->ssl), SSL_CIPHER_get_name(cipher));
      int max_bits = 0;
      int bits = SSL_CIPHER_get_bits(cipher, &max_bits);
      printf("Using %d of %d maximum possible bits for security\n", bits, max_bits);
    }
    return true;
  }
  if (r == 0 && !server && !timed_out) {
    snprintf(error_text, sizeof error_text, "SSL connection failed cleanly: %d", SSL_get_error(h->ssl, r));
    error_number = VIREO_ERR_SSL_CLEAN;
    ERR_print_errors_fp(stderr);
    return false;
  }
  if (r == 0 && !timed_out) {
    snprintf(error_text, sizeof error_text, "SSL connection failed cleanly: %d", SSL_get_error(h->ssl, r));
    error_number = VIREO_ERR_SSL_CLEAN;
  } else {
    SetLibError(VIREO_ERR_SSL_HANDSHAKE, "SSL connection failed");
  }
  // OpenSSL's reason when it has one; a peer that hung up or went quiet
  // leaves nothing queued, and its empty text would tell the user nothing.
  if (timed_out) {
    snprintf(error_text, sizeof error_text, "SSL handshake timed out after %d ms", timeout_ms);
  } else {
    SslReason(h->ssl, r, sys, error_text, sizeof error_text);
  }
  ERR_clear_error();
  if (server) {
    printf("OpenSSL Error: %d, %s\n", r < 0 ? r : 0, error_text);
  } else {
    printf("OpenSSL Error: %s\n", error_text);
  }
  return false;
}

X509 *Vireo_Sockets3::GetSSLCert(VIREO_SOCKET *h) {
  return (h && h->ssl) ? SSL_get_certificate(h->ssl) : nullptr;
}

bool Vireo_Sockets3::GetPeerFingerprint(VIREO_SOCKET *h, unsigned char digest[32]) {
  if (!h || !h->ssl) return false;
  X509 *peer = SSL_get1_peer_certificate(h->ssl);
  if (!peer) return false;
  unsigned int len = 0;
  bool ok = X509_digest(peer, EVP_sha256(), digest, &len) == 1 && len == 32;
  X509_free(peer);
  return ok;
}

namespace {

std::string FingerprintText(const unsigned char digest[32]) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 32; i++) {
    if (i) text += ':';
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 15];
  }
  return text;
}

}  // namespace

std::string Vireo_Sockets3::GetPeerFingerprintText(VIREO_SOCKET *h) {
  unsigned char digest[32];
  if (!GetPeerFingerprint(h, digest)) return std::string();
  return FingerprintText(digest);
}

std::string Vireo_Sockets3::GetOwnFingerprintText() {
  RecursiveLock &guard = SslContextLock();
  guard.Lock();
  X509 *cert = ssl_context ? SSL_CTX_get0_certificate(ssl_context) : nullptr;
  unsigned char digest[32];
  unsigned int len = 0;
  bool ok = cert && X509_digest(cert, EVP_sha256(), digest, &len) == 1 && len == 32;
  guard.Unlock();
  return ok ? FingerprintText(digest) : std::string();
}

// Bytes taken out of OpenSSL by a peek across records wait here until a
// read consumes them.
int Vireo_Sockets3::SslTakeHeld(VIREO_SOCKET *h, char *buffer, int size) {
  int n = h->ssl_held_len < size ? h->ssl_held_len : size;
  if (n <= 0) return 0;
  memcpy(buffer, h->ssl_held, size_t(n));
  h->ssl_held_len -= n;
  if (h->ssl_held_len) memmove(h->ssl_held, h->ssl_held + n, size_t(h->ssl_held_len));
  return n;
}

int Vireo_Sockets3::SslRead(VIREO_SOCKET *h, char *buffer, int size) {
  if (h->ssl_held_len > 0 && size > 0) return SslTakeHeld(h, buffer, size);
  ERR_clear_error();
  NetSetLastError(0);
  int r = SSL_read(h->ssl, buffer, size);
  int sys = NetLastError();
  if (r > 0) return r;
  if (r == 0) {
    snprintf(error_text, sizeof error_text, "Error returned by SSL_read(): %d", r);
  } else {
    // The bare result says nothing; the reason (time-out, peer gone, a
    // protocol error) goes with it.
    char reason[400];
    SslReason(h->ssl, r, sys, reason, sizeof reason);
    snprintf(error_text, sizeof error_text, "Error returned by SSL_read(): %d (%s)", r, reason);
  }
  error_number = VIREO_ERR_SSL_READ;
  ERR_print_errors_fp(stderr);
  return r == 0 ? 0 : -1;
}

int Vireo_Sockets3::SslFill(VIREO_SOCKET *h, int want, bool block) {
  if (want <= 0) return -2;
  if (!block && SSL_pending(h->ssl) == 0) {
    struct timeval zero = {0, 0};
    if (NetWaitReadable(h->sock, &zero) <= 0) return -2;
  }
  if (h->ssl_held_cap - h->ssl_held_len < want) {
    int cap = h->ssl_held_len + want;
    char *grown = static_cast<char *>(ZREALLOC(h->ssl_held, size_t(cap)));
    if (!grown) {
      SetLibError(VIREO_ERR_SSL_READ, "Out of memory while reading SSL data");
      return -1;
    }
    h->ssl_held = grown;
    h->ssl_held_cap = cap;
  }
  bool toggled = !block && !h->non_blocking;
  if (toggled) NetSetNonBlocking(h->sock, true);
  ERR_clear_error();
  NetSetLastError(0);
  int r = SSL_read(h->ssl, h->ssl_held + h->ssl_held_len, want);
  int sys = NetLastError();
  int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(h->ssl, r);
  if (toggled) NetSetNonBlocking(h->sock, false);
  if (r > 0) {
    h->ssl_held_len += r;
    return r;
  }
  if (!block && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)) return -2;
  if (err == SSL_ERROR_ZERO_RETURN || (r == 0 && err == SSL_ERROR_SYSCALL && sys == 0)) return 0;
  // Bytes already gathered are still delivered; the failure shows on the
  // next call.
  if (!block) return -2;
  memset(error_text, 0, sizeof error_text);
  SslReason(h->ssl, r, sys, error_text, sizeof error_text);
  error_number = VIREO_ERR_SSL_READ;
  ERR_print_errors_fp(stderr);
  return -1;
}

int Vireo_Sockets3::SslPeek(VIREO_SOCKET *h, char *buffer, int size) {
  if (size <= 0) return 0;
  // SSL_peek sees one record only, so a text split over records would never
  // show whole. Records are decrypted into the handle's hold-back area
  // instead: the first waits like a plain peek, the ones already here are
  // added without waiting, and nothing is consumed for the caller.
  if (h->ssl_held_len == 0) {
    int r = SslFill(h, size, true);
    if (r == 0) return 0;
    if (r < 0) return -1;
  }
  while (h->ssl_held_len < size && SslFill(h, size - h->ssl_held_len, false) > 0) {
  }
  int n = h->ssl_held_len < size ? h->ssl_held_len : size;
  memcpy(buffer, h->ssl_held, size_t(n));
  return n;
}

int Vireo_Sockets3::SslWrite(VIREO_SOCKET *h, const char *data, int length) {
  // Partial writes are not enabled on the context: a success means all of
  // it went out.
  ERR_clear_error();
  NetSetLastError(0);
  int r = length > 0 ? SSL_write(h->ssl, data, length) : 0;
  int sys = NetLastError();
  if (r > 0) return r;
  snprintf(error_text, sizeof error_text, "Error returned by SSL_write(): %d", r);
  error_number = VIREO_ERR_NOT_ZIPPED;
  if (length > 0) SslReason(h->ssl, r, sys, error_text, sizeof error_text);
  ERR_clear_error();
  printf("OpenSSL Error: %s\n", error_text);
  return -1;
}

int Vireo_Sockets3::SslPendingBytes(VIREO_SOCKET *h) { return h->ssl_held_len + SSL_pending(h->ssl); }

int Vireo_Sockets3::SslReadyToRead(VIREO_SOCKET *h) {
  if (h->ssl_held_len > 0) return 1;
  // A peek on a blocking socket would wait for application data when the
  // readable bytes are only protocol records; peek without blocking.
  if (!h->non_blocking) NetSetNonBlocking(h->sock, true);
  char scratch;
  ERR_clear_error();
  NetSetLastError(0);
  int r = SSL_peek(h->ssl, &scratch, 1);
  int sys = NetLastError();
  int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(h->ssl, r);
  if (!h->non_blocking) NetSetNonBlocking(h->sock, false);
  if (r >= 0) return 1;
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
  memset(error_text, 0, sizeof error_text);
  SslReason(h->ssl, r, sys, error_text, sizeof error_text);
  error_number = VIREO_ERR_SSL_READ;
  ERR_print_errors_fp(stderr);
  return -1;
}

void Vireo_Sockets3::SslClose(VIREO_SOCKET *h) {
  int r = SSL_shutdown(h->ssl);
  if (r == 0) {
    // The second call waits for the peer's close notification. A peer that
    // never sends it must not hold the caller: give it a moment, then read
    // without blocking.
    struct timeval grace = {1, 0};
    if (NetWaitReadable(h->sock, &grace) > 0) {
      NetSetNonBlocking(h->sock, true);
      SSL_shutdown(h->ssl);
    }
  }
  SSL_free(h->ssl);
  h->ssl = nullptr;
  if (h->ssl_held) ZFREE(h->ssl_held);
  h->ssl_held = nullptr;
  h->ssl_held_len = h->ssl_held_cap = 0;
  // Failures of a shutdown are expected (peer gone, handshake never done)
  // and must not be blamed on the next operation of this thread.
  ERR_clear_error();
}
