// The Microsoft Graph mail provider: Microsoft 365 and Outlook mailboxes
// signed in with OAuth, over Graph's v1.0 REST API for the signed-in user.
//
// The provider holds no connection (Socketless), and its message ids are
// valid in every folder (GlobalMessageIDs). Every request goes through one
// discipline, DoOpts: the mailbox's governor (governor.h), the access token,
// retries with back-off and Retry-After, handing throttling to the governor
// so that the whole mailbox pauses once, and latching authentication
// failures for the connection pool (AuthFailed).
//
// The access token goes only to the service root's origin: absolute links
// taken from answers (next pages, delta links, upload URLs) that name
// another origin get no Authorization header, and no link's query reaches an
// error text.
//
// Operations live in one file per area: listing.cc (listing, batch
// fetches, bodies), delta.cc, mutations.cc, search.cc, send.cc (with the
// MIME rewriting of mime.h), notices.cc and threadindex.cc.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/mailprovider/graph/folders.h"
#include "core/graphlimit/governor.h"
#include "core/mailprovider/mailprovider.h"
#include "core/net/http_client.h"

namespace kestiva::mailprovider::graph {

using graphlimit::Governor;
using graphlimit::GovernorConfig;
using graphlimit::GovernorRelease;
using graphlimit::GovernorRequest;


// The OAuth access token source of an account. ForceRefresher is optional
// and found by type test on the same object.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<std::string> AccessToken(const Context& ctx) = 0;
};
class ForceRefresher {
 public:
  virtual ~ForceRefresher() = default;
  // A new token now; a dead grant wraps oauth::ErrRefreshTokenRevoked.
  virtual Result<std::string> ForceRefresh(const Context& ctx) = 0;
};

// A failed Graph answer, carried as the payload of the returned Error.
struct GraphError {
  int Status = 0;
  std::string Code;     // "ErrorItemNotFound"; empty when the body had none
  std::string Message;  // the service's message, or the trimmed body
  Duration Wait{0};     // the answer's Retry-After, 0 when absent

  std::string Text() const;
};

// The GraphError along err's chain, or nullptr.
const GraphError* FindGraphError(const Error& err);
// An Error whose text is ge.Text() and whose payload is ge.
Error MakeGraphError(GraphError ge);
// The Retry-After of a GraphError along err's chain, else 0.
Duration RetryAfterOf(const Error& err);
// 404, or the codes ErrorItemNotFound / ErrorInvalidIdMalformed.
bool IsNotFound(const Error& err);

// Reads a failed answer's body (at most 64 KiB of it): Graph's error
// document when there is one, else the trimmed body as the message.
GraphError GraphErrorFromBody(int status, std::string_view body);
// The longest wait a server may ask for: a larger Retry-After (a fault, or
// a hostile answer) would stall the mailbox for days.
inline constexpr Duration kMaxRetryAfter = std::chrono::hours(1);
// Seconds or an HTTP date (any of its three forms), at most kMaxRetryAfter;
// 0 for absent, negative, past or unreadable values.
Duration ParseRetryAfter(std::string_view text, TimePoint now);
// Network failures worth another attempt, and those that prove nothing was
// sent (so a non-idempotent request may be retried).
bool IsTransientNet(const Error& err);
bool IsPreWriteNetErr(const Error& err);
// d/2 plus a uniform random part of up to d/2; 0 for d <= 0.
Duration Jitter(Duration d);

struct RequestOpts {
  int Slots = 0;
  double Cost = 0;
  // Never sent twice: no retry on 5xx, and on network errors only when
  // nothing can have reached the service.
  bool NonIdempotent = false;
  // No Authorization header, and no token refresh on 401 (pre-authorised
  // upload URLs).
  bool NoAuth = false;
};

// A successful answer. Its governor slots stay held until Close() or
// destruction, so a caller that still reads the body counts as in flight.
class Answer {
 public:
  Answer() = default;
  Answer(net::Response r, GovernorRelease release) : response(std::move(r)), release_(std::move(release)) {}
  Answer(Answer&&) = default;
  Answer& operator=(Answer&&) = default;
  ~Answer() { Close(); }
  void Close() { release_(); }

  net::Response response;

 private:
  GovernorRelease release_;
};

// One sub-request of a JSON batch. url is relative to the service root
// and begins with "/me".
struct BatchSub {
  std::string id;
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;  // raw JSON; empty: none
};
struct BatchResult {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;  // raw JSON; empty when the answer had none
};

struct ProviderOptions {
  // The v1.0 service root, without a trailing "/".
  std::string base_url = "https://graph.microsoft.com/v1.0";
  // Replaces the mailbox's shared governor (tests with a fake clock).
  std::shared_ptr<Governor> governor;
  // Options of the provider's HTTP client; unset: the guarded transport with
  // a 10-minute limit per exchange and 8 idle connections per host.
  std::optional<net::ClientOptions> client;
};

// A change subscription on the mailbox's messages.
struct Subscription {
  std::string ID;
  TimePoint ExpiresAt;
};

class Provider : public MailProvider,
                 public SocketlessProvider,
                 public AuthFailedReporter,
                 public globalIDProvider,
                 public bulkReadMarker,
                 public mailboxDeltaSource,
                 public boundedMailboxDeltaSource,
                 public selfAddressLister,
                 public SentNoticeStore {
 public:
  Provider(std::string address, std::shared_ptr<TokenSource> refresher, ProviderOptions options = {});

  // ---- Connection.
  Error Connect(const Context& ctx) override;
  Error Ping(const Context& ctx) override;
  Error Close() override;
  bool Socketless() const override { return true; }
  bool GlobalMessageIDs() const override { return true; }
  bool AuthFailed() const override { return auth_failed_.load(); }

  // ---- Folders (folders.cc).
  Result<std::vector<ProviderFolder>> ListFolders(const Context& ctx) override;
  Result<mailprovider::FolderState> FolderState(const Context& ctx, const std::string& folder) override;
  Error CreateFolder(const Context& ctx, const std::string& name) override;
  Error RenameFolder(const Context& ctx, const std::string& old_name, const std::string& new_name) override;

  // ---- Listing, fetching, bodies (listing.cc).
  Error AppendDraft(const Context& ctx, const std::string& folder, const std::string& raw) override;
  Error AppendToSent(const Context& ctx, const std::string& folder, const std::string& raw) override;
  Result<std::vector<FlagChange>> ChangesSince(const Context& ctx, const std::string& folder,
                                               uint64_t mod_seq) override;
  Result<std::vector<ProviderMessage>> CompleteThread(const Context& ctx, const std::string& folder,
                                                      const std::vector<std::string>& referenced,
                                                      const std::map<std::string, bool>* known) override;
  Result<int64_t> CountMessagesSince(const Context& ctx, const std::string& folder, TimePoint since) override;
  Error DeleteMessage(const Context& ctx, const std::string& folder, const std::string& id) override;
  Result<std::string> FetchAttachment(const Context& ctx, const std::string& folder, const std::string& id,
                                      const std::string& part_id) override;
  Result<std::vector<AttachmentInfo>> FetchAttachmentMetadata(const Context& ctx, const std::string& folder,
                                                              const std::string& id) override;
  Result<MessageBody> FetchBody(const Context& ctx, const std::string& folder, const std::string& id) override;
  std::vector<ProviderMessage> FetchByMessageIDs(const Context& ctx, const std::string& folder,
                                                 const std::vector<std::string>& ids, Error* err) override;
  Result<std::map<std::string, MessageFlags>> FetchFlags(const Context& ctx, const std::string& folder,
                                                         const std::vector<std::string>& ids) override;
  Result<std::string> FetchRawSource(const Context& ctx, const std::string& folder, const std::string& id) override;
  std::vector<ProviderMessage> FetchRecipientsByMessageIDs(const Context& ctx, const std::string& folder,
                                                           const std::vector<std::string>& ids, Error* err) override;
  Result<std::optional<MessageLocation>> FindByRFCMessageID(const Context& ctx, const std::string& message_id,
                                                            const std::vector<std::string>& folders) override;
  Result<std::vector<std::string>> ListAllMessageIDs(const Context& ctx, const std::string& folder) override;
  Result<std::vector<std::string>> ListMessageIDsRange(const Context& ctx, const std::string& folder, TimePoint from,
                                                       TimePoint to) override;
  Result<std::vector<std::string>> ListMessageIDsSince(const Context& ctx, const std::string& folder,
                                                       TimePoint since) override;
  Result<std::vector<ProviderMessage>> ListNewMessages(const Context& ctx, const std::string& folder,
                                                       const std::string& cursor) override;
  Result<std::vector<ProviderMessage>> ListRecentMessages(const Context& ctx, const std::string& folder,
                                                          int limit) override;
  Error MarkFlagged(const Context& ctx, const std::string& folder, const std::string& id, bool flagged) override;
  Error MarkRead(const Context& ctx, const std::string& folder, const std::string& id, bool read) override;
  Result<std::string> MoveMessage(const Context& ctx, const std::string& from, const std::string& id,
                                  const std::string& to) override;
  Result<std::vector<std::string>> Search(const Context& ctx, const std::string& folder, const SearchCriteria& criteria,
                                          int limit) override;
  Result<std::string> SendMessage(const Context& ctx, const std::vector<std::string>& recipients,
                                  const std::string& raw, const std::string& rfc_message_id,
                                  const std::string& extra) override;
  Result<std::shared_ptr<EventQueue>> Watch(const Context& ctx, const std::vector<std::string>& folders) override;
  std::string SelfAddressSource() const override { return "graph"; }
  Result<std::vector<std::string>> SelfAddresses(const Context& ctx) override;

  // ---- Mutations (mutations.cc).
  Error MarkReadBulk(const Context& ctx, const std::string& folder, const std::vector<std::string>& ids,
                     bool read) override;

  // ---- Mailbox delta over the well-known folders' feeds (delta.cc).
  Result<std::string> MailboxCursor(const Context& ctx) override;
  Result<MailboxDelta> MailboxChangesSince(const Context& ctx, const std::string& cursor) override;
  Result<MailboxDelta> MailboxChangesSinceBounded(const Context& ctx, const std::string& cursor,
                                                  int most_changes) override;

  // ---- Sent notices and change subscriptions (notices.cc).
  Error InsertIntoSent(const Context& ctx, const std::string& raw,
                       const std::map<std::string, std::string>& props) override;
  Result<std::vector<SentItem>> FindSentNotices(const Context& ctx, const SentNoticeQuery& q) override;
  Result<Subscription> CreateSubscription(const Context& ctx, const std::string& notification_url,
                                          const std::string& lifecycle_url, const std::string& client_state,
                                          TimePoint expiry);
  Result<Subscription> RenewSubscription(const Context& ctx, const std::string& id, TimePoint expiry);
  Error DeleteSubscription(const Context& ctx, const std::string& id);

  // ---- Reply Thread-Index (threadindex.cc): base64 of the parent's
  // conversation index with one child block, or "" when none can be made.
  std::string replyThreadIndex(const Context& ctx, const std::string& in_reply_to, const std::string& references);

  // ---- The request layer, for the provider's own operations.

  // None when connected, else the not-connected error.
  Error client() const;
  // Connect, then client().
  Error connected(const Context& ctx);
  // A request for `target`: a path under the service root, or an absolute
  // link from an answer. Asks for immutable ids.
  net::Request NewRequest(const std::string& method, const std::string& target, const std::string* body) const;
  // Sends under the full discipline. A failed answer comes back as an Error
  // with a GraphError payload (Retry-After set); a transport failure as
  // itself; an ended ctx as its error.
  Result<Answer> DoOpts(const Context& ctx, net::Request req, RequestOpts opts);
  // GET path, decoding the JSON answer into *dest (read and dropped when
  // dest is null).
  Error GetJSON(const Context& ctx, const std::string& path, nlohmann::json* dest);
  Error GetJSONWithPrefer(const Context& ctx, const std::string& path, nlohmann::json* dest,
                          const std::vector<std::string>& prefer);
  Error SendJSONOpts(const Context& ctx, const std::string& method, const std::string& path, nlohmann::json* dest,
                     const std::string* body, RequestOpts opts);
  // Sends subs as $batch calls sized to the caller's governor slots,
  // resending only the sub-requests that were throttled, failed with a
  // server error or got no answer (at most 6 sends each). Every sub-request
  // that got an answer has its last one in the map.
  Result<std::map<std::string, BatchResult>> RunBatch(const Context& ctx, std::vector<BatchSub> subs);

  // ---- Folder lookups (folders.cc).
  Result<std::optional<std::string>> resolveFolderID(const Context& ctx, const std::string& name);
  std::string folderNameForID(const Context& ctx, const std::string& id);
  void ensureWellKnown(const Context& ctx);
  Result<std::vector<NamedFolder>> refreshFolders(const Context& ctx);
  Result<std::vector<NamedFolder>> cachedFolders(const Context& ctx, Duration max_age);
  Result<std::vector<GraphFolder>> pageFolders(const Context& ctx, const std::string& path);

  // ---- Reading (listing.cc).
  Result<std::vector<ProviderMessage>> listMessages(const Context& ctx, const std::string& folder,
                                                    const std::string& filter, int limit);
  Result<std::vector<std::string>> listMessageIDs(const Context& ctx, const std::string& folder,
                                                  const std::string& filter, int limit);
  struct BatchGot {
    std::map<std::string, std::string> bodies;  // input id -> raw JSON
    std::map<std::string, bool> gone;
  };
  Result<BatchGot> batchGet(const Context& ctx, const std::vector<std::string>& ids, const std::string& select);
  std::vector<ProviderMessage> batchFetchEnvelopes(const Context& ctx, const std::string& folder,
                                                   const std::vector<std::string>& ids, const std::string& select,
                                                   Error* err);
  Result<std::string> getRaw(const Context& ctx, const std::string& path);
  Result<std::vector<AttachmentInfo>> listAttachments(const Context& ctx, const std::string& graph_id);

  // ---- Send helpers (send.cc).
  struct MessageHit {
    std::string ID, ParentFolderID;
    bool IsDraft = false;
  };
  Result<std::vector<MessageHit>> findByInternetMessageID(const Context& ctx, const std::string& bare_id);
  Result<std::pair<std::string, std::string>> createFromMIME(const Context& ctx, const std::string& path,
                                                             const std::string& raw);
  Result<bool> cleanupPriorAttempt(const Context& ctx, const std::string& bare_id);
  Result<bool> findInFolder(const Context& ctx, const std::string& bare_id, const std::string& folder);
  Error addAttachment(const Context& ctx, const std::string& draft, std::string name, std::string type,
                      const std::string& content_id, bool inline_part, const std::string& data);
  Error uploadLargeAttachment(const Context& ctx, const std::string& draft, const std::string& name,
                              const std::string& type, const std::string& content_id, bool inline_part,
                              const std::string& data);
  Result<std::string> moveDestination(const Context& ctx, const std::string& name);
  Result<bool> messageExists(const Context& ctx, const std::string& graph_id);

  const std::string& email() const { return email_; }
  const std::shared_ptr<Governor>& governor() const { return gov_; }
  const std::shared_ptr<FolderCache>& folder_cache() const { return folders_; }

 private:
  Result<std::string> token(const Context& ctx);
  bool OnServiceRoot(const std::string& url) const;
  std::string UrlLabel(const std::string& url) const;
  Error RunBatchChunk(const Context& ctx, const std::vector<BatchSub>& subs, std::map<std::string, BatchResult>& out);
  Result<std::string> createChild(const Context& ctx, const std::optional<std::string>& parent,
                                  const std::string& name);

  const std::string email_;
  const std::shared_ptr<TokenSource> refresher_;
  const std::string base_url_;
  std::string base_origin_;
  net::Client http_;
  std::shared_ptr<Governor> gov_;
  std::shared_ptr<FolderCache> folders_;

  mutable std::mutex mu_;  // guards conn_; held across Connect's probe
  bool conn_ = false;
  std::atomic<bool> auth_failed_{false};
};

// The factory's entry: the provider of an "outlook" account synced over
// Graph, not connected; nothing is sent until the first operation.
std::unique_ptr<Provider> New(const std::string& address, std::shared_ptr<TokenSource> refresher);

}  // namespace kestiva::mailprovider::graph
