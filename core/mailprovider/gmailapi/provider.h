// The Gmail API provider: the mail backend of Gmail accounts signed in with
// OAuth, over the Gmail REST API.
//
// It holds no connection: Socketless answers true and the sync engine polls
// it. Its message ids ("1:" and Gmail's id in decimal, see ids.h) are valid
// in every folder. Every API call goes through Do, which charges the call's
// quota units to the mailbox's limiter (limiter.h) first, retries what is
// worth retrying with backoff or the server's Retry-After, and answers a
// refused token with one forced refresh; a refusal that survives it latches
// AuthFailed, so the connection pool drops this provider and builds a new
// one.
//
// Thread safety: every operation may run on many threads at once; foreground
// and background callers share one provider.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/mailprovider/gmailapi/api.h"
#include "core/mailprovider/gmailapi/limiter.h"
#include "core/mailprovider/mailprovider.h"
#include "core/net/http_client.h"

namespace kestiva::mailprovider::gmailapi {

// The account's OAuth token refresher. The two further abilities are
// separate interfaces that the same object may also implement; the provider
// finds them by dynamic_cast.
class TokenRefresher {
 public:
  virtual ~TokenRefresher() = default;
  // A valid access token, refreshed when it is about to expire.
  virtual Result<std::string> AccessToken(const Context& ctx) = 0;
};

class ExpiringTokenRefresher {
 public:
  virtual ~ExpiringTokenRefresher() = default;
  struct TokenAndExpiry {
    std::string token;
    TimePoint expiry{};
  };
  virtual Result<TokenAndExpiry> AccessTokenWithExpiry(const Context& ctx) = 0;
};

class ForceRefresher {
 public:
  virtual ~ForceRefresher() = default;
  // A new token now, after the service refused the current one.
  virtual Result<std::string> ForceRefresh(const Context& ctx) = 0;
};

// The token source the API client is given: asks the refresher on a fresh
// background context, so a caller's ending context never poisons a refresh
// that other callers wait on.
class refresherTokenSource : public TokenSource {
 public:
  explicit refresherTokenSource(std::shared_ptr<TokenRefresher> r) : r_(std::move(r)) {}
  Result<Token> GetToken() override;

 private:
  std::shared_ptr<TokenRefresher> r_;
};

inline constexpr const char* kDefaultAPIRoot = "https://gmail.googleapis.com";

struct ProviderOptions {
  // The API root; tests point it at a loopback fake.
  std::string api_root = kDefaultAPIRoot;
  net::ClientOptions http = net::Transport();
  // Random fraction in [0, 1] for the retry backoff; empty: the process's
  // generator.
  std::function<double()> jitter;
  // The clock of quota waits and retry delays; null: the calling context's.
  // Tests set a FakeClock here while requests keep real time.
  Clock* clock = nullptr;
};

class Provider : public MailProvider,
                 public SocketlessProvider,
                 public globalIDProvider,
                 public AuthFailedReporter,
                 public UserLabelNamer,
                 public newIDLister,
                 public limitedSinceLister,
                 public attachmentIndexSource,
                 public mailboxDeltaSource,
                 public boundedMailboxDeltaSource,
                 public watchCapable,
                 public bulkReadMarker,
                 public LabelAdder,
                 public ThreadMemberFetcher,
                 public SentNoticeStore,
                 public selfAddressLister {
 public:
  // Nothing is sent until the first operation. A null limiter takes the
  // address's shared one (limiterFor).
  Provider(std::string email, std::shared_ptr<TokenRefresher> refresher, std::shared_ptr<limiter> lim,
           ProviderOptions options = {});
  ~Provider() override;

  // ---- Connection.
  // Builds the API client and probes it with one profile read; a no-op
  // while a client is cached. Concurrent first calls share one connect.
  Error Connect(const Context& ctx) override;
  // One profile read on the cached client; never connects.
  Error Ping(const Context& ctx) override;
  // Drops the cached client; always succeeds.
  Error Close() override;
  bool Socketless() const override { return true; }
  bool GlobalMessageIDs() const override { return true; }
  bool AuthFailed() const override { return authFailed_.load(); }

  // The cached client, or the not-connected error.
  Result<std::shared_ptr<const Service>> client() const;
  // Connect, then client: what every mailbox operation starts with.
  Result<std::shared_ptr<const Service>> connected(const Context& ctx);
  void resetService();

  // Runs `call` (one API request; it reports the answer through state it
  // writes) under the quota, retries and the token refresh. Returns the
  // last API or transport error unwrapped, or the context's error when the
  // context ends during a quota wait or a retry delay.
  Error Do(const Context& ctx, const std::function<Error()>& call, double cost);
  // Do for a call that answers a value: the value of the last attempt, or
  // Do's error.
  template <class T>
  Result<T> DoValue(const Context& ctx, double cost, const std::function<Result<T>()>& call) {
    T value{};
    Error err = Do(
        ctx,
        [&] {
          auto r = call();
          if (r) value = std::move(*r);
          return ResultError(r);
        },
        cost);
    if (err) return Fail(err);
    return value;
  }

  // ---- Folders (labels).
  // The label id of a folder name: empty for "[Gmail]/All Mail", the system
  // label of a table name, else the first user label of exactly that name;
  // nullopt when none matches.
  Result<std::optional<std::string>> resolveLabelID(const Context& ctx, const std::string& folder);
  // The mailbox's current history id in decimal.
  Result<std::string> mailboxHistoryIDErr(const Context& ctx);
  Result<std::vector<ProviderFolder>> ListFolders(const Context& ctx) override;
  Result<mailprovider::FolderState> FolderState(const Context& ctx, const std::string& folder) override;
  Error CreateFolder(const Context& ctx, const std::string& name) override;
  Error RenameFolder(const Context& ctx, const std::string& old_name, const std::string& new_name) override;
  Result<std::map<std::string, std::string>> UserLabelNames(const Context& ctx) override;

  // ---- Listing and fetching. Folder arguments of fetches are not used:
  // ids are mailbox-wide.
  Result<std::vector<ProviderMessage>> ListRecentMessages(const Context& ctx, const std::string& folder,
                                                          int limit) override;
  // The ids at or above the cursor's message, oldest first; without a
  // cursor the newest page only.
  Result<std::vector<std::string>> ListNewMessageIDs(const Context& ctx, const std::string& folder,
                                                     const std::string& cursor, int limit) override;
  Result<std::vector<ProviderMessage>> ListNewMessages(const Context& ctx, const std::string& folder,
                                                       const std::string& cursor) override;
  Result<std::vector<std::string>> ListAllMessageIDs(const Context& ctx, const std::string& folder) override;
  Result<std::vector<std::string>> ListMessageIDsSince(const Context& ctx, const std::string& folder,
                                                       TimePoint since) override;
  Result<std::vector<std::string>> ListMessageIDsSinceLimit(const Context& ctx, const std::string& folder,
                                                            TimePoint since, int limit) override;
  Result<int64_t> CountMessagesSince(const Context& ctx, const std::string& folder, TimePoint since) override;
  Result<std::vector<std::string>> ListMessageIDsRange(const Context& ctx, const std::string& folder, TimePoint from,
                                                       TimePoint to) override;
  // All or nothing: a failure other than a vanished message fails the call
  // and *err is set with no messages returned.
  std::vector<ProviderMessage> FetchByMessageIDs(const Context& ctx, const std::string& folder,
                                                 const std::vector<std::string>& ids, kestiva::Error* err) override;
  std::vector<ProviderMessage> FetchRecipientsByMessageIDs(const Context& ctx, const std::string& folder,
                                                           const std::vector<std::string>& ids,
                                                           kestiva::Error* err) override;
  // Ids whose read failed are absent; fails only when it cannot connect.
  Result<std::map<std::string, MessageFlags>> FetchFlags(const Context& ctx, const std::string& folder,
                                                         const std::vector<std::string>& ids) override;
  Result<std::vector<std::string>> AttachmentMessageIDs(const Context& ctx, int limit) override;
  Result<std::vector<ProviderMessage>> FetchWithAttachments(const Context& ctx,
                                                            const std::vector<std::string>& ids) override;

  // Shared by listing, search and thread completion. A folder that matches
  // no label lists nothing; limit <= 0 is no limit.
  Result<std::vector<std::string>> listMessageIDs(const Context& ctx, const std::string& folder,
                                                  const std::string& query, int limit);
  // Up to eight requests at once; results in input order.
  Result<std::vector<ProviderMessage>> fetchMessages(const Context& ctx, const std::vector<std::string>& ids,
                                                     const std::string& format);

  // ---- Bodies, attachments, raw source and own addresses.
  Result<MessageBody> FetchBody(const Context& ctx, const std::string& folder, const std::string& id) override;
  Result<std::string> FetchAttachment(const Context& ctx, const std::string& folder, const std::string& id,
                                      const std::string& part_id) override;
  Result<std::vector<AttachmentInfo>> FetchAttachmentMetadata(const Context& ctx, const std::string& folder,
                                                              const std::string& id) override;
  Result<std::string> FetchRawSource(const Context& ctx, const std::string& folder, const std::string& id) override;
  std::string SelfAddressSource() const override { return "gmail"; }
  Result<std::vector<std::string>> SelfAddresses(const Context& ctx) override;
  Result<Message> getMessage(const Context& ctx, const std::string& id, const std::string& format);

  // ---- Mailbox delta and push.
  Result<MailboxDelta> MailboxChangesSince(const Context& ctx, const std::string& cursor) override;
  Result<MailboxDelta> MailboxChangesSinceBounded(const Context& ctx, const std::string& cursor,
                                                  int most_changes) override;
  Result<std::string> MailboxCursor(const Context& ctx) override;
  Result<WatchState> StartWatch(const Context& ctx, const std::string& topic) override;
  kestiva::Error StopWatch(const Context& ctx) override;

  // ---- Mutations.
  kestiva::Error MarkRead(const Context& ctx, const std::string& folder, const std::string& id, bool read) override;
  kestiva::Error MarkFlagged(const Context& ctx, const std::string& folder, const std::string& id,
                             bool flagged) override;
  kestiva::Error MarkReadBulk(const Context& ctx, const std::string& folder, const std::vector<std::string>& ids,
                              bool read) override;
  // Returns the id it was given: Gmail ids do not change with labels.
  Result<std::string> MoveMessage(const Context& ctx, const std::string& from, const std::string& id,
                                  const std::string& to) override;
  kestiva::Error AddLabel(const Context& ctx, const std::string& id, const std::string& label) override;
  // A draft in "[Gmail]/Drafts" is deleted; anything else goes to the Trash.
  kestiva::Error DeleteMessage(const Context& ctx, const std::string& folder, const std::string& id) override;

  // ---- Send, drafts and notices in Sent.
  Result<std::string> SendMessage(const Context& ctx, const std::vector<std::string>& recipients,
                                  const std::string& raw, const std::string& rfc_message_id,
                                  const std::string& extra) override;
  // Gmail files sent mail itself: nothing to do.
  kestiva::Error AppendToSent(const Context& ctx, const std::string& folder, const std::string& raw) override;
  kestiva::Error AppendDraft(const Context& ctx, const std::string& folder, const std::string& raw) override;
  kestiva::Error InsertIntoSent(const Context& ctx, const std::string& raw,
                                const std::map<std::string, std::string>& props) override;
  Result<std::vector<SentItem>> FindSentNotices(const Context& ctx, const SentNoticeQuery& q) override;

  // ---- Search and threads.
  Result<std::vector<std::string>> Search(const Context& ctx, const std::string& folder, const SearchCriteria& criteria,
                                          int limit) override;
  Result<std::vector<ProviderMessage>> CompleteThread(const Context& ctx, const std::string& folder,
                                                      const std::vector<std::string>& referenced,
                                                      const std::map<std::string, bool>* known) override;
  Result<std::vector<ProviderMessage>> FetchThreadMembers(const Context& ctx, const std::string& thread_id) override;
  // Looks in all mail (not Trash or Spam) whatever folders are named; the
  // hit's own Message-ID header must match before it is reported.
  Result<std::optional<MessageLocation>> FindByRFCMessageID(const Context& ctx, const std::string& message_id,
                                                            const std::vector<std::string>& folders) override;
  // Not offered: the provider is polled and uses its mailbox delta.
  Result<std::vector<FlagChange>> ChangesSince(const Context& ctx, const std::string& folder,
                                               uint64_t mod_seq) override;
  Result<std::shared_ptr<EventQueue>> Watch(const Context& ctx, const std::vector<std::string>& folders) override;

  const std::string& email() const { return email_; }
  const std::shared_ptr<limiter>& lim() const { return lim_; }

 private:
  Error modifyLabels(const Context& ctx, const std::string& id, std::vector<std::string> add,
                     std::vector<std::string> remove);
  std::string threadIDForReply(const Context& ctx, const std::string& raw);
  // A "metadata" read with these headers; a message without a payload is an
  // error, so callers may read *payload.
  Result<Message> getHeaders(const Context& ctx, const Service& svc, const std::string& hex,
                             const std::vector<std::string>& headers, const std::string& fields = "");
  Duration Jitter(Duration backoff);

  const std::string email_;
  const std::shared_ptr<TokenRefresher> refresher_;
  const std::shared_ptr<limiter> lim_;
  const std::string api_root_;
  const net::Client http_;  // one per provider, so connections are reused
  std::function<double()> jitter_;
  Clock* clock_;
  std::mutex connect_mu_;  // serialises Connect; never taken by Do
  mutable std::mutex mu_;  // guards svc_
  std::shared_ptr<const Service> svc_;
  std::atomic<bool> authFailed_{false};
};

}  // namespace kestiva::mailprovider::gmailapi
