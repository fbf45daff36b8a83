/*
 * Builds P-256 keys and X.509 certificates in memory with OpenSSL, turns them into PEM text and
 * writes them into a directory. Both public functions go through MakeCert for the certificate and
 * Pem for the text, and start writing only once every piece has been encoded. Failures from
 * OpenSSL pass through SslErr, which also empties the thread's error queue. The CA's private key
 * is never written, so a CA signs nothing after the call that made it.
 */
#include "testing/tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "testing/process.h"

namespace kestiva::testing {
namespace {

// One deleter overloaded per OpenSSL type, so that Ptr<T> frees its object on every early return.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Reports the oldest queued error, then drops the rest so that a later failure doesn't show a
// stale cause. With an empty queue the text stays "unknown error".
Error SslErr(const char* what) {
  char buf[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Errorf("test cert: %s: %s", what, buf);
}

// Signs a new certificate for `key` by `issuer_key`; issuer == nullptr makes
// it self-signed.
Result<Ptr<X509>> MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                           const std::vector<std::pair<int, const char*>>& exts) {
  Ptr<X509> x(X509_new());
  // X.509 counts versions from zero: 2 means v3, the version that allows extensions.
  if (!x || !X509_set_version(x.get(), 2)) return Fail(SslErr("X509_new"));
  Ptr<BIGNUM> serial(BN_new());
  // 64 random bits keep serials apart without a counter kept between calls.
  if (!serial || !BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()))) {
    return Fail(SslErr("serial"));
  }
  // Starting a day in the past tolerates a peer whose clock runs somewhat behind. The public key
  // must be set before the extensions below, since the "hash" key identifier is computed from it.
  if (!X509_gmtime_adj(X509_getm_notBefore(x.get()), -24L * 3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600) ||
      !X509_set_pubkey(x.get(), key)) {
    return Fail(SslErr("validity"));
  }
  X509_NAME* name = X509_get_subject_name(x.get());
  // The CN goes in before the issuer is set: for a self-signed certificate `name` is also the
  // issuer, and it is copied as it stands at that moment.
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) ||
      !X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name)) {
    return Fail(SslErr("name"));
  }
  X509V3_CTX ctx;
  // The context tells the extension code whose key identifiers to use. "keyid:always" reads the
  // issuer's subject key identifier, which is why the CA below carries one.
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : exts) {
    Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || !X509_add_ext(x.get(), ext.get(), -1)) return Fail(SslErr("extension"));
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (!X509_sign(x.get(), issuer_key, EVP_sha256())) return Fail(SslErr("sign"));
  return x;
}

// Runs `write` against a memory BIO. The BIO owns the bytes `data` points to, so they are copied
// into a string before it is freed on return.
template <class WriteFn>
Result<std::string> Pem(WriteFn write) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return Fail(SslErr("PEM"));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<TestCert> MakeTestCert(const std::string& dir, const std::vector<std::string>& extra_dns,
                              const std::vector<std::string>& extra_ips) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Errorf("test cert: create %s: %s", dir.c_str(), ec.message().c_str()));

  Ptr<EVP_PKEY> ca_key(EVP_EC_gen("P-256"));
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) return Fail(SslErr("key"));
  // With no issuer given and its own key as signer, the CA is its own root. Each call makes a new
  // one, so a certificate from one call does not verify against the ca_file of another.
  auto ca = MakeCert(ca_key.get(), "Kestiva Test CA", nullptr, ca_key.get(),
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  if (!ca) return Fail(ca.error());
  // 127.0.0.2 and 127.0.0.3 host the stand-ins for internet servers.
  std::string sans = "IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,IP:::1,DNS:localhost";
  // Each entry extends OpenSSL's comma-separated list: "*.relay.localhost" adds
  // ",DNS:*.relay.localhost". Entries are not escaped, so a name must not contain a comma.
  for (const auto& d : extra_dns) sans += ",DNS:" + d;
  for (const auto& ip : extra_ips) sans += ",IP:" + ip;
  auto cert = MakeCert(key.get(), "localhost", ca->get(), ca_key.get(),
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "serverAuth"},
                        {NID_subject_alt_name, sans.c_str()},
                        {NID_authority_key_identifier, "keyid:always"}});
  if (!cert) return Fail(cert.error());

  auto ca_pem = Pem([&](BIO* b) { return PEM_write_bio_X509(b, ca->get()); });
  auto cert_pem = Pem([&](BIO* b) { return PEM_write_bio_X509(b, cert->get()); });
  auto key_pem = Pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!ca_pem) return Fail(ca_pem.error());
  if (!cert_pem) return Fail(cert_pem.error());
  if (!key_pem) return Fail(key_pem.error());

  TestCert out{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
  if (Error e = WriteFileAtomic(out.ca_file, *ca_pem, 0644)) return Fail(Wrap("test cert", e));
  if (Error e = WriteFileAtomic(out.cert_file, *cert_pem, 0644)) return Fail(Wrap("test cert", e));
  if (Error e = WriteFileAtomic(out.key_file, *key_pem, 0600)) return Fail(Wrap("test cert", e));
  return out;
}

Result<TestCert> MakeSelfSignedCert(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Errorf("test cert: create %s: %s", dir.c_str(), ec.message().c_str()));
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return Fail(SslErr("key"));
  // The same server extensions as in MakeTestCert, but CA:FALSE and signed by its own key. No
  // authority key identifier is asked for, as there is no separate issuer to point to.
  auto cert = MakeCert(key.get(), "localhost", nullptr, key.get(),
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "serverAuth"},
                        {NID_subject_alt_name, "IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,IP:::1,DNS:localhost"}});
  if (!cert) return Fail(cert.error());
  auto cert_pem = Pem([&](BIO* b) { return PEM_write_bio_X509(b, cert->get()); });
  auto key_pem = Pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!cert_pem) return Fail(cert_pem.error());
  if (!key_pem) return Fail(key_pem.error());
  // ca_file and cert_file name the same file, so it is written once.
  TestCert out{dir + "/cert.pem", dir + "/cert.pem", dir + "/key.pem"};
  if (Error e = WriteFileAtomic(out.cert_file, *cert_pem, 0644)) return Fail(Wrap("test cert", e));
  if (Error e = WriteFileAtomic(out.key_file, *key_pem, 0600)) return Fail(Wrap("test cert", e));
  return out;
}

}  // namespace kestiva::testing
