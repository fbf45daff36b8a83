// The IMAP provider: MailProvider over our IMAP client for every account
// that syncs over IMAP (password or XOAUTH2), sending through SMTP.
//
// A Provider owns at most one command connection, opened by Connect and
// closed by Close; every operation runs synchronously on it and translates
// between the server's UIDs and provider message ids ("validity:uid"). Push
// (Watch) runs on connections of its own, so syncing and watching go side
// by side. Close may run on another thread to break a hung operation: the
// operation keeps its own reference to the client and fails on the closed
// socket.
//
// Besides MailProvider the provider offers range fetches (pipelined with
// the caller's next range), bulk read
// marking, mod-sequence marking and the Sent-notice store.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/imap/client.h"
#include "core/mailprovider/mailprovider.h"

namespace kestiva::mailprovider::imap {

enum class AuthMode { AuthModePassword = 0, AuthModeOAuth = 1 };

// The account's OAuth token source.
class TokenRefresher {
 public:
  virtual ~TokenRefresher() = default;
  // A valid access token, refreshed when it is about to expire.
  virtual Result<std::string> AccessToken(const Context& ctx) = 0;
  // A new token from the identity provider now, whatever the cached one's
  // expiry.
  virtual Result<std::string> ForceRefresh(const Context& ctx) = 0;
};

struct Config {
  std::string email;     // IMAP login name and SMTP sender
  std::string password;  // empty for OAuth
  std::string host;
  int port = 993;
  std::string smtpHost;
  int smtpPort = 0;
  AuthMode authMode = AuthMode::AuthModePassword;
  std::shared_ptr<TokenRefresher> refresher;  // OAuth only
  // Extra trusted roots of a self-hosted server.
  kestiva::imap::ConnectOptions imapOptions;
};

// Text of every operation on an unconnected provider.
extern const char kNotConnectedText[];  // "imap provider: not connected (call Connect first)"

// Watching: one IDLE connection per watch, replaced this often; the bound on
// waiting for sessions to end; the events queue's room.
inline constexpr Duration kIdleRenewal = std::chrono::minutes(25);
inline constexpr Duration kCloseWaitTimeout = std::chrono::seconds(5);
inline constexpr size_t kWatchQueueCapacity = 64;

class Provider final : public MailProvider,
                       public SentNoticeStore,
                       public rangeFetcher,
                       public pipelinedRangeFetcher,
                       public bulkReadMarker,
                       public modSeqMarker,
                       public folderIndexLister,
                       public bodyPartLister,
                       public SteppedConnect {
 public:
  explicit Provider(Config cfg);
  // Ends the command connection and every watch and joins their threads.
  ~Provider() override;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  kestiva::Error AppendDraft(const Context& ctx, const std::string& folder, const std::string& raw) override;
  kestiva::Error AppendToSent(const Context& ctx, const std::string& folder, const std::string& raw) override;
  Result<std::vector<FlagChange>> ChangesSince(const Context& ctx, const std::string& folder,
                                               uint64_t mod_seq) override;
  kestiva::Error Close() override;
  Result<std::vector<ProviderMessage>> CompleteThread(const Context& ctx, const std::string& folder,
                                                      const std::vector<std::string>& referenced,
                                                      const std::map<std::string, bool>* known) override;
  kestiva::Error Connect(const Context& ctx) override;
  kestiva::Error ConnectInSteps(const Context& ctx, Duration reach, Duration sign_in,
                                std::function<void()> sign_in_sent) override;
  Result<int64_t> CountMessagesSince(const Context& ctx, const std::string& folder, TimePoint since) override;
  kestiva::Error CreateFolder(const Context& ctx, const std::string& name) override;
  kestiva::Error DeleteMessage(const Context& ctx, const std::string& folder, const std::string& id) override;
  Result<std::string> FetchAttachment(const Context& ctx, const std::string& folder, const std::string& id,
                                      const std::string& part_id) override;
  Result<std::vector<AttachmentInfo>> FetchAttachmentMetadata(const Context& ctx, const std::string& folder,
                                                              const std::string& id) override;
  Result<MessageBody> FetchBody(const Context& ctx, const std::string& folder, const std::string& id) override;
  std::vector<ProviderMessage> FetchByMessageIDs(const Context& ctx, const std::string& folder,
                                                 const std::vector<std::string>& ids, kestiva::Error* err) override;
  Result<std::map<std::string, MessageFlags>> FetchFlags(const Context& ctx, const std::string& folder,
                                                         const std::vector<std::string>& ids) override;
  Result<std::string> FetchRawSource(const Context& ctx, const std::string& folder, const std::string& id) override;
  std::vector<ProviderMessage> FetchRecipientsByMessageIDs(const Context& ctx, const std::string& folder,
                                                           const std::vector<std::string>& ids,
                                                           kestiva::Error* err) override;
  Result<std::optional<MessageLocation>> FindByRFCMessageID(const Context& ctx, const std::string& message_id,
                                                            const std::vector<std::string>& folders) override;
  Result<mailprovider::FolderState> FolderState(const Context& ctx, const std::string& folder) override;
  Result<std::vector<std::string>> ListAllMessageIDs(const Context& ctx, const std::string& folder) override;
  Result<std::vector<ProviderFolder>> ListFolders(const Context& ctx) override;
  Result<std::vector<std::string>> ListMessageIDsRange(const Context& ctx, const std::string& folder, TimePoint from,
                                                       TimePoint to) override;
  Result<std::vector<std::string>> ListMessageIDsSince(const Context& ctx, const std::string& folder,
                                                       TimePoint since) override;
  Result<std::vector<ProviderMessage>> ListNewMessages(const Context& ctx, const std::string& folder,
                                                       const std::string& cursor) override;
  Result<std::vector<ProviderMessage>> ListRecentMessages(const Context& ctx, const std::string& folder,
                                                          int limit) override;
  kestiva::Error MarkFlagged(const Context& ctx, const std::string& folder, const std::string& id,
                             bool flagged) override;
  kestiva::Error MarkRead(const Context& ctx, const std::string& folder, const std::string& id, bool read) override;
  Result<std::string> MoveMessage(const Context& ctx, const std::string& from, const std::string& id,
                                  const std::string& to) override;
  kestiva::Error Ping(const Context& ctx) override;
  kestiva::Error RenameFolder(const Context& ctx, const std::string& old_name, const std::string& new_name) override;
  Result<std::vector<std::string>> Search(const Context& ctx, const std::string& folder, const SearchCriteria& criteria,
                                          int limit) override;
  Result<std::string> SendMessage(const Context& ctx, const std::vector<std::string>& recipients,
                                  const std::string& raw, const std::string& rfc_message_id,
                                  const std::string& extra) override;
  Result<std::shared_ptr<EventQueue>> Watch(const Context& ctx, const std::vector<std::string>& folders) override;

  // SentNoticeStore
  Result<std::vector<SentItem>> FindSentNotices(const Context& ctx, const SentNoticeQuery& q) override;
  kestiva::Error InsertIntoSent(const Context& ctx, const std::string& raw,
                                const std::map<std::string, std::string>& props) override;
  // rangeFetcher
  Result<std::vector<ProviderMessage>> ListNewMessagesRange(const Context& ctx, const std::string& folder,
                                                            uint32_t lowest_uid, uint32_t highest_uid) override;
  // pipelinedRangeFetcher
  Result<std::vector<ProviderMessage>> ListNewMessagesRangeThen(const Context& ctx, const std::string& folder,
                                                                uint32_t lowest_uid, uint32_t highest_uid,
                                                                uint32_t next_lowest, uint32_t next_highest) override;
  // bulkReadMarker
  kestiva::Error MarkReadBulk(const Context& ctx, const std::string& folder, const std::vector<std::string>& ids,
                              bool read) override;
  // modSeqMarker
  Result<uint64_t> MarkFlaggedModSeq(const Context& ctx, const std::string& folder, const std::string& id,
                                     bool flagged) override;
  Result<uint64_t> MarkReadModSeq(const Context& ctx, const std::string& folder, const std::string& id,
                                  bool read) override;
  // folderIndexLister: the UIDVALIDITY is the one of the listing's own
  // SELECT.
  Result<FolderIndex> ListFolderIndex(const Context& ctx, const std::string& folder) override;
  // bodyPartLister: the body structure's list, iCalendar alternatives
  // marked inline.
  Result<std::vector<AttachmentInfo>> ListBodyParts(const Context& ctx, const std::string& folder,
                                                    const std::string& id) override {
    return FetchAttachmentMetadata(ctx, folder, id);
  }

  struct idleSession;
  struct watchShared;

 private:
  Result<std::shared_ptr<kestiva::imap::Client>> current() const;
  kestiva::Error connectWith(const Context& ctx, const kestiva::imap::ConnectOptions& opts);
  Result<std::shared_ptr<kestiva::imap::Client>> connectOAuth(const Context& ctx,
                                                              const kestiva::imap::ConnectOptions& opts);
  Result<uint32_t> currentUIDValidity(const std::string& folder);
  // Background work (the context's priority mark) fetches paced.
  std::vector<ProviderMessage> fetchByIDs(const Context& ctx, const std::string& folder,
                                          const std::vector<std::string>& ids, bool envelopes_only, const char* what,
                                          kestiva::Error* err);
  kestiva::Error sendMessage(const Context& ctx, const std::vector<std::string>& recipients, const std::string& raw);
  Result<std::vector<uint32_t>> scanThreadAncestors(const Context& ctx, kestiva::imap::Client& c,
                                                    const std::string& folder, const std::vector<std::string>& wanted);
  struct SentBox {
    std::shared_ptr<kestiva::imap::Client> client;
    std::string mailbox;
  };
  Result<SentBox> sentByIdentity();
  struct ScanResult {
    std::vector<uint32_t> uids;
    uint32_t uid_validity = 0;
  };
  Result<ScanResult> scanSentNotices(const Context& ctx, kestiva::imap::Client& c, const std::string& mailbox,
                                     const SentNoticeQuery& q);
  std::string refusalKey() const;
  // Runs fn on a thread the provider joins at the latest in its destructor.
  void spawn(std::function<void()> fn);
  Result<std::shared_ptr<idleSession>> startIdleSession(const Context& ctx, const std::string& folder,
                                                        const std::shared_ptr<EventQueue>& queue);
  void runTracker(const Context& tracker_ctx, const Context& watch_ctx,
                  std::map<std::string, std::shared_ptr<idleSession>> sessions, std::shared_ptr<EventQueue> queue);
  // Cancels and force-closes the sessions and waits for them within the
  // close bound; the number that did not finish.
  static int endSessions(const std::map<std::string, std::shared_ptr<idleSession>>& sessions);

  const std::shared_ptr<const Config> cfg_;

  mutable std::mutex client_mu_;  // guards client_ (held only to read or swap it)
  std::shared_ptr<kestiva::imap::Client> client_;

  std::mutex idleMu;  // guards idleSessions
  std::map<std::string, std::shared_ptr<idleSession>> idleSessions;

  struct spawned {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex threads_mu_;  // guards threads_, tracker_stops_, destroying_
  std::vector<spawned> threads_;
  std::vector<CancelFunc> tracker_stops_;
  bool destroying_ = false;
};

}  // namespace kestiva::mailprovider::imap
