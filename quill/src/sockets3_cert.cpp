// A fresh key with a self-signed certificate, for a client that has no
// certificate of its own.

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "sockets3.h"

namespace {

template <typename T, void (*Free)(T *)>
struct Freer {
  void operator()(T *p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

// OpenSSL's reason for the failure of step (its oldest queued error), and
// the queue emptied so that nothing of it is printed later elsewhere.
std::string Failure(const char *step) {
  std::string text = step;
  unsigned long code = ERR_get_error();
  if (code) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return text;
}

bool AddExtension(X509 *cert, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

bool SSL_MakeSelfSignedPem(const char *common_name, int valid_days, std::string *pem, std::string *error) {
  pem->clear();
  auto fail = [&](const char *step) {
    if (error) *error = Failure(step);
    return false;
  };
  if (!common_name || !*common_name || valid_days <= 0) {
    if (error) *error = "no name or no lifetime for the certificate";
    return false;
  }
  ERR_clear_error();
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail("cannot make a key");
  CertPtr cert(X509_new());
  if (!cert) return fail("cannot make a certificate");
  // A random 127-bit serial: two certificates made by this function never
  // share one, which some peers treat as the same certificate.
  BnPtr serial(BN_new());
  if (!serial || !BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return fail("cannot give the certificate a serial number");
  X509_NAME *name = X509_get_subject_name(cert.get());
  if (X509_set_version(cert.get(), 2) != 1 ||
      X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char *>(common_name), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      // Valid from a little before now, so a peer whose clock runs slightly
      // behind does not see a certificate from the future.
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), valid_days, 0, nullptr) ||
      X509_set_pubkey(cert.get(), key.get()) != 1)
    return fail("cannot fill in the certificate");
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "clientAuth") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash"))
    return fail("cannot add the certificate's extensions");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail("cannot sign the certificate");

  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(out.get(), cert.get()) != 1)
    return fail("cannot write the key and certificate as PEM");
  char *data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  if (len <= 0 || !data) return fail("cannot write the key and certificate as PEM");
  pem->assign(data, size_t(len));
  // The memory buffer held the private key: clear it before it is freed.
  OPENSSL_cleanse(data, size_t(len));
  return true;
}
