// A loopback Microsoft Graph mail server for tests, speaking Graph's
// documented v1.0 wire format for one signed-in user ("/me") on one of our
// own HTTP servers on 127.0.0.1.
//
// What it serves: GET /me (mail, proxyAddresses); mail folders (well-known names such as
// "inbox" wherever an id is accepted, top-level listing and childFolders
// with $top paging through absolute @odata.nextLink URLs, GET by id with
// $select, POST create with ErrorFolderExists on a duplicate name, PATCH
// rename); messages of a folder or of the whole mailbox with $select,
// $top/$skip paging, newest first, the $filter forms the provider sends
// (received-time bounds, read state, flag, internetMessageId equality
// joined by "or", and extended-property matches with $expand), and $search
// (which needs ConsistencyLevel: eventual); GET, PATCH, move,
// permanentDelete and DELETE of one message, its MIME source ($value) and
// attachments (listing, one by id, $value, POST, and upload sessions whose
// URLs name another origin and take chunked PUTs without a token); drafts
// created from base64 MIME, /send into Sent Items, JSON messages posted
// into Sent Items with extended properties; per-folder delta feeds with
// odata.maxpagesize pages, nextLink/deltaLink, @removed items and 410 for a
// token that was expired; change subscriptions; and JSON batching (POST /$batch of up to 20 sub-requests, each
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
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
    std::map<std::string, std::string> headers{};
    std::string body{};  // empty: a Graph error document for the status
    bool drop = false;
    // Do the work first, then answer with this script anyway: an answer
    // lost after the service acted.
    bool after_serving = false;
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
  // Accepts the bearer tokens `check` approves instead (tokens a fake
  // token endpoint issued).
  void AcceptTokensWhere(std::function<bool(const std::string&)> check);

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

  // ---- Messages.
  struct Attachment {
    std::string name;
    std::string content_type = "application/octet-stream";
    std::string data;
    bool is_inline = false;
    std::string content_id;
    // "#microsoft.graph.fileAttachment", ".itemAttachment" or
    // ".referenceAttachment".
    std::string odata_type = "#microsoft.graph.fileAttachment";
    std::string id;  // set by the fake
  };
  struct Message {
    std::string folder = "inbox";  // id or well-known name
    std::string subject;
    std::string from;  // address; name in from_name
    std::string from_name;
    std::string sender;
    std::vector<std::string> to, cc, bcc;
    TimePoint received{};
    std::string sent;  // RFC 3339; "" for none
    bool is_read = false;
    bool flagged = false;
    bool is_draft = false;
    std::string internet_message_id;  // with brackets, as Graph gives it
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string body_type = "text";  // or "html"
    std::string preview;
    std::string conversation_index;  // base64
    std::string raw;                 // the MIME source ($value)
    std::vector<Attachment> attachments;
    std::map<std::string, std::string> ext_props;
    std::string id;  // set by the fake
    std::string folder_id;
  };
  // Adds a message; the id may hold "/" and "+" as real ids do.
  std::string AddMessage(Message m);
  std::optional<Message> GetMessage(const std::string& id) const;
  // Ids in a folder (id or well-known name), newest first.
  std::vector<std::string> MessageIDs(const std::string& folder) const;
  // Changes made behind the client's back (they reach the delta feeds).
  void DeleteMessageNow(const std::string& id);
  void MoveMessageNow(const std::string& id, const std::string& folder);
  void SetReadNow(const std::string& id, bool read);
  // Every delta token handed out so far answers 410.
  void ExpireDeltaTokens();
  // Links in answers (next pages, delta links) name this origin instead of
  // the service's, e.g. "http://localhost:<port>".
  void SetLinkOrigin(std::string origin);
  // Largest page of a message listing, whatever $top asks (default 100).
  void SetMessagePageSize(int n);
  // The address and proxy addresses /me reports.
  void SetMe(std::string mail, std::vector<std::string> proxies);
  // Requests whose body (base64 MIME) is longer than this get 413 (default
  // 4,000,000, about Graph's request limit).
  void SetMaxMIMEBody(size_t n);

  // ---- Other areas of the service (the calendars of
  // fake_graph_calendar.h): a hook that answers the requests under /me it
  // knows (segments decoded, query as given) and leaves the others (none).
  struct HookReply {
    int status = 200;
    std::map<std::string, std::string> headers;
    std::string body;  // JSON text; "" for none
  };
  using Hook = std::function<std::optional<HookReply>(
      const std::string& method, const std::vector<std::string>& segments,
      const std::map<std::string, std::string>& query, const std::string& body, const std::string& link_root)>;
  void SetCalendarHook(Hook hook);

  struct SubscriptionRecord {
    std::string id, change_type, notification_url, lifecycle_url, resource, expiration, client_state, tls;
  };
  std::vector<SubscriptionRecord> Subscriptions() const;
  // From now on a new subscription is made only after its notification
  // and lifecycle addresses each answered the validation request (a POST
  // with "?validationToken=", echoed back as text/plain with 200 within
  // 10 s), as Graph does; otherwise 400 "InvalidRequest".
  void SetValidateSubscriptions(bool on);
  // The addresses that were sent a validation request, in order.
  std::vector<std::string> Validations() const;
  // Posts a change notice ("updated") of subscription `id` to its
  // notification address, or with `lifecycle_event` ("reauthorizationRequired",
  // "subscriptionRemoved", "missed") a lifecycle notice to its lifecycle
  // address. The status the receiver answered; 0 when none (or no such
  // subscription).
  int NotifySubscription(const std::string& id, const std::string& lifecycle_event = "");
  // Messages that went out through /send, in order.
  std::vector<std::string> SentIDs() const;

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
  // Delta requests that went on from a delta link handed out before (not a
  // walk of a feed from its start).
  size_t DeltasFromALink() const;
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
