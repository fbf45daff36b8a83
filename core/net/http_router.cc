// Pattern router: parses patterns once at registration and matches decoded
// path segments against them per request.
#include "core/net/http_router.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/base/log.h"

namespace kestiva::net {

namespace {

// The numbers are a ranking: MoreSpecific compares kinds with <, so a lower value wins, and
// reordering these changes which route serves a request.
enum class SegKind { kLiteral = 0, kParam = 1, kRest = 2 };

struct Segment {
  SegKind kind;
  std::string text;  // literal text or parameter name ("" for a subtree)
};

struct Route {
  std::string pattern;
  std::string method;  // "" for every method
  std::vector<Segment> segs;
  Handler handler;
  RouteOptions options;
  // Index in Table::routes, set by Handle; the last tie-break in MoreSpecific.
  size_t order = 0;
};

[[noreturn]] void BadPattern(std::string_view pattern, const char* why) {
  Logf("http: router: bad pattern \"%.*s\": %s", static_cast<int>(pattern.size()), pattern.data(), why);
  std::abort();
}

bool ValidName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    // isalnum is undefined for negative values, which a byte above 127 can be as a plain char,
    // hence the cast.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Aborts through BadPattern instead of returning an error. The result has at least one segment,
// since even "/" yields one unnamed kRest.
Route ParsePattern(std::string_view pattern) {
  Route r;
  r.pattern = std::string(pattern);
  std::string_view p = pattern;
  if (size_t sp = p.find(' '); sp != std::string_view::npos) {
    r.method = std::string(p.substr(0, sp));
    p = p.substr(sp + 1);
    while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
    if (r.method.empty()) BadPattern(pattern, "empty method");
  }
  if (p.empty() || p.front() != '/') BadPattern(pattern, "path must begin with /");
  p.remove_prefix(1);
  // Split on "/"; the last segment is "" when the path ends in "/".
  std::vector<std::string_view> raw_segs;
  while (true) {
    size_t slash = p.find('/');
    // With no slash left, substr(0, npos) takes the remainder, so the last piece is stored before
    // the loop ends: "/a/" gives "a" and "".
    raw_segs.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p = p.substr(slash + 1);
  }
  for (size_t i = 0; i < raw_segs.size(); ++i) {
    std::string_view s = raw_segs[i];
    bool last = i + 1 == raw_segs.size();
    if (s.empty()) {
      if (!last) BadPattern(pattern, "empty segment");
      r.segs.push_back({SegKind::kRest, ""});  // trailing slash: the subtree
    } else if (s == "{$}") {
      if (!last) BadPattern(pattern, "{$} must come last");
      // An empty literal equals the empty last segment SplitPath makes of a trailing slash:
      // "/updates/{channel}/{$}" takes "/updates/beta/" (three segments) but not "/updates/beta"
      // (two).
      r.segs.push_back({SegKind::kLiteral, ""});
    } else if (s.front() == '{') {
      // A lone "{" fails here too, so the substr below has two characters to strip.
      if (s.back() != '}') BadPattern(pattern, "unclosed {");
      std::string_view name = s.substr(1, s.size() - 2);
      if (name.ends_with("...")) {
        if (!last) BadPattern(pattern, "{name...} must come last");
        name.remove_suffix(3);
        // ValidName refuses "", so an unnamed kRest can only come from a trailing slash; Serve
        // relies on that to recognise subtrees.
        if (!ValidName(name)) BadPattern(pattern, "bad parameter name");
        r.segs.push_back({SegKind::kRest, std::string(name)});
      } else {
        if (!ValidName(name)) BadPattern(pattern, "bad parameter name");
        r.segs.push_back({SegKind::kParam, std::string(name)});
      }
    } else {
      if (s.find_first_of("{}") != std::string_view::npos) BadPattern(pattern, "braces inside a segment");
      r.segs.push_back({SegKind::kLiteral, std::string(s)});
    }
  }
  std::set<std::string> names;
  for (const auto& s : r.segs) {
    // Literals may repeat, as in "/a/a", but two captures of one name would overwrite each other
    // in path_params.
    if (s.kind != SegKind::kLiteral && !s.text.empty() && !names.insert(s.text).second)
      BadPattern(pattern, "parameter named twice");
  }
  return r;
}

// Splits the escaped path into decoded segments. Empty optional when an
// escape is broken or a segment is "." or "..".
std::optional<std::vector<std::string>> SplitPath(std::string_view raw_path) {
  if (raw_path.empty() || raw_path.front() != '/') return std::nullopt;
  raw_path.remove_prefix(1);
  std::vector<std::string> out;
  while (true) {
    size_t slash = raw_path.find('/');
    // Cutting at raw slashes before decoding keeps an escaped slash inside its segment:
    // "/files/a%2Fb" gives "files" and "a/b".
    auto seg = PercentDecode(raw_path.substr(0, slash), false);
    if (!seg || *seg == "." || *seg == "..") return std::nullopt;
    out.push_back(std::move(*seg));
    if (slash == std::string_view::npos) break;
    raw_path = raw_path.substr(slash + 1);
  }
  return out;
}

// With null params this only tests. With a map it stores captures as it goes and may leave some
// behind when it returns false, so Serve passes one only for a route that already matched.
bool MatchPath(const Route& r, const std::vector<std::string>& segs, std::map<std::string, std::string, std::less<>>* params) {
  for (size_t i = 0; i < r.segs.size(); ++i) {
    const Segment& p = r.segs[i];
    // Even a rest segment needs a path segment in its place, though that may be empty:
    // "/files/{path...}" takes "/files/" but not "/files".
    if (i >= segs.size()) return false;
    switch (p.kind) {
      case SegKind::kLiteral:
        if (segs[i] != p.text) return false;
        break;
      case SegKind::kParam:
        if (segs[i].empty()) return false;
        if (params) (*params)[p.text] = segs[i];
        break;
      case SegKind::kRest:
        if (params && !p.text.empty()) {
          std::string rest;
          for (size_t j = i; j < segs.size(); ++j) {
            if (j > i) rest.push_back('/');
            rest += segs[j];
          }
          (*params)[p.text] = std::move(rest);
        }
        // A rest segment is the last of its pattern and takes whatever remains, so the length
        // check below must not apply to it.
        return true;
    }
  }
  // The path may still be longer than the pattern: "/updates/beta/x" has three segments against
  // two in "/updates/{channel}".
  return segs.size() == r.segs.size();
}

bool MethodMatches(const Route& r, std::string_view method) {
  return r.method.empty() || r.method == method || (r.method == "GET" && method == "HEAD");
}

// True when a is more specific than b.
bool MoreSpecific(const Route& a, const Route& b) {
  size_t n = std::min(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i) {
    // The first differing kind decides: "/accounts/me" and "/accounts/{id}" agree on the first
    // segment, then kLiteral (0) beats kParam (1). Literal texts need no comparing, as both routes
    // already match the same path.
    if (a.segs[i].kind != b.segs[i].kind) return a.segs[i].kind < b.segs[i].kind;
    if (a.segs[i].kind == SegKind::kRest) break;
  }
  if (a.method.empty() != b.method.empty()) return !a.method.empty();
  // Two routes matching one request reach this only as a GET and a HEAD pattern of the same shape,
  // because Handle refuses equal shapes under one method. The one registered first then wins.
  return a.order < b.order;
}

}  // namespace

struct Router::Table {
  std::vector<Route> routes;
  Handler fallback;

  enum class Outcome { kMatched, kBadPath, kNoPath, kWrongMethod };
  struct Lookup {
    Outcome outcome = Outcome::kNoPath;
    // Points into Table::routes, so a Lookup must not outlive a change to that vector.
    const Route* route = nullptr;
    std::vector<std::string> segs;
    std::set<std::string> allowed;
  };

  // Scans every route without stopping at a match, since a later one may be more specific. Reads
  // only the method and raw_path of the request.
  Lookup Find(const ServerRequest& r) const {
    Lookup l;
    auto segs = SplitPath(r.raw_path.empty() ? std::string_view("/") : std::string_view(r.raw_path));
    if (!segs) {
      l.outcome = Outcome::kBadPath;
      return l;
    }
    l.segs = std::move(*segs);
    bool path_matched = false;
    for (const Route& route : routes) {
      if (!MatchPath(route, l.segs, nullptr)) continue;
      path_matched = true;
      if (!MethodMatches(route, r.method)) {
        // Never "" here, because a route without a method matches every method. The set sorts the
        // names and drops duplicates for the Allow header.
        l.allowed.insert(route.method);
        if (route.method == "GET") l.allowed.insert("HEAD");
        continue;
      }
      if (!l.route || MoreSpecific(route, *l.route)) l.route = &route;
    }
    l.outcome = l.route ? Outcome::kMatched : path_matched ? Outcome::kWrongMethod : Outcome::kNoPath;
    return l;
  }

  void Serve(ServerRequest& r, ResponseWriter& w) const {
    Lookup l = Find(r);
    switch (l.outcome) {
      case Outcome::kMatched:
        r.pattern = l.route->pattern;
        r.path_params.clear();
        // Second pass over the winner alone, now storing captures; Find passed null so that losing
        // routes leave nothing in path_params.
        MatchPath(*l.route, l.segs, &r.path_params);
        l.route->handler(r, w);
        return;
      case Outcome::kBadPath:
        WritePlainError(w, 400, "400 Bad Request");
        return;
      case Outcome::kWrongMethod: {
        std::string allow;
        for (const auto& m : l.allowed) {
          if (!allow.empty()) allow += ", ";
          allow += m;
        }
        w.SetHeader("Allow", allow);
        WritePlainError(w, 405, "Method Not Allowed");
        return;
      }
      case Outcome::kNoPath:
        break;
    }
    if (!r.raw_path.ends_with("/")) {
      ServerRequest probe;
      probe.method = r.method;
      probe.raw_path = r.raw_path + "/";
      Lookup slash = Find(probe);
      // Redirects only to a subtree's own root: "/lumbet" plus "/" splits into "lumbet" and "", as
      // many segments as "/lumbet/" has. A named rest or "{$}" does not qualify, so "/files" is
      // not redirected to "/files/{path...}".
      if (slash.outcome == Outcome::kMatched && !slash.route->segs.empty() &&
          slash.route->segs.back().kind == SegKind::kRest && slash.route->segs.back().text.empty() &&
          slash.route->segs.size() == slash.segs.size()) {
        std::string location = probe.raw_path;
        if (!r.raw_query.empty()) location += "?" + r.raw_query;
        w.SetHeader("Location", location);
        WritePlainError(w, 301, "Moved Permanently");
        return;
      }
    }
    if (fallback) {
      fallback(r, w);
    } else {
      NotFound(r, w);
    }
  }
};

Router::Router() : table_(std::make_shared<Table>()) {}

void Router::Handle(std::string_view pattern, Handler handler, RouteOptions options) {
  Route r = ParsePattern(pattern);
  for (const Route& other : table_->routes) {
    // Methods are compared as written, so "/graph/notify" and "POST /graph/notify" can coexist.
    bool same = other.method == r.method && other.segs.size() == r.segs.size();
    for (size_t i = 0; same && i < r.segs.size(); ++i) {
      // Parameter names are ignored: "/a/{x}" and "/a/{y}" match the same paths and therefore
      // conflict.
      same = other.segs[i].kind == r.segs[i].kind &&
             (r.segs[i].kind != SegKind::kLiteral || other.segs[i].text == r.segs[i].text);
    }
    if (same) BadPattern(pattern, "conflicts with an earlier pattern");
  }
  r.handler = std::move(handler);
  r.options = options;
  r.order = table_->routes.size();
  table_->routes.push_back(std::move(r));
}

void Router::SetFallback(Handler handler) { table_->fallback = std::move(handler); }

void Router::Serve(ServerRequest& request, ResponseWriter& w) const { table_->Serve(request, w); }

Handler Router::AsHandler() const {
  return [table = table_](ServerRequest& r, ResponseWriter& w) { table->Serve(r, w); };
}

std::string Router::Match(const ServerRequest& head) const {
  Table::Lookup l = table_->Find(head);
  return l.outcome == Table::Outcome::kMatched ? l.route->pattern : std::string();
}

size_t Router::BodyLimit(const ServerRequest& head, size_t fallback) const {
  Table::Lookup l = table_->Find(head);
  // Tests whether the optional is set, not its number, so a route limit of 0 counts as a limit.
  if (l.outcome == Table::Outcome::kMatched && l.route->options.max_body_bytes) return *l.route->options.max_body_bytes;
  return fallback;
}

}  // namespace kestiva::net
