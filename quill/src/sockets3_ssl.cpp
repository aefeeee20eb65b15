// SSL layer: the process set-up of OpenSSL, one context per library object
// made from a PEM file holding certificate and key, the handshakes, and the
// SSL branches of the data operations.
//
// Peers are not verified: no CA list is loaded and no verify mode is set
// (see sockets3.h). Contexts are version-flexible, so the protocol version
// is whatever both ends and the system's OpenSSL policy allow.

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <string.h>

#include "GenLib.h"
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

bool Vireo_Sockets3::SwitchToSSL_Server(VIREO_SOCKET *h) { return SslHandshake(h, true); }

bool Vireo_Sockets3::SwitchToSSL_Client(VIREO_SOCKET *h) { return SslHandshake(h, false); }

bool Vireo_Sockets3::SslHandshake(VIREO_SOCKET *h, bool server) {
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
  int r = server ? SSL_accept(h->ssl) : SSL_connect(h->ssl);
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
  if (r == 0 && !server) {
    snprintf(error_text, sizeof error_text, "SSL connection failed cleanly: %d", SSL_get_error(h->ssl, r));
    error_number = VIREO_ERR_SSL_CLEAN;
    ERR_print_errors_fp(stderr);
    return false;
  }
  if (r == 0) {
    snprintf(error_text, sizeof error_text, "SSL connection failed cleanly: %d", SSL_get_error(h->ssl, r));
    error_number = VIREO_ERR_SSL_CLEAN;
  } else {
    SetLibError(VIREO_ERR_SSL_HANDSHAKE, "SSL connection failed");
  }
  ERR_error_string_n(ERR_get_error(), error_text, sizeof error_text);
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

int Vireo_Sockets3::SslRead(VIREO_SOCKET *h, char *buffer, int size) {
  int r = SSL_read(h->ssl, buffer, size);
  if (r > 0) return r;
  snprintf(error_text, sizeof error_text, "Error returned by SSL_read(): %d", r);
  error_number = VIREO_ERR_SSL_READ;
  ERR_print_errors_fp(stderr);
  return r == 0 ? 0 : -1;
}

int Vireo_Sockets3::SslPeek(VIREO_SOCKET *h, char *buffer, int size) {
  int r = SSL_peek(h->ssl, buffer, size);
  if (r >= 0) return r;
  memset(error_text, 0, sizeof error_text);
  ERR_error_string_n(static_cast<unsigned long>(SSL_get_error(h->ssl, r)), error_text, sizeof error_text);
  error_number = VIREO_ERR_SSL_READ;
  ERR_print_errors_fp(stderr);
  return -1;
}

int Vireo_Sockets3::SslWrite(VIREO_SOCKET *h, const char *data, int length) {
  // An empty write is no failure; OpenSSL would report one.
  if (length == 0) return 0;
  // Partial writes are not enabled on the context: a success means all of
  // it went out.
  ERR_clear_error();
  int r = SSL_write(h->ssl, data, length);
  if (r > 0) return r;
  snprintf(error_text, sizeof error_text, "Error returned by SSL_write(): %d", r);
  error_number = VIREO_ERR_NOT_ZIPPED;
  ERR_error_string_n(ERR_get_error(), error_text, sizeof error_text);
  printf("OpenSSL Error: %s\n", error_text);
  return -1;
}

int Vireo_Sockets3::SslPendingBytes(VIREO_SOCKET *h) { return SSL_pending(h->ssl); }

int Vireo_Sockets3::SslReadyToRead(VIREO_SOCKET *h) {
  // A peek on a blocking socket would wait for application data when the
  // readable bytes are only protocol records; peek without blocking.
  if (!h->non_blocking) NetSetNonBlocking(h->sock, true);
  char scratch;
  int r = SSL_peek(h->ssl, &scratch, 1);
  int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(h->ssl, r);
  if (!h->non_blocking) NetSetNonBlocking(h->sock, false);
  if (r >= 0) return 1;
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
  memset(error_text, 0, sizeof error_text);
  ERR_error_string_n(static_cast<unsigned long>(err), error_text, sizeof error_text);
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
  // Failures of a shutdown are expected (peer gone, handshake never done)
  // and must not be blamed on the next operation of this thread.
  ERR_clear_error();
}
