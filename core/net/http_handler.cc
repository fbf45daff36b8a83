// Request and answer values shared by the socket server and by callers that
// run handlers without a socket (relay tunnel, sealed envelopes).
#include "core/net/http_handler.h"

#include <arpa/inet.h>

#include <cctype>
#include <chrono>
#include <exception>

#include "core/base/log.h"
#include "core/base/text.h"

namespace kestiva::net {

std::string HeaderFields::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return "";
}

std::vector<std::string> HeaderFields::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

bool HeaderFields::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, name)) return true;
  }
  return false;
}

void HeaderFields::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void HeaderFields::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HeaderFields::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c == ' ' || static_cast<unsigned char>(c) >= 0x80) return std::string(name);
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string PeerHost(std::string_view a) {
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close != std::string_view::npos) return std::string(a.substr(1, close - 1));
  }
  size_t colon = a.rfind(':');
  if (colon != std::string_view::npos && a.find(':') == colon) return std::string(a.substr(0, colon));
  return std::string(a);
}

std::string ClientAddress(const ServerRequest& r, std::string_view front) {
  std::string peer = PeerHost(r.remote_addr);
  if (front.empty() || peer != front) return peer;
  const std::vector<std::string> values = r.headers.Values("X-Forwarded-For");
  if (values.empty()) return peer;
  std::string_view last = values.back();
  if (size_t comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
  std::string seen(TrimSpace(last));
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, seen.c_str(), &v4) == 1 || inet_pton(AF_INET6, seen.c_str(), &v6) == 1) return seen;
  return peer;
}

Result<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return Fail(Errorf("invalid URL escape %s", Quote(s.substr(i)).c_str()));
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail(Errorf("invalid URL escape %s", Quote(s.substr(i, 3)).c_str()));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PercentEncode(std::string_view s, bool plus_is_space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_is_space) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

QueryValues QueryValues::Parse(std::string_view raw) {
  QueryValues q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto n = PercentDecode(name, true);
    auto v = PercentDecode(value, true);
    if (!n || !v) continue;
    q.pairs_.emplace_back(std::move(*n), std::move(*v));
  }
  return q;
}

std::string QueryValues::Get(std::string_view name) const {
  for (const auto& [n, v] : pairs_) {
    if (n == name) return v;
  }
  return "";
}

std::vector<std::string> QueryValues::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : pairs_) {
    if (n == name) out.push_back(v);
  }
  return out;
}

bool QueryValues::Has(std::string_view name) const {
  for (const auto& p : pairs_) {
    if (p.first == name) return true;
  }
  return false;
}

std::string ServerRequest::PathValue(std::string_view name) const {
  auto it = path_params.find(name);
  return it == path_params.end() ? std::string() : it->second;
}

Error ServerRequest::SetTarget(std::string_view t) {
  std::string_view rest = t;
  // Absolute form ("http://host/path"), which proxies send: keep the path.
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos && rest.substr(0, 1) != "/") {
    size_t slash = rest.find_first_of("/?", scheme + 3);
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  size_t q = rest.find('?');
  std::string_view p = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  if (size_t frag = query.find('#'); frag != std::string_view::npos) query = query.substr(0, frag);
  if (p.empty()) p = "/";
  auto decoded = PercentDecode(p, false);
  if (!decoded) return Wrap("request target", decoded.error());
  target = std::string(t);
  raw_path = std::string(p);
  path = std::move(*decoded);
  raw_query = std::string(query);
  this->query = QueryValues::Parse(query);
  return {};
}

void ResponseWriter::SetStatus(int code) {
  if (committed_ || status_ != 0) return;
  status_ = code;
}

Handler Chain(Handler inner, std::initializer_list<Middleware> outer_first) {
  Handler h = std::move(inner);
  for (auto it = std::rbegin(outer_first); it != std::rend(outer_first); ++it) h = (*it)(std::move(h));
  return h;
}

Error CapturingResponseWriter::Write(std::string_view data) {
  body_.append(data);
  bytes_written_ += data.size();
  return {};
}

bool CapturingResponseWriter::Reset() {
  status_ = 0;
  headers_.Clear();
  body_.clear();
  bytes_written_ = 0;
  return true;
}

CapturedResponse CapturingResponseWriter::Take() {
  CapturedResponse r;
  r.status = status();
  if (!body_.empty() && !headers_.Has("Content-Type")) headers_.Set("Content-Type", DetectContentType(body_));
  r.headers = std::move(headers_);
  r.body = std::move(body_);
  Reset();
  return r;
}

CapturedResponse ServeOne(const Handler& handler, ServerRequest request) {
  CapturingResponseWriter w;
  Recover()(handler)(request, w);
  return w.Take();
}

void WritePlainError(ResponseWriter& w, int status, std::string_view message) {
  w.headers().Del("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetStatus(status);
  std::string text(message);
  text.push_back('\n');
  (void)w.Write(text);
}

void NotFound(ServerRequest&, ResponseWriter& w) { WritePlainError(w, 404, "404 page not found"); }

std::string DetectContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r' || head[i] == '\f'))
    ++i;
  std::string_view trimmed = head.substr(i);
  static const char* kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                                "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (const char* sig : kHtml) {
    std::string_view s(sig);
    if (trimmed.size() <= s.size()) continue;
    if (!EqualFoldASCII(trimmed.substr(0, s.size()), s)) continue;
    char next = trimmed[s.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

Middleware Recover(std::string log_prefix) {
  return [log_prefix](Handler next) -> Handler {
    return [log_prefix, next = std::move(next)](ServerRequest& r, ResponseWriter& w) {
      std::string what;
      try {
        next(r, w);
        return;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      Logf("%shandler failed serving %s %s for %s: %s", log_prefix.c_str(), r.method.c_str(),
           RedactURL(r.target).c_str(), r.remote_addr.empty() ? "-" : r.remote_addr.c_str(), what.c_str());
      if (w.Reset()) {
        WritePlainError(w, 500, "Internal Server Error");
      } else {
        w.Abort();
      }
    };
  };
}

Middleware LogRequests(std::string log_prefix) {
  return [log_prefix](Handler next) -> Handler {
    return [log_prefix, next = std::move(next)](ServerRequest& r, ResponseWriter& w) {
      auto start = std::chrono::steady_clock::now();
      // Captured before the handler runs: handlers may rewrite the request.
      std::string method = r.method, target = RedactURL(r.target);
      next(r, w);
      Duration took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
      Logf("%s%s %s %d %lluB %s %s", log_prefix.c_str(), method.c_str(), target.c_str(), w.status(),
           static_cast<unsigned long long>(w.bytes_written()), FormatDuration(took).c_str(),
           r.remote_addr.empty() ? "-" : r.remote_addr.c_str());
    };
  };
}

}  // namespace kestiva::net
