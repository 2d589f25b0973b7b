// Test certificates through the OpenSSL API (EC P-256 keys, SHA-256 signatures).
#include "support/certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace vestrel::test {

namespace {

// Plain owning pointers with no destructor: copies share the same key and certificate, so make_all
// frees each pair once, after its PEM text has been taken.
struct Made {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// X509_add_ext stores a copy of the extension, so the one built here is freed at the end.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Validity bounds are seconds relative to now. With a null `issuer` the certificate names itself
// as issuer and is signed with its own key.
Made make(const char* cn, const char* san, const Made* issuer, bool ca, long not_before, long not_after, long serial) {
  Made m;
  m.key = EVP_EC_gen("P-256");
  m.cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which extensions need.
  X509_set_version(m.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(m.cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(m.cert), not_before);
  X509_gmtime_adj(X509_getm_notAfter(m.cert), not_after);
  X509_set_pubkey(m.cert, m.key);
  X509_NAME* name = X509_get_subject_name(m.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* issuer_cert = issuer ? issuer->cert : m.cert;
  X509_set_issuer_name(m.cert, X509_get_subject_name(issuer_cert));
  add_ext(m.cert, issuer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  add_ext(m.cert, issuer_cert, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  // "hash" is computed from the public key, so the key must be set before this. A leaf's authority
  // key identifier is then copied from this extension in its issuer.
  add_ext(m.cert, issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(m.cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (san) add_ext(m.cert, issuer_cert, NID_subject_alt_name, san);
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(m.cert, issuer ? issuer->key : m.key, EVP_sha256());
  return m;
}

Pem to_pem(const Made& m) {
  Pem p;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, m.cert);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  p.cert.assign(data, static_cast<std::size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, m.key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &data);
  p.key.assign(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return p;
}

constexpr long kDay = 24 * 3600;
constexpr const char* kLocal = "DNS:localhost,IP:127.0.0.1";

TestPki make_all() {
  Made ca = make("Vestrel Test CA", nullptr, nullptr, true, -kDay, 30 * kDay, 1);
  Made leaf = make("localhost", kLocal, &ca, false, -kDay, 30 * kDay, 2);
  Made other = make("other.example", "DNS:other.example", &ca, false, -kDay, 30 * kDay, 3);
  // Valid from three days ago until one day ago, so it has already lapsed.
  Made expired = make("localhost", kLocal, &ca, false, -3 * kDay, -kDay, 4);
  Made rogue = make("Rogue Test CA", nullptr, nullptr, true, -kDay, 30 * kDay, 5);
  // Same names and validity span as `leaf`; what sets it apart for a verifier is the issuer.
  Made rogue_leaf = make("localhost", kLocal, &rogue, false, -kDay, 30 * kDay, 6);
  TestPki pki{to_pem(ca), to_pem(leaf), to_pem(other), to_pem(expired), to_pem(rogue), to_pem(rogue_leaf)};
  for (Made* m : {&ca, &leaf, &other, &expired, &rogue, &rogue_leaf}) {
    X509_free(m->cert);
    EVP_PKEY_free(m->key);
  }
  return pki;
}

}  // namespace

// Each temporary stream closes at the end of its statement, so both files are flushed before this
// returns.
void Pem::write(const std::filesystem::path& dir, const std::string& stem) const {
  std::ofstream(dir / (stem + ".crt"), std::ios::binary) << cert;
  std::ofstream(dir / (stem + ".key"), std::ios::binary) << key;
}

const TestPki& TestPki::get() {
  // The static is initialised on the first call, even with several threads, so later callers share
  // the same keys.
  static const TestPki pki = make_all();
  return pki;
}

}  // namespace vestrel::test
