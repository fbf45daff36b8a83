// Routes requests by method and path pattern.
//
// A pattern is "[METHOD ]PATH". Without a method it serves every method; a
// GET pattern also serves HEAD. PATH segments are literals, "{name}" (one
// non-empty segment), "{name...}" (the rest of the path, last only) or "{$}"
// (last only: the path ends right after the preceding slash). A PATH ending
// in "/" serves its whole subtree, so "/" alone is a catch-all.
//
// When several patterns match, the most specific wins: compared segment by
// segment, a literal beats "{name}", which beats a rest wildcard or subtree;
// then a pattern with a method beats one without. A path that matches only
// for other methods gets 405 with "Allow"; a path that matches nothing gets
// the fallback (404 "404 page not found" unless set), except that a path
// whose subtree pattern exists with a trailing slash is redirected there.
// Paths with "." or ".." segments (escaped or not) are refused with 400
// before matching, so no parameter can carry one into a file lookup.
//
// Register every route before serving starts; matching is then read-only
// and safe from many threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/http_handler.h"

namespace kestiva::net {

struct RouteOptions {
  // Request body limit of this route; unset means the server's default.
  std::optional<size_t> max_body_bytes;
};

class Router {
 public:
  Router();

  // Aborts the process on a malformed pattern or one registered twice: both
  // are programming errors found at the first start.
  void Handle(std::string_view pattern, Handler handler, RouteOptions options = {});
  // Runs for paths no pattern matches, instead of the 404 answer.
  void SetFallback(Handler handler);

  // Routes one request: sets `pattern` and `path_params` on it and calls the
  // route's handler, or answers 400, 301, 404 or 405.
  void Serve(ServerRequest& request, ResponseWriter& w) const;
  // This router as a handler; it shares the route table, so it stays valid
  // after the Router object is gone.
  Handler AsHandler() const;

  // The pattern a request with this method and path would be served by, or
  // "" when none would (a 404, 405 or redirect). For stages in front of
  // the router that decide by route.
  std::string Match(const ServerRequest& head) const;

  // The body limit of the route that a request with this method and path
  // would reach, or `fallback` when that route sets none. Called by the
  // server before it reads a body.
  size_t BodyLimit(const ServerRequest& head, size_t fallback) const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

}  // namespace kestiva::net
