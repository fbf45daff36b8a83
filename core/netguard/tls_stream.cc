#include "core/netguard/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/netguard/netguard.h"

namespace kestiva::netguard {
namespace {

int SocketOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

ssize_t SendNoSignal(int fd, const char* data, size_t len) {
  while (true) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t Recv(int fd, char* data, size_t len) {
  while (true) {
    ssize_t n = ::recv(fd, data, len, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// A socket BIO whose writes never raise SIGPIPE; OpenSSL's own socket BIO
// uses write(), which does.
int BioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  return static_cast<int>(SendNoSignal(SocketOf(b), data, static_cast<size_t>(len)));
}

int BioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  return static_cast<int>(Recv(SocketOf(b), data, static_cast<size_t>(len)));
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* NoSignalSocketMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestiva-socket");
    BIO_meth_set_write(meth, BioWrite);
    BIO_meth_set_read(meth, BioRead);
    BIO_meth_set_ctrl(meth, BioCtrl);
    BIO_meth_set_create(meth, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return meth;
  }();
  return m;
}

// The handshake's first error says the peer's bytes were no TLS record
// at all. OpenSSL reads the record header before anything else, so a peer
// of another protocol meets one of these, never a handshake alert.
bool PeerNotTLS() {
  const unsigned long e = ERR_peek_error();
  if (e == 0 || ERR_GET_LIB(e) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(e)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_RECORD_LENGTH_MISMATCH:
      return true;
    default:
      return false;
  }
}

Error Failure(TLSFailure::Stage stage, std::string verify_error = {}) {
  const bool not_tls = stage == TLSFailure::kHandshake && verify_error.empty() && PeerNotTLS();
  std::string reason = TLSErrorText();
  return Error::WithPayload(std::move(reason), TLSFailure{stage, std::move(verify_error), not_tls});
}

// The system's roots, parsed once: reading the bundle costs some 40 ms and
// every connection paid it. Each context still gets a store of its own
// holding the same certificates, so a CA file added for one server never
// reaches another. They are read again when SSL_CERT_FILE names another
// bundle, and when the bundle file itself was replaced or changed (as
// update-ca-certificates does), so a certificate the user adds to the trust
// store is taken by the next connection without a restart.
class SystemRoots {
 public:
  ~SystemRoots() { Clear(); }

  // Adds the roots to `store`, with the hashed certificate folder looked up
  // on demand as the system's default paths do; false when the system
  // store cannot be read.
  bool AddTo(X509_STORE* store) {
    std::lock_guard lk(mu_);
    const char* env = std::getenv(X509_get_default_cert_file_env());
    std::string bundle = env ? env : X509_get_default_cert_file();
    BundleStamp stamp = StampOf(bundle);
    if (!loaded_ || bundle != bundle_ || stamp != stamp_) {
      Clear();
      X509_STORE* scratch = X509_STORE_new();
      if (scratch == nullptr) return false;
      X509_LOOKUP* file = X509_STORE_add_lookup(scratch, X509_LOOKUP_file());
      // A missing bundle is no error here, as for the default paths.
      if (file != nullptr) X509_LOOKUP_load_file(file, bundle.c_str(), X509_FILETYPE_PEM);
      ERR_clear_error();
      certs_ = X509_STORE_get1_all_certs(scratch);
      X509_STORE_free(scratch);
      if (certs_ == nullptr) return false;
      bundle_ = std::move(bundle);
      stamp_ = stamp;
      loaded_ = true;
    }
    for (int i = 0; i < sk_X509_num(certs_); ++i) {
      if (X509_STORE_add_cert(store, sk_X509_value(certs_, i)) != 1) return false;
    }
    X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (dir == nullptr || X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT) != 1) return false;
    ERR_clear_error();
    return true;
  }

 private:
  // What tells one state of the bundle file from another without reading
  // it: a rename over it changes the inode, a rewrite in place the size or
  // the modification time.
  struct BundleStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtime_ns = 0;
    bool operator==(const BundleStamp&) const = default;
  };
  static BundleStamp StampOf(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  }

  void Clear() {
    if (certs_ != nullptr) sk_X509_pop_free(certs_, X509_free);
    certs_ = nullptr;
    loaded_ = false;
  }

  std::mutex mu_;  // guards every field below
  bool loaded_ = false;
  std::string bundle_;
  BundleStamp stamp_;
  STACK_OF(X509)* certs_ = nullptr;
};

SystemRoots& Roots() {
  static auto* roots = new SystemRoots;  // never destroyed: handshakes may run at exit
  return *roots;
}

}  // namespace

std::string TLSErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return errno != 0 ? std::strerror(errno) : "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

TLSStream::TLSStream(int fd) : fd_(fd) {}

TLSStream::~TLSStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
}

void TLSStream::Shutdown() {
  std::lock_guard lk(mu_);
  if (shut_down_) return;
  shut_down_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

Error TLSStream::Handshake(const TLSClientConfig& cfg) {
  ERR_clear_error();
  errno = 0;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Failure(TLSFailure::kSetup);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  bool system_store = cfg.ca_file.empty() || cfg.ca_file_adds_to_system;
  if ((system_store && !Roots().AddTo(SSL_CTX_get_cert_store(ctx))) ||
      (!cfg.ca_file.empty() && SSL_CTX_load_verify_locations(ctx, cfg.ca_file.c_str(), nullptr) != 1)) {
    Error err = Failure(TLSFailure::kTrustStore);
    SSL_CTX_free(ctx);
    return err;
  }
  SSL* ssl = SSL_new(ctx);
  BIO* bio = ssl != nullptr ? BIO_new(NoSignalSocketMethod()) : nullptr;
  if (bio == nullptr) {
    Error err = Failure(TLSFailure::kSetup);
    if (ssl != nullptr) SSL_free(ssl);
    SSL_CTX_free(ctx);
    return err;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  SSL_set_bio(ssl, bio, bio);

  // The certificate must name the server: a host name, or an address
  // literal (which is never sent as SNI).
  std::string name = cfg.server_name;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (!ParseIP(name).empty()) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }

  errno = 0;
  if (int ret = SSL_connect(ssl); ret != 1) {
    long verify = SSL_get_verify_result(ssl);
    // The peer went away mid-handshake without a word (a front whose
    // server is down closes it so): OpenSSL queues nothing and errno is 0.
    // Said as such, not as an unknown fault, so that callers see a cut.
    if (SSL_get_error(ssl, ret) == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) {
      Error err = Error::WithPayload("connection closed by the peer during the handshake",
                                     TLSFailure{TLSFailure::kHandshake, ""});
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      return err;
    }
    Error err = Failure(TLSFailure::kHandshake, verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "");
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return err;
  }
  ssl_ctx_ = ctx;
  ssl_ = ssl;
  return {};
}

ssize_t TLSStream::Read(char* buf, size_t n) {
  errno = 0;
  if (ssl_ == nullptr) return Recv(fd_, buf, n);
  ERR_clear_error();
  int got = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
  if (got > 0) return got;
  int e = SSL_get_error(ssl_, got);
  if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) return 0;
  return -1;
}

ssize_t TLSStream::Write(const char* buf, size_t n) {
  errno = 0;
  if (ssl_ == nullptr) return SendNoSignal(fd_, buf, n);
  ERR_clear_error();
  int put = SSL_write(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
  return put > 0 ? put : -1;
}

bool TLSStream::HasPending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

}  // namespace kestiva::netguard
