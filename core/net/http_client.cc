// HTTP client over libcurl. See http_client.h.
//
// Each hop of a request (the first URL and every redirect) gets its own easy
// handle driven by a private multi handle, so that a context's end can wake
// the transfer at once through curl_multi_wakeup. Redirects are followed
// here rather than by libcurl so that the caller's policy sees each one and
// the name of every hop goes through our own resolver (cancellable, with the
// resolver's error code kept). The address guard runs again in the
// open-socket callback on the address of each connection attempt.
#include "core/net/http_client.h"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/base/log.h"
#include "core/base/text.h"

namespace kestiva::net {

const Error ErrBodyTooLarge = Error::New("response body too large");
const Error ErrUseLastResponse = Error::New("use last response");

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Lower(std::string_view s) { return ToLowerASCII(s); }

// Text prefix of every error of a request: `Get "https://host/path?token=REDACTED"`.
std::string ErrPrefix(const std::string& method, const std::string& url) {
  std::string m = method.empty() ? "Get" : method.substr(0, 1) + Lower(method.substr(1));
  return m + " " + Quote(RedactURL(url)) + ": ";
}

Error TransportFail(const std::string& prefix, std::string detail, TransportError te, Error cause = {}) {
  return Error::WithPayload(prefix + detail, te, std::move(cause));
}

struct CurlURL {
  CURLU* h = curl_url();
  ~CurlURL() { curl_url_cleanup(h); }
  CurlURL() = default;
  CurlURL(const CurlURL&) = delete;
  CurlURL& operator=(const CurlURL&) = delete;

  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
    std::string s(out);
    curl_free(out);
    return s;
  }
};

struct Target {
  std::string scheme, host;  // host without brackets
  uint16_t port = 0;
};

Result<Target> ParseTarget(const std::string& url) {
  CurlURL u;
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return Fail(Error::New("invalid URL"));
  Target t;
  t.scheme = Lower(u.Get(CURLUPART_SCHEME));
  if (t.scheme != "http" && t.scheme != "https") {
    return Fail(Error::New("unsupported protocol scheme " + Quote(t.scheme)));
  }
  t.host = u.Get(CURLUPART_HOST);
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return Fail(Error::New("no host in URL"));
  t.port = static_cast<uint16_t>(std::atoi(u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str()));
  return t;
}

// The Location of a redirect resolved against the URL that answered it.
Result<std::string> ResolveReference(const std::string& base, const std::string& location) {
  CurlURL u;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.h, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return Fail(Error::New("failed to parse Location header " + Quote(RedactURL(location))));
  }
  curl_url_set(u.h, CURLUPART_FRAGMENT, nullptr, 0);
  return u.Get(CURLUPART_URL);
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Credentials stay with the host they were meant for (or its subdomains).
bool SameOrSubdomain(const std::string& from, const std::string& to) {
  std::string f = Lower(from), t = Lower(to);
  return t == f || (t.size() > f.size() && t.ends_with("." + f));
}

// State of one hop, shared with libcurl's callbacks.
struct Hop {
  const Request* req = nullptr;
  const ClientOptions* opts = nullptr;
  CURL* easy = nullptr;
  bool streaming = false;
  Response resp;
  bool body_started = false;
  bool redirect = false;  // a redirect answer: its body is dropped
  size_t body_bytes = 0;
  bool too_large = false;
  Error callback_error;
  Error refusal;  // first attempt the guard refused
};

// A status line starts a new header block (after 1xx answers too).
size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* hop = static_cast<Hop*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    hop->resp.headers = Headers();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    hop->resp.headers.Add(std::string(TrimSpace(line.substr(0, colon))),
                          std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

Error StartBody(Hop* hop) {
  hop->body_started = true;
  long status = 0;
  curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
  hop->resp.status = static_cast<int>(status);
  hop->redirect = IsRedirectStatus(hop->resp.status) && hop->resp.headers.Has("Location");
  if (hop->streaming && !hop->redirect && hop->req->on_head) return hop->req->on_head(hop->resp);
  return {};
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* hop = static_cast<Hop*>(p);
  size_t len = size * n;
  if (!hop->body_started) {
    if (Error e = StartBody(hop)) {
      hop->callback_error = e;
      return 0;
    }
  }
  if (hop->redirect) return len;
  hop->body_bytes += len;
  if (hop->opts->max_body_bytes > 0 && hop->body_bytes > hop->opts->max_body_bytes) {
    hop->too_large = true;
    return 0;
  }
  if (hop->streaming) {
    if (hop->req->on_chunk) {
      if (Error e = hop->req->on_chunk(std::string_view(data, len))) {
        hop->callback_error = e;
        return 0;
      }
    }
  } else {
    hop->resp.body.append(data, len);
  }
  return len;
}

curl_socket_t OnOpenSocket(void* p, curlsocktype /*purpose*/, curl_sockaddr* addr) {
  auto* hop = static_cast<Hop*>(p);
  if (hop->opts->control) {
    std::string label = netguard::SockaddrString(&addr->addr);
    if (Error e = hop->opts->control(addr->family == AF_INET6 ? "tcp6" : "tcp4", label)) {
      if (!hop->refusal) hop->refusal = e;
      Debugf("http: refused connection to %s", label.c_str());
      return CURL_SOCKET_BAD;
    }
  }
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& s) { list.reset(curl_slist_append(list.release(), s.c_str())); }

// Lets a context's cancel callback wake the transfer loop; the callback may
// outlive the loop, so the multi handle is cleared under the lock first.
struct Wakeup {
  std::mutex mu;  // guards multi
  CURLM* multi = nullptr;
};

bool IsTLSCode(CURLcode c) {
  switch (c) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// Why a finished transfer failed, as a typed error.
Error TransferError(const Hop& hop, CURLcode code, const char* errbuf, const std::string& prefix,
                    const Target& target) {
  long os_errno = 0;
  curl_easy_getinfo(hop.easy, CURLINFO_OS_ERRNO, &os_errno);
  int sys = static_cast<int>(os_errno);
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  TransportError te{TransportErrorKind::kOther, sys, 0, static_cast<int>(code)};
  std::string addr = netguard::JoinHostPort(target.host, target.port);

  if (hop.too_large) {
    te.kind = TransportErrorKind::kBodyTooLarge;
    bool encoded = !hop.resp.headers.Get("Content-Encoding").empty();
    return TransportFail(prefix,
                         "response body larger than " + std::to_string(hop.opts->max_body_bytes) + " bytes" +
                             (encoded ? " once decompressed" : ""),
                         te, ErrBodyTooLarge);
  }
  if (hop.refusal && (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST)) {
    te.kind = TransportErrorKind::kPrivateAddress;
    return TransportFail(prefix, hop.refusal.Message(), te, hop.refusal);
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      te.kind = TransportErrorKind::kTimeout;
      return TransportFail(prefix, "dial tcp " + addr + ": i/o timeout", te, kErrDeadlineExceeded);
    case CURLE_COULDNT_RESOLVE_HOST:
      te.kind = TransportErrorKind::kDNS;
      te.gai_code = EAI_NONAME;
      return TransportFail(prefix, "lookup " + target.host + ": no such host", te);
    case CURLE_COULDNT_CONNECT: {
      te.kind = sys == ECONNREFUSED ? TransportErrorKind::kConnectionRefused : TransportErrorKind::kConnect;
      if (sys == 0) return TransportFail(prefix, "dial tcp " + addr + ": " + detail, te);
      return TransportFail(prefix, "dial tcp " + addr + ": connect: " + Lower(std::strerror(sys)), te,
                           Error::WithPayload(Lower(std::strerror(sys)), netguard::SystemError{sys}));
    }
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (sys == ECONNRESET || sys == EPIPE) {
        te.kind = TransportErrorKind::kConnectionReset;
        return TransportFail(prefix, "read tcp " + addr + ": " + Lower(std::strerror(sys)), te,
                             Error::WithPayload(Lower(std::strerror(sys)), netguard::SystemError{sys}));
      }
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2_STREAM:
      te.kind = TransportErrorKind::kConnectionReset;
      return TransportFail(prefix, "connection closed early: " + detail, te);
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      break;
    default:
      if (IsTLSCode(code)) {
        te.kind = TransportErrorKind::kTLS;
        return TransportFail(prefix, "tls: " + detail, te);
      }
  }
  return TransportFail(prefix, detail, te);
}

Error ContextFail(const Context& caller, const Context& rctx, const std::string& prefix) {
  Error cause = rctx.Err();
  TransportError te{Is(cause, kErrDeadlineExceeded) ? TransportErrorKind::kTimeout : TransportErrorKind::kCanceled};
  // Our own limit passed while the caller's context is still live.
  if (!caller.Done() && Is(cause, kErrDeadlineExceeded)) {
    return TransportFail(prefix, "context deadline exceeded (Client.Timeout exceeded)", te, cause);
  }
  return TransportFail(prefix, cause.Message(), te, cause);
}

// Runs one hop: no redirect following here.
Result<Response> RunHop(const Context& caller, const Context& rctx, const ClientOptions& opts, const Request& req) {
  const std::string prefix = ErrPrefix(req.method, req.url);
  auto target = ParseTarget(req.url);
  if (!target) return Fail(TransportFail(prefix, target.error().Message(), {TransportErrorKind::kOther}));

  // Resolve here: the lookup can be cancelled and keeps the resolver's code.
  Slist resolve;
  if (netguard::ParseIP(target->host).empty()) {
    auto addrs = netguard::Resolve(rctx, target->host, target->port);
    if (!addrs) {
      if (rctx.Done()) return Fail(ContextFail(caller, rctx, prefix));
      const auto* re = FindPayload<netguard::ResolveError>(addrs.error());
      TransportError te{TransportErrorKind::kDNS, 0, re ? re->code : 0};
      return Fail(TransportFail(prefix, "dial tcp: " + addrs.error().Message(), te, addrs.error()));
    }
    std::string entry = target->host + ":" + std::to_string(target->port) + ":";
    for (size_t i = 0; i < addrs->size(); ++i) {
      std::string a = netguard::SockaddrString((*addrs)[i].sa());
      a = a.substr(0, a.rfind(':'));  // keep the brackets of IPv6
      entry += (i ? "," : "") + a;
    }
    Append(resolve, entry);
  }

  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return Fail(TransportFail(prefix, "cannot create transfer", {TransportErrorKind::kOther}));
  CURL* e = easy.get();
  Hop hop;
  hop.req = &req;
  hop.opts = &opts;
  hop.easy = e;
  hop.streaming = static_cast<bool>(req.on_chunk);
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(opts.connect_timeout).count()));
  curl_easy_setopt(
      e, CURLOPT_EXPECT_100_TIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(opts.expect_continue_timeout).count()));
  if (opts.keep_alive > Duration::zero()) {
    long secs = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(opts.keep_alive).count());
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (!opts.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file.c_str());
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &hop);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);

  std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || !req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  Slist headers;
  for (const auto& [name, value] : req.headers.fields()) {
    // "Name;" is how libcurl sends a header with an empty value.
    Append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would otherwise label every body as a form.
  if (!req.body.empty() && !req.headers.Has("Content-Type")) Append(headers, "Content-Type:");
  if (!req.headers.Has("User-Agent") && !opts.user_agent.empty()) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi) return Fail(TransportFail(prefix, "cannot create transfer", {TransportErrorKind::kOther}));
  curl_multi_add_handle(multi.get(), e);
  auto wake = std::make_shared<Wakeup>();
  wake->multi = multi.get();
  CancelRegistration reg = rctx.OnCancel([wake] {
    std::lock_guard lk(wake->mu);
    if (wake->multi) curl_multi_wakeup(wake->multi);
  });

  Debugf("http: %s %s", method.c_str(), RedactURL(req.url).c_str());
  CURLcode result = CURLE_OK;
  bool finished = false;
  CURLMcode mc = CURLM_OK;
  while (!rctx.Done()) {
    int running = 0;
    mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) break;
  }
  {
    std::lock_guard lk(wake->mu);
    wake->multi = nullptr;
  }
  reg.Stop();
  curl_multi_remove_handle(multi.get(), e);

  if (hop.callback_error) return Fail(hop.callback_error);
  if (!finished) {
    if (rctx.Done()) return Fail(ContextFail(caller, rctx, prefix));
    return Fail(TransportFail(prefix, curl_multi_strerror(mc), {TransportErrorKind::kOther}));
  }
  if (result != CURLE_OK) return Fail(TransferError(hop, result, errbuf, prefix, *target));

  if (!hop.body_started) {
    if (Error err = StartBody(&hop)) return Fail(err);
  }
  // The body was decoded for the caller; the encoding's framing no longer
  // describes it.
  if (!hop.resp.headers.Get("Content-Encoding").empty()) {
    hop.resp.headers.Del("Content-Encoding");
    hop.resp.headers.Del("Content-Length");
  }
  hop.resp.url = req.url;
  return std::move(hop.resp);
}

}  // namespace

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, name)) return true;
  }
  return false;
}

const TransportError* FindTransportError(const Error& err) { return FindPayload<TransportError>(err); }

Result<Response> Client::Get(const Context& ctx, std::string url) const {
  Request req;
  req.url = std::move(url);
  return Do(ctx, std::move(req));
}

Result<Response> Client::Do(const Context& ctx, Request req) const {
  Context rctx = ctx;
  CancelFunc cancel_client = [] {}, cancel_request = [] {};
  if (options_.timeout > Duration::zero()) std::tie(rctx, cancel_client) = WithTimeout(rctx, options_.timeout);
  if (req.timeout > Duration::zero()) std::tie(rctx, cancel_request) = WithTimeout(rctx, req.timeout);
  struct CancelOnExit {
    CancelFunc& a;
    CancelFunc& b;
    ~CancelOnExit() {
      b();
      a();
    }
  } cancel_on_exit{cancel_client, cancel_request};

  std::vector<std::string> via;
  for (;;) {
    if (rctx.Done()) return Fail(ContextFail(ctx, rctx, ErrPrefix(req.method, req.url)));
    auto resp = RunHop(ctx, rctx, options_, req);
    if (!resp) return resp;
    if (!IsRedirectStatus(resp->status) || !resp->headers.Has("Location")) return resp;

    const std::string prefix = ErrPrefix(req.method, req.url);
    auto next_url = ResolveReference(req.url, resp->headers.Get("Location"));
    if (!next_url) return Fail(TransportFail(prefix, next_url.error().Message(), {TransportErrorKind::kRedirect}));
    via.push_back(req.url);

    Request next = req;
    next.url = *next_url;
    if (resp->status == 301 || resp->status == 302 || resp->status == 303) {
      if (next.method != "GET" && next.method != "HEAD") {
        next.method = "GET";
        next.body.clear();
        next.headers.Del("Content-Type");
        next.headers.Del("Content-Length");
      }
    }
    auto from = ParseTarget(req.url);
    auto to = ParseTarget(next.url);
    if (!from || !to || !SameOrSubdomain(from->host, to->host)) {
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.headers.Del(h);
    }

    if (options_.redirect_policy) {
      if (Error e = options_.redirect_policy(next, via)) {
        if (Is(e, ErrUseLastResponse)) return resp;
        return Fail(TransportFail(ErrPrefix(next.method, next.url), e.Message(), {TransportErrorKind::kRedirect}, e));
      }
    } else if (static_cast<int>(via.size()) >= options_.max_redirects) {
      return Fail(TransportFail(ErrPrefix(next.method, next.url),
                                "stopped after " + std::to_string(options_.max_redirects) + " redirects",
                                {TransportErrorKind::kRedirect}));
    }
    req = std::move(next);
  }
}

netguard::ConnectionHook PublicAddressesOnly() { return netguard::DefaultDialer().control; }

ClientOptions Transport() {
  ClientOptions o;
  netguard::Dialer d = netguard::DefaultDialer();
  o.connect_timeout = d.timeout;
  o.keep_alive = d.keep_alive;
  o.control = d.control;
  return o;
}

Client HTTPClient(Duration timeout) {
  ClientOptions o = Transport();
  o.timeout = timeout;
  return Client(std::move(o));
}

}  // namespace kestiva::net
