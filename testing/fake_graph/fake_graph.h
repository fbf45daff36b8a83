// A loopback Microsoft Graph mail server for tests, speaking Graph's
// documented v1.0 wire format for one signed-in user ("/me") on one of our
// own HTTP servers on 127.0.0.1.
//
// What it serves so far: GET /me; mail folders (well-known names such as
// "inbox" wherever an id is accepted, top-level listing and childFolders
// with $top paging through absolute @odata.nextLink URLs, GET by id with
// $select, POST create with ErrorFolderExists on a duplicate name, PATCH
// rename); and JSON batching (POST /$batch of up to 20 sub-requests, each
// run as if sent alone, answered in shuffled order). Error answers use
// Graph's error document {"error": {"code", "message"}}.
//
// Tests script faults: the next answers to a method and path prefix
// (status, headers, body, or a dropped connection), per-sub-request
// answers inside $batch (a 429 with Retry-After, a 503) and sub-requests
// left out of the batch answer. A meter records how many requests were in
// flight at once, counting each batch sub-request as one, since the
// service counts them against the mailbox's concurrency.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace kestiva::net {
class HttpServer;
}

namespace kestiva::testing {

class FakeGraphServer {
 public:
  // A scripted answer. drop: close the connection without answering.
  struct Scripted {
    int status = 500;
    std::map<std::string, std::string> headers;
    std::string body;  // empty: a Graph error document for the status
    bool drop = false;
  };
  struct Recorded {
    std::string method;
    std::string target;         // path and query as sent, under the root
    std::string authorization;  // the Authorization header, "" when none
    std::vector<std::string> prefer;
    std::string body;
  };

  static Result<std::unique_ptr<FakeGraphServer>> Start();
  ~FakeGraphServer();

  // "http://127.0.0.1:port/v1.0": the service root.
  std::string BaseURL() const;
  std::string Origin() const;

  // The bearer token accepted; other requests get 401
  // InvalidAuthenticationToken. Default "graph-token".
  void SetAccessToken(std::string token);

  // ---- Folders. Every mailbox starts with the six listed well-known
  // folders (Inbox, Sent Items, Deleted Items, Junk Email, Drafts, Archive)
  // and the three hidden ones (Outbox, Conversation History, Sync Issues).
  // Returns the new folder's id; parent "" is the root, or a well-known name.
  std::string AddFolder(const std::string& parent, const std::string& display_name, int64_t total = 0);
  // The id of a well-known folder ("inbox", "archive", ...).
  std::string WellKnownID(const std::string& name) const;
  // Removes a folder and its subtree (a well-known one then answers 404).
  void RemoveFolder(const std::string& id_or_name);
  std::string DisplayName(const std::string& id) const;
  std::string ParentOf(const std::string& id) const;
  // Ids of the folders whose display name matches, in creation order.
  std::vector<std::string> FindFolders(const std::string& display_name) const;
  // Largest page of a folder listing, whatever $top asks (default 100).
  void SetPageSize(int n);

  // ---- Faults.
  // Answers the next request whose method matches (or "" for any) and
  // whose target under the root starts with path_prefix with `s` instead
  // of serving it. Queued in order.
  void FailNext(const std::string& method, const std::string& path_prefix, Scripted s);
  // Inside the next $batch that carries sub-request `id`, answers it with `s`.
  void FailNextSub(const std::string& id, Scripted s);
  // Leaves sub-request `id` out of the next batch answer that carries it.
  void OmitNextSub(const std::string& id);
  // Every request waits this long (real time) before it is answered, so
  // that concurrent callers overlap on the meter.
  void SetDelay(Duration d);

  // ---- What happened.
  std::vector<Recorded> Requests() const;
  // Requests whose method matches ("" any) and target starts with the prefix.
  size_t Count(const std::string& method, const std::string& path_prefix) const;
  // The ids of each $batch call's sub-requests, in the order sent.
  std::vector<std::vector<std::string>> Batches() const;
  // Most requests in flight at once since start (batch sub-requests count one each).
  int MaxInFlight() const;
  void ResetRecords();

  struct State;

 private:
  FakeGraphServer() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace kestiva::testing
