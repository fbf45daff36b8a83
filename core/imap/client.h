// The IMAP client: one logged-in connection and the synchronous operations
// the IMAP provider and the account set-up screens build on.
//
// A Client is made only by a successful login and is used by one caller at
// a time. Its operations are unbounded by themselves; callers bound them
// with RunBounded (or a bounded form below), which closes the connection
// when the time or the caller's context runs out, so a stuck server never
// holds a caller. A closed Client is never reopened: every later command
// fails with ErrConnectionClosed, which isConnDeadErr recognises, and the
// caller connects a new one.
//
// Clients are shared_ptr-owned so that work cut off by a bound can finish
// failing on the closed connection without touching freed memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/imap/connection.h"
#include "core/imap/envelope.h"
#include "core/imap/fetch_item.h"
#include "core/imap/mime.h"

namespace kestiva::imap {

// Fixed errors, compared with Is().
extern const Error ErrClientClosed;        // "imap: client closed"
extern const Error ErrOperationTimedOut;   // "imap: operation timed out (connection force-closed)"
extern const Error ErrAuthRateLimited;     // "imap: connection refused (rate limit / too many connections)"
extern const Error ErrOAuthTokenRejected;  // "imap: oauth access token rejected"
extern const Error ErrMessageNotFound;     // "imap: message not found at given UID"
// A UID was asked for under another UIDVALIDITY than the mailbox has now
// (see Client::RequireUIDValidity).
extern const Error ErrUIDValidityChanged;  // "imap: the mailbox's UIDVALIDITY changed since the UID was recorded"
// The server refused to open a mailbox (a tagged NO or BAD to SELECT): it
// may not exist, or not now (Dovecot refuses a mailbox being rebuilt, and a
// session whose mailbox was deleted under it). Matched with Is(); the error
// keeps the server's text and its StatusError.
extern const Error ErrMailboxUnavailable;  // "imap: the server would not open the mailbox"

// Bounds of the connection tests, shared with the IMAP settings service.
inline constexpr Duration kProbeConnectTimeout = std::chrono::seconds(20);
inline constexpr Duration kProbeStatsTimeout = std::chrono::seconds(20);
inline constexpr Duration kProbeLogoutTimeout = std::chrono::seconds(3);
// Connect limit of every dial (TCP and TLS together).
inline constexpr Duration kDialTimeout = std::chrono::seconds(30);

// One mailbox's SELECT data. Recent, Unseen and HighestModSeq are never
// filled. Error is set when the mailbox could not be read.
struct FolderStatus {
  std::string Name;
  uint32_t Exists = 0;
  uint32_t Recent = 0;
  std::optional<uint32_t> Unseen;
  std::optional<std::vector<std::string>> Flags;
  std::optional<std::vector<std::string>> PermanentFlags;
  std::optional<uint32_t> UIDValidity;
  std::optional<uint32_t> UIDNext;
  std::optional<uint64_t> HighestModSeq;
  std::optional<std::string> Error;
};

struct ConnectionResult {
  bool Success = false;
  std::string Message;
  std::optional<std::vector<FolderStatus>> Folders{};
};

struct MessageFlags {
  uint32_t UID = 0;
  bool IsSeen = false;
  bool IsFlagged = false;
  uint64_t ModSeq = 0;
};

// SELECT results.
struct SelectData {
  uint32_t exists = 0;
  uint32_t uid_validity = 0;
  uint32_t uid_next = 0;
  uint64_t highest_mod_seq = 0;
  std::vector<std::string> flags;
  std::vector<std::string> permanent_flags;
};

// One LIST entry.
struct MailboxInfo {
  std::string name;
  std::string delimiter;
  std::vector<std::string> attributes;             // as sent ("\HasNoChildren", "\Sent")
  bool HasAttribute(std::string_view attr) const;  // case-insensitive
};

// STATUS items that were returned; absent ones stay nullopt.
struct MailboxStatus {
  std::optional<uint32_t> messages, uid_next, uid_validity, unseen;
  std::optional<uint64_t> highest_mod_seq;
};

// SEARCH keys, joined by AND. Dates compare whole days of the internal date
// (Since/Before) or of the Date header (SentSince/SentBefore); the zero
// TimePoint means unset. Every string goes out quoted or as a literal.
struct SearchCriteria {
  TimePoint Since{}, Before{}, SentSince{}, SentBefore{};
  std::vector<std::pair<std::string, std::string>> Header;  // field, value
  std::vector<std::string> Body, Text;
  std::vector<std::string> Flag, NotFlag;          // "\Seen", "\Flagged"
  std::vector<std::pair<uint32_t, uint32_t>> UID;  // ranges; second 0 = "*"
  std::vector<SearchCriteria> Not;
  std::vector<std::vector<SearchCriteria>> Or;  // each entry holds two criteria
  // FROM, TO, CC, BCC and SUBJECT substring keys, one per term.
  std::vector<std::string> From, To, Cc, Bcc, Subject;
  // Gmail's X-GM-RAW query; only servers with X-GM-EXT-1 understand it.
  std::string GmailRaw;
};

// Options for every connect form. ca_file adds trusted roots (a private CA of
// a self-hosted server; tests).
struct ConnectOptions {
  std::string ca_file;
  CommandTrace trace{};  // optional; see connection.h
  // A connect in steps, each with its own bound under the caller's
  // context (zero: the caller's context bounds it all): reaching the
  // server (the dial, TLS and the greeting) within `reach`, then the
  // server's answer to LOGIN or AUTHENTICATE (and the capabilities read
  // after it) within `sign_in` of the sign-in going out, which
  // `sign_in_sent` (may be empty) is told of first.
  Duration reach{0};
  Duration sign_in{0};
  std::function<void()> sign_in_sent{};
};

// A running IDLE: the reader thread hands untagged data to the connection's
// handler until Close() ends the command or the connection drops.
class IdleCommand {
 public:
  ~IdleCommand();
  // Sends DONE and waits for the completion; the command's error, if any.
  Error Close();
  // Blocks until the IDLE ends (Close, server completion, dead connection):
  // a dropped connection is reported at once.
  Error Wait();

 private:
  friend class Client;
  struct State;
  std::shared_ptr<State> st_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();

  // ---- Connecting ---------------------------------------------------------
  // Password login (LOGIN). A guard refusal returns the guard's
  // ErrMailServerNotPublic itself; other dial failures are wrapped as "failed
  // to connect to IMAP server" and a refused login as "failed to login", the
  // cause kept. The context's deadline bounds dial, TLS, greeting and login.
  static Result<std::shared_ptr<Client>> Connect(const Context& ctx, const std::string& host, uint16_t port,
                                                 const std::string& email, const std::string& password,
                                                 const ConnectOptions& opts = {});
  static Result<std::shared_ptr<Client>> ConnectWithHandler(const Context& ctx, const std::string& host, uint16_t port,
                                                            const std::string& email, const std::string& password,
                                                            UnilateralHandler handler, const ConnectOptions& opts = {});
  // Token login (AUTHENTICATE XOAUTH2); refusals become ErrAuthRateLimited or
  // ErrOAuthTokenRejected.
  static Result<std::shared_ptr<Client>> ConnectWithToken(const Context& ctx, const std::string& host, uint16_t port,
                                                          const std::string& email, const std::string& access_token,
                                                          const ConnectOptions& opts = {});
  static Result<std::shared_ptr<Client>> ConnectWithHandlerAndToken(const Context& ctx, const std::string& host,
                                                                    uint16_t port, const std::string& email,
                                                                    const std::string& access_token,
                                                                    UnilateralHandler handler,
                                                                    const ConnectOptions& opts = {});
  // ConnectWithHandler without handler, bounded by 20 s; a late connection
  // is closed in the background.
  static Result<std::shared_ptr<Client>> ConnectProbe(const Context& ctx, const std::string& host, uint16_t port,
                                                      const std::string& email, const std::string& password,
                                                      const ConnectOptions& opts = {});

  // ---- Connection ---------------------------------------------------------
  Result<uint32_t> SelectFolder(const std::string& mailbox);
  Error Noop();
  Result<std::unique_ptr<IdleCommand>> StartIdle();
  // Safe from any thread; nothing when already closed.
  Error Close();
  // LOGOUT then close; on a LOGOUT failure the caller is expected to Close.
  Error Logout();
  bool HasConnection() const { return conn_ != nullptr; }
  bool HasCapability(std::string_view cap) const { return conn_ && conn_->HasCapability(cap); }
  const std::string& email() const { return email_; }

  // ---- Mailboxes, flags, search --------------------------------------------
  Result<std::vector<std::string>> ListFolders();
  // LIST with RETURN (SPECIAL-USE) when the server offers it, so Sent,
  // Drafts, Trash, Junk and Archive carry their attribute.
  Result<std::vector<MailboxInfo>> ListMailboxes();
  Result<MailboxStatus> Status(const std::string& mailbox);
  FolderStatus GetFolderStatus(const std::string& mailbox);
  Result<std::vector<FolderStatus>> GetAllFolderStats();
  struct UIDNextInfo {
    uint32_t uid_next = 0, uid_validity = 0, messages = 0;
  };
  Result<UIDNextInfo> GetFolderUIDNext(const std::string& mailbox);
  struct FolderStateInfo {
    uint32_t uid_next = 0, uid_validity = 0, messages = 0;
    uint64_t highest_mod_seq = 0;
  };
  Result<FolderStateInfo> GetFolderState(const std::string& mailbox);
  Result<std::vector<MessageFlags>> FetchFlagsChangedSince(const std::string& mailbox, uint64_t mod_seq);
  Result<std::vector<MessageFlags>> FetchFlagsBulk(const std::string& mailbox, const std::vector<uint32_t>& uids);
  Error SetFlag(const std::string& mailbox, uint32_t uid, const std::string& flag, bool add);
  // Chunks of 500 UIDs in the given order; the first failing chunk stops
  // the loop and its error is returned wrapped with how many UIDs were
  // already changed (the server's refusal stays the cause), the earlier
  // chunks staying applied. Selects only when the record names another mailbox.
  Error SetFlagBulk(const std::string& mailbox, const std::vector<uint32_t>& uids, const std::string& flag, bool add);
  Result<uint64_t> SetFlagModSeq(const std::string& mailbox, uint32_t uid, const std::string& flag, bool add);
  // The new UID in the destination, 0 when the server does not say.
  Result<uint32_t> Move(const std::string& mailbox, uint32_t uid, const std::string& dest);
  Result<uint32_t> Copy(const std::string& mailbox, uint32_t uid, const std::string& dest);
  Error Expunge(const std::string& mailbox, uint32_t uid);
  Error AppendToFolder(const std::string& mailbox, const std::string& raw, const std::vector<std::string>& flags);
  Error CreateFolder(const std::string& mailbox);
  Error RenameFolder(const std::string& old_name, const std::string& new_name);
  struct SearchResult {
    std::vector<uint32_t> uids;
    uint32_t uid_validity = 0;
  };
  Result<SearchResult> UIDSearchAll(const std::string& mailbox);
  // criteria may be null (ALL).
  Result<SearchResult> UIDSearchCriteria(const std::string& mailbox, const SearchCriteria* criteria);
  Result<SearchResult> UIDSearchSince(const std::string& mailbox, TimePoint since);
  Result<SearchResult> UIDSearchRange(const std::string& mailbox, TimePoint since, TimePoint before);
  struct FoundMessage {
    std::string mailbox;
    uint32_t uid = 0;
    uint32_t uid_validity = 0;
    bool found = false;
  };
  // The first of `mailboxes` holding a message with that Message-ID. A
  // mailbox the server refuses to open or search is passed over; when it
  // refuses every one, the refusal is the answer (ErrMailboxUnavailable when
  // it would not open them), since "not found" would say more than is
  // known. Any other failure (the connection lost) fails the search.
  Result<FoundMessage> FindMessageByRFCMessageID(const Context& ctx, const std::string& message_id,
                                                 const std::vector<std::string>& mailboxes);

  // ---- Message fetching ---------------------------------------------------
  // Chunks of 50 UIDs. Paced (background work): SELECT, then one chunk
  // after the other with the chunk pause between them. Unpaced: the
  // mailbox is selected only when it is not already, and every chunk goes
  // out at once, so the server answers them back to back. Either way a
  // chunk that fails to parse is recovered message by message.
  Result<std::vector<FetchedMessage>> FetchByUIDs(const std::string& mailbox, const std::vector<uint32_t>& uids,
                                                  bool paced = false);
  // On a failing chunk the earlier chunks' messages come back in *partial.
  Result<std::vector<FetchedMessage>> FetchEnvelopesByUIDs(const std::string& mailbox,
                                                           const std::vector<uint32_t>& uids,
                                                           std::vector<FetchedMessage>* partial = nullptr);
  Result<std::vector<FetchedMessage>> FetchNewMessages(const std::string& mailbox, uint32_t first_uid);
  Result<std::vector<FetchedMessage>> FetchNewMessagesRange(const std::string& mailbox, uint32_t first_uid,
                                                            uint32_t last_uid);
  // The range fetch of forward sync: FetchNewMessagesRange (first..last,
  // last 0 = no upper end) and the UIDVALIDITY read by a SELECT after the
  // fetch, pipelined: SELECT and list fetch go out together, and the
  // preview fetches, the second SELECT and, when then_first is not 0, the
  // list fetch of then_first..then_last are sent before the messages are
  // built, so the server works while we do. A following call for exactly
  // that range of the same mailbox takes the answer sent ahead, unless
  // another command ran in between (then it is fetched afresh). Errors as
  // FetchNewMessagesRange; a failed second SELECT leaves the messages and
  // sets validity_error ("get uid validity: ...").
  struct RangeFetch {
    std::vector<FetchedMessage> messages;
    uint32_t uid_validity = 0;
    Error validity_error;
  };
  Result<RangeFetch> FetchRangeForSync(const std::string& mailbox, uint32_t first, uint32_t last,
                                       uint32_t then_first = 0, uint32_t then_last = 0);
  Result<std::pair<std::vector<FetchedMessage>, SyncRange>> FetchRecentMessages(const std::string& mailbox,
                                                                                uint32_t count);
  Result<std::string> FetchRawSource(const std::string& mailbox, uint32_t uid);

  // ---- Bodies and attachments ---------------------------------------------
  Result<MessageBody> FetchMessageBody(const std::string& mailbox, uint32_t uid);
  Result<std::vector<AttachmentInfo>> FetchAttachmentMetadata(const std::string& mailbox, uint32_t uid);
  Result<std::string> FetchAttachment(const std::string& mailbox, uint32_t uid, const std::string& part);

  // ---- Header scans and the Sent mailbox (header_scan.cc) ----------------
  // UID SEARCH SINCE, sorted ascending; with limit > 0 only the highest
  // `limit` UIDs. Failures are wrapped as "select folder" or "uid search
  // since", the cause kept.
  Result<SearchResult> NewestUIDsSince(const std::string& mailbox, TimePoint since, int limit);
  // The named header fields of the given UIDs (BODY.PEEK, so nothing is
  // marked read), keyed by UID. Empty UIDs or names: an empty map and no
  // command at all.
  Result<std::map<uint32_t, std::string>> FetchHeaderFields(const std::string& mailbox,
                                                            const std::vector<uint32_t>& uids,
                                                            const std::vector<std::string>& names);
  struct HeaderFieldsResult {
    std::map<uint32_t, std::string> headers;
    uint32_t uid_validity = 0;
  };
  // The named header fields of the newest `count` messages by sequence
  // number, with the mailbox's UIDVALIDITY.
  Result<HeaderFieldsResult> FetchNewestHeaderFields(const std::string& mailbox, int count,
                                                     const std::vector<std::string>& names);
  // The whole header of one message; ErrMessageNotFound when the server
  // returns none. Selects every time.
  Result<std::string> FetchHeaderBlock(const std::string& mailbox, uint32_t uid);
  // Normalised Message-IDs of the INBOX messages whose header `name`
  // contains `value` (the server's substring match).
  Result<std::set<std::string>> InboxHeaderMessageIDs(const std::string& name, const std::string& value);
  struct SentMailboxChoice {
    std::string name;
    bool by_attribute = false;  // found by the server's \Sent marking
  };
  // The Sent mailbox: by SPECIAL-USE, or on servers without it the first
  // of `candidates` that exists. ErrNoSentMailbox when neither names one.
  Result<SentMailboxChoice> SentMailbox(const std::vector<std::string>& candidates);
  // The server speaks Gmail's extensions (X-GM-EXT-1).
  bool IsGmail() const { return HasCapability("X-GM-EXT-1"); }
  // ENABLE of fixed extension names ("QRESYNC"); names that are not plain
  // atoms are refused before sending. Send before SELECT.
  Error Enable(const std::vector<std::string>& extensions);

  // ---- UIDs of a recorded validity ----------------------------------------
  // A UID names a message only under the UIDVALIDITY it was recorded with
  // (RFC 3501 2.3.1.1). While the returned scope lives, every operation
  // that selects `mailbox` (or finds it selected already) first compares
  // the mailbox's UIDVALIDITY with `validity` and, when they differ, fails
  // with ErrUIDValidityChanged before any UID command is sent. A validity
  // of 0 (none recorded) requires nothing. One scope at a time, on the
  // caller's thread, like every operation of a Client.
  class ValidityScope {
   public:
    ~ValidityScope();
    ValidityScope(const ValidityScope&) = delete;
    ValidityScope& operator=(const ValidityScope&) = delete;

   private:
    friend class Client;
    explicit ValidityScope(Client& c) : c_(c) {}
    Client& c_;
  };
  [[nodiscard]] ValidityScope RequireUIDValidity(const std::string& mailbox, uint32_t validity);

  // One message of a mailbox as the folder index lists it.
  struct IndexEntry {
    uint32_t uid = 0;
    std::string message_id;     // NormalizeMessageID of the header; "" without one
    std::string internal_date;  // RFC 3339 in UTC; "" when the server sent none
  };
  struct MessageIndex {
    uint32_t uid_validity = 0;  // from the same SELECT as the UIDs
    std::vector<IndexEntry> entries;
  };
  // Every message of the mailbox: its UID, Message-ID and received time, in
  // one FETCH of the whole mailbox (peeking, so nothing is marked read).
  // What lets a client that lost its UIDs find its messages again.
  Result<MessageIndex> ListMessageIndex(const std::string& mailbox);

  // Pause between chunks of a paced FetchByUIDs; tests shorten it.
  void SetChunkPause(Duration d) { chunk_pause_ = d; }
  // The UIDVALIDITY of `mailbox` when it is the selected one (a mailbox's
  // UIDVALIDITY cannot change while it is selected); none otherwise.
  std::optional<uint32_t> SelectedUIDValidity(const std::string& mailbox) const;

 private:
  friend Error RunBounded(const std::shared_ptr<Client>&, const Context&, Duration,
                          const std::function<Error(Client&)>&);
  // The folder's tests check the selection record through it.
  friend class ClientTestPeer;
  Client() = default;
  static Result<std::shared_ptr<Client>> Login(const Context& ctx, const std::string& host, uint16_t port,
                                               const std::string& email, const std::string& secret, bool token,
                                               UnilateralHandler handler, const ConnectOptions& opts);
  // The connection or ErrConnectionClosed-style failure for a closed one.
  Result<std::shared_ptr<Connection>> Conn() const;
  Result<SelectData> Select(const std::string& mailbox, bool condstore);
  // Selects unless the record already names the mailbox.
  Result<SelectData> ensureSelected(const std::string& mailbox);
  const std::string& selectedFolder() const { return selected_folder_; }
  // FETCH (by UID unless by_uid is false) of fixed item text; a message
  // whose data does not parse fails the command after it completes.
  Result<std::vector<FetchItem>> UIDFetch(const std::string& set, const std::string& items, bool by_uid = true);
  void BuildMessages(const std::string& mailbox, const std::vector<FetchItem>& items, bool previews,
                     std::vector<FetchedMessage>* out);
  std::map<uint32_t, std::string> enrichPreviewsFromTextPart(const std::vector<FetchItem>& items);
  Result<std::vector<FetchItem>> fetchUIDsResilient(const std::vector<uint32_t>& uids, std::vector<uint32_t>* skipped);
  // The list fetches of all chunks in one flight; a chunk that fails to
  // parse is recovered after the flight. Dead connection: an error.
  Result<std::vector<FetchItem>> fetchChunksPipelined(const std::string& mailbox,
                                                      const std::vector<std::vector<uint32_t>>& chunks);
  // Records `mailbox` as selected (empty: none) with its validity.
  void noteSelected(const std::string& mailbox, uint32_t validity);
  // ErrUIDValidityChanged when a ValidityScope asks another validity of
  // `mailbox` than `got`.
  Error checkRequiredValidity(const std::string& mailbox, uint32_t got) const;
  Result<MessageBody> fetchBodyViaFullSource(uint32_t uid);
  std::optional<MessageBody> tryFetchBodyViaStructure(uint32_t uid);
  Result<SearchResult> Search(const std::string& mailbox, const Command& keys, const char* what);
  // One FETCH (UID FETCH when by_uid) of UID and the named header fields.
  Result<std::map<uint32_t, std::string>> collectHeaderFields(const std::string& set, bool by_uid,
                                                              const std::vector<std::string>& names);
  Error StoreFlags(const std::string& set, const std::string& flag, bool add, bool silent,
                   const Connection::UntaggedFn& on_untagged = {});

  // A list fetch sent ahead by FetchRangeForSync for the range a caller
  // said it asks for next.
  struct RangePrefetch;
  std::shared_ptr<RangePrefetch> prefetch_;

  std::shared_ptr<Connection> conn_;
  std::string email_;
  std::string selected_folder_;
  uint32_t selected_validity_ = 0;  // of selected_folder_; 0 when the server gave none
  // What the live ValidityScope asks (validity 0: no scope), and of the
  // operations of which thread: a connection shared by a fetch and a
  // store step beside it must not refuse the other's commands.
  mutable std::mutex required_mu_;  // guards the three below
  std::string required_mailbox_;
  uint32_t required_validity_ = 0;
  std::thread::id required_by_;
  Duration chunk_pause_ = std::chrono::milliseconds(200);
  // Ends when the client is closed, so a pause between chunks ends too.
  Context life_;
  CancelFunc end_life_;
};

// ---- Bounded operations -----------------------------------------------------
// Runs op on this thread under `timeout` and ctx. When either ends first the
// connection is closed, which makes the operation fail at once; the result
// is then ctx's error or ErrOperationTimedOut with " after <timeout>" added
// to its text. A null client or one without a connection gives
// ErrClientClosed without sending anything; an already-ended ctx returns its
// error and leaves the connection open. An exception escaping op becomes
// ErrOperationTimedOut with " (panic in imap op: <what>)" added to its text,
// and the connection stays open.
Error RunBounded(const std::shared_ptr<Client>& c, const Context& ctx, Duration timeout,
                 const std::function<Error(Client&)>& op);
Result<uint32_t> SelectFolderBounded(const std::shared_ptr<Client>& c, const Context& ctx, Duration timeout,
                                     const std::string& mailbox);
Result<std::vector<FolderStatus>> GetAllFolderStatsBounded(const std::shared_ptr<Client>& c, const Context& ctx,
                                                           Duration timeout);
// Succeeds at once for a null client; otherwise LOGOUT under the bound, then
// always closes.
Error LogoutBounded(const std::shared_ptr<Client>& c, const Context& ctx, Duration timeout);

// True when err shows the connection is gone.
bool isConnDeadErr(const Error& err);

// ---- Header scans and the Sent mailbox (header_scan.cc) ----------------------
// "imap: no \Sent mailbox"
extern const Error ErrNoSentMailbox;
// True when the server refused the command (a tagged NO or BAD anywhere in
// the chain); false for transport failures, timeouts, closed clients and
// the empty error.
bool IsCommandRefused(const Error& err);
// Trimmed, one leading "<" and one trailing ">" removed, lower-cased.
std::string NormalizeMessageID(std::string_view id);
// The normalised Message-ID of a header block; folded values are not
// joined, so an id folded onto the next line gives "".
std::string NormalizeMessageIDHeader(std::string_view header);

// ---- Connection tests -------------------------------------------------------
ConnectionResult TestConnection(const Context& ctx, const std::string& address, const std::string& password);
Error CheckConnection(const Context& ctx, const std::string& address, const std::string& password);
Error CheckConnectionAtHost(const Context& ctx, const std::string& host, uint16_t port, const std::string& address,
                            const std::string& password, const ConnectOptions& opts = {});
ConnectionResult TestConnectionAtHost(const Context& ctx, const std::string& host, uint16_t port,
                                      const std::string& address, const std::string& password,
                                      const ConnectOptions& opts = {});

}  // namespace kestiva::imap
