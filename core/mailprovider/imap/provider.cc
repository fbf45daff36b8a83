// The IMAP provider's command-connection operations: ids, record
// conversion, connecting, fetching, flags, moves and sending.
#include "core/mailprovider/imap/provider.h"

#include <charconv>
#include <chrono>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/mailheader/message_id.h"
#include "core/mailprovider/imap/internal.h"
#include "core/smtp/smtp_client.h"

namespace kestiva::mailprovider::imap {

namespace kimap = kestiva::imap;

// Carries out mailbox operations on one shared IMAP client and sends mail over SMTP from the same
// configuration. Connect stores the client in client_, current() hands out a shared reference to
// it, and Close takes it away again, after which mailbox calls that need it return the
// not-connected error. Messages are named outside as "validity:uid"; calls on a stored id split
// it, hold a RequireUIDValidity scope while the client works, and translate or skip a refusal.
// Fetched records go back through convertFetchedMessages with the folder's validity put into their
// ids. Sending needs no prior Connect, since it never touches client_.
const char kNotConnectedText[] = "imap provider: not connected (call Connect first)";

namespace {

Error NotConnected() { return Error::New(kNotConnectedText); }

// True when the whole of `s` is an unsigned decimal that fits 32 bits. from_chars takes no sign,
// blank or prefix and stops at the first foreign character, so the end pointer must be checked
// too: "12x" stops after "12" and is refused. *out may already hold 12 by then, so callers may
// read it only after true. Leading zeros are accepted.
bool ParseU32(std::string_view s, uint32_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Called after ParseU32 has refused `s`, to tell apart two causes by parsing again in 64 bits.
// "4294967296" parses whole here, so it was a number too large for 32 bits and is reported as out
// of range.
Error NumberError(std::string_view s) {
  // The from_chars verdict in the words of a number parser.
  uint64_t big = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), big);
  if (ec == std::errc() && p == s.data() + s.size()) {
    return Errorf("parsing %s: value out of range", Quote(s).c_str());
  }
  // The empty text lands here as well: from_chars finds no digits in it, so "7:" is reported as a
  // UID with invalid syntax.
  return Errorf("parsing %s: invalid syntax", Quote(s).c_str());
}

}  // namespace

// ---- Ids and records ----------------------------------------------------------

std::string FormatMessageID(uint32_t validity, uint32_t uid) {
  // Inverse of parseProviderMessageID: validity 7 and UID 42 give "7:42". Stored ids and cursors
  // share this form, so a change here makes those already stored unreadable.
  return std::to_string(validity) + ":" + std::to_string(uid);
}

// Accepts a UID of 0, because cursors use this parser too and an empty or fresh cursor is
// legitimate. Callers that address one message go through addressFromMessageID, which refuses it.
Result<ParsedID> parseProviderMessageID(const std::string& text) {
  if (text.empty()) return ParsedID{};
  size_t colon = text.find(':');
  // Exactly one colon is allowed. Without the second search "7:42:1" would get as far as the
  // number parser and be reported as a bad UID rather than a bad format.
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
    return Fail(Error::New("invalid format (expected '<validity>:<uid>')"));
  }
  // Both views point into `text`, so no copies are made; they are used up before the function
  // returns. For "7:42" the colon is at 1, `a` is "7" and `b` starts at 2 with length 2.
  std::string_view a(text.data(), colon), b(text.data() + colon + 1, text.size() - colon - 1);
  ParsedID out;
  if (!ParseU32(a, &out.validity)) return Fail(Wrap("parse validity", NumberError(a)));
  if (!ParseU32(b, &out.uid)) return Fail(Wrap("parse uid", NumberError(b)));
  return out;
}

// Turns a stored id into something the client can act on. The empty text parses without error as
// (0, 0), so the UID check is what refuses it here; "7:0" is refused in the same way.
Result<ParsedID> addressFromMessageID(const std::string& text) {
  auto p = parseProviderMessageID(text);
  if (!p) return Fail(Wrap("parse provider message id " + Quote(text), p.error()));
  if (p->uid == 0) return Fail(Errorf("empty uid in provider message id %s", Quote(text).c_str()));
  return p;
}

Result<uint32_t> uidFromMessageID(const std::string& text) {
  auto p = addressFromMessageID(text);
  if (!p) return Fail(p.error());
  return p->uid;
}

// Meant to be applied before Wrap, so that the operation's name is put around the translated
// error. A successful result matches neither client error and passes through as it came, which
// lets callers hand over a client call's return value directly.
Error refusalOr(const Error& err) {
  if (Is(err, kimap::ErrUIDValidityChanged)) return Error::WithCause(err.Message(), ErrStaleUIDValidity);
  if (!Is(err, kimap::ErrMailboxUnavailable)) return err;
  Error out = Error::WithCause(err.Message(), ErrFolderUnavailable);
  // A server status carried by the client's error is copied onto the new one. Replacing the error
  // without this would keep the text but lose the status for callers that look up the payload.
  if (const kimap::StatusError* st = FindPayload<kimap::StatusError>(err)) {
    out = Error::WithPayload(err.Message(), *st, ErrFolderUnavailable);
  }
  // The server's refusal, as its connection recorded it, stays the record.
  if (const AttemptOutcome* o = OutcomeOf(err)) out = WithOutcome(out, *o);
  return out;
}

// `validity` must be the one the folder had when the records were fetched, as it goes into each id
// unchecked. Order and count are kept: one record out for one in.
std::vector<ProviderMessage> convertFetchedMessages(std::vector<kimap::FetchedMessage> in, uint32_t validity) {
  std::vector<ProviderMessage> out;
  out.reserve(in.size());
  for (auto& m : in) {
    ProviderMessage p;
    p.MessageID = FormatMessageID(validity, m.UID);
    // Two different ids: MessageID is the provider's "validity:uid", while RFCMessageID is the
    // header's value without its angle brackets, left at its default when the message has none.
    if (m.MessageID) p.RFCMessageID = mailheader::StripAngles(*m.MessageID);
    // A message without a date gets the empty text, so the record itself does not show whether the
    // field was missing or empty.
    p.Date = m.Date.value_or("");
    p.ReceivedAt = std::move(m.InternalDate);
    if (m.Attachments) p.Attachments = std::move(*m.Attachments);
    // Headers, flags, preview and list headers are the same data on both
    // sides: moved over whole.
    static_cast<mailheader::MessageSummary&>(p) = std::move(m);
    out.push_back(std::move(p));
  }
  return out;
}

// ---- Life cycle -----------------------------------------------------------------

Provider::Provider(Config cfg) : cfg_(std::make_shared<const Config>(std::move(cfg))) {}

// Shutdown runs in a fixed order: mark the provider as going and stop the trackers, close sessions
// and client, then join. Joining first could wait on threads still blocked on a connection that
// Close has yet to end.
Provider::~Provider() {
  std::vector<spawned> threads;
  {
    std::lock_guard lk(threads_mu_);
    destroying_ = true;
    for (auto& stop : tracker_stops_) stop();
  }
  (void)Close();
  {
    std::lock_guard lk(threads_mu_);
    // The list is swapped out so that the joins run without threads_mu_; a thread that needs the
    // mutex to finish would otherwise deadlock with the join. The joins cannot be left out, as
    // destroying a joinable std::thread terminates the process.
    threads.swap(threads_);
  }
  // Everything was cancelled and force-closed above, so these end promptly.
  for (auto& t : threads) t.thread.join();
}

// Runs `fn` on a new thread owned by threads_, and uses the occasion to collect threads that have
// ended. Without that the list would grow with each Ping until the destructor ran.
void Provider::spawn(std::function<void()> fn) {
  // Shared between the list entry and the thread, because the entry may be moved to another place
  // while the thread is still running.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<spawned> reaped;
  {
    std::lock_guard lk(threads_mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      // The flag is stored after fn() returns, so a thread seen as finished has nothing left but
      // to exit, and joining it below is short. Those still running stay in the list for a later
      // call or the destructor.
      if (it->finished->load()) {
        reaped.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    threads_.push_back(spawned{std::thread([fn = std::move(fn), finished] {
                                 fn();
                                 finished->store(true);
                               }),
                               finished});
  }
  // Joined after the lock is released, so other callers of spawn do not wait for these exits.
  for (auto& t : reaped) t.thread.join();
}

// Returns a shared reference and drops the lock before the caller starts any network work. A Close
// from another thread may empty client_ in the meantime, but the client object lives until the
// caller lets go of it.
Result<std::shared_ptr<kimap::Client>> Provider::current() const {
  std::lock_guard lk(client_mu_);
  if (!client_) return Fail(NotConnected());
  return client_;
}

Error Provider::Connect(const Context& ctx) { return connectWith(ctx, cfg_->imapOptions); }

// Works on a copy of the configured options: cfg_ is shared and const, and the step limits and
// callback belong to this one attempt.
Error Provider::ConnectInSteps(const Context& ctx, Duration reach, Duration sign_in,
                               std::function<void()> sign_in_sent) {
  kimap::ConnectOptions opts = cfg_->imapOptions;
  opts.reach = reach;
  opts.sign_in = sign_in;
  opts.sign_in_sent = std::move(sign_in_sent);
  return connectWith(ctx, opts);
}

// Common path of both Connect forms. An existing client makes this a successful no-op, and `opts`
// is then not looked at. The login runs without client_mu_, so current() and Close are not held up
// by a slow server; client_ is set only after the login has succeeded, so a failed attempt leaves
// it empty.
Error Provider::connectWith(const Context& ctx, const kimap::ConnectOptions& opts) {
  {
    std::lock_guard lk(client_mu_);
    if (client_) return {};
  }
  std::shared_ptr<kimap::Client> c;
  if (cfg_->authMode == AuthMode::AuthModeOAuth) {
    auto got = connectOAuth(ctx, opts);
    if (!got) return got.error();
    c = *got;
  } else {
    auto got = kimap::Client::ConnectWithHandler(ctx, cfg_->host, static_cast<uint16_t>(cfg_->port), cfg_->email,
                                                 cfg_->password, {}, opts);
    if (!got) return Wrap("imap connect", got.error());
    c = *got;
  }
  std::lock_guard lk(client_mu_);
  client_ = std::move(c);
  return {};
}

// Signs in with the refresher's token and, if the server rejects that token, once more with a
// forcibly refreshed one. There is no loop: a second rejection is returned as the "oauth retry"
// error.
Result<std::shared_ptr<kimap::Client>> Provider::connectOAuth(const Context& ctx, const kimap::ConnectOptions& opts) {
  if (!cfg_->refresher) return Fail(Error::New("imap connect (oauth): no token refresher configured"));
  auto token = cfg_->refresher->AccessToken(ctx);
  if (!token) return Fail(Wrap("get access token", token.error()));
  auto login = [&](const std::string& t) {
    return kimap::Client::ConnectWithToken(ctx, cfg_->host, static_cast<uint16_t>(cfg_->port), cfg_->email, t, opts);
  };
  auto c = login(*token);
  if (c) return c;
  // Other failures, such as an unreachable host, return at once; a new token would not cure them
  // and would cost a needless refresh.
  if (!Is(c.error(), kimap::ErrOAuthTokenRejected)) return Fail(Wrap("imap connect (oauth)", c.error()));
  auto fresh = cfg_->refresher->ForceRefresh(ctx);
  if (!fresh) return Fail(Wrap("force refresh", fresh.error()));
  auto again = login(*fresh);
  if (!again) return Fail(Wrap("imap connect (oauth retry)", again.error()));
  return again;
}

// Noop takes no context, so it runs on its own thread and the wait for its result is what `ctx`
// limits. When `ctx` ends first, the whole connection is closed, which means a timed-out Ping
// leaves the provider disconnected until the next Connect.
Error Provider::Ping(const Context& ctx) {
  auto c = current();
  if (!c) return c.error();
  // Room for one result lets the thread deliver and exit even when nobody is receiving any more.
  // The shared pointer keeps the channel alive for such a late answer, after Ping has returned.
  auto result = std::make_shared<Channel<Error>>(1);
  // The lambda holds its own reference to the client, so the object outlives the Close below for
  // as long as Noop is still running.
  spawn([c = *c, result] { result->TrySend(c->Noop()); });
  auto got = result->Recv(ctx);
  if (got) return Wrap("imap noop", *got);
  (void)Close();
  return Wrap("imap noop", ctx.Err());
}

// Ends the idle sessions first, then the command client. Both are swapped out under their locks,
// so a repeated call finds nothing left and returns no error, and the waiting happens with neither
// lock held.
Error Provider::Close() {
  std::map<std::string, std::shared_ptr<idleSession>> sessions;
  {
    std::lock_guard lk(idleMu);
    sessions.swap(idleSessions);
  }
  // A count above zero means sessions that had not ended within the time limit. It is logged and
  // not returned, so Close goes on to the client regardless.
  if (int left = endSessions(sessions)) {
    Logf("imap provider: Close gave up waiting on %d idle session(s) after %s", left,
         FormatDuration(kCloseWaitTimeout).c_str());
  }
  std::shared_ptr<kimap::Client> c;
  {
    std::lock_guard lk(client_mu_);
    c.swap(client_);
  }
  if (!c) return {};
  return c->Close();
}

// ---- Folders and lists ------------------------------------------------------------

Result<uint32_t> Provider::currentUIDValidity(const std::string& folder) {
  auto c = current();
  // Avoids a round trip in the usual case of a call right after a fetch from the same folder.
  // Otherwise the server is asked through GetFolderUIDNext, which also reports the validity.
  if (!c) return Fail(c.error());
  // The fetch just run left the folder selected: its validity is known.
  if (auto v = (*c)->SelectedUIDValidity(folder)) return *v;
  auto info = (*c)->GetFolderUIDNext(folder);
  if (!info) return Fail(Wrap("get uid validity", info.error()));
  return info->uid_validity;
}

Result<std::vector<ProviderFolder>> Provider::ListFolders(const Context&) {
  auto c = current();
  if (!c) return Fail(c.error());
  auto stats = (*c)->GetAllFolderStats();
  if (!stats) return Fail(Wrap("list folders", stats.error()));
  std::vector<ProviderFolder> out;
  for (const auto& s : *stats) {
    ProviderFolder f;
    f.Name = s.Name;
    // One unreadable folder does not fail the list: it is returned with its name and error, and
    // its State stays at the defaults. Callers have to look at Error before using State.
    if (s.Error) {
      f.Error = *s.Error;
    } else {
      uint32_t v = s.UIDValidity.value_or(0);
      f.State.Identity = std::to_string(v);
      // The cursor is written like a message id, but its UID is the next one to be assigned.
      // Validity 7 with next UID 42 gives "7:42", which ListNewMessages later splits to start at
      // 42. Values the server did not report become 0.
      f.State.NextCursor = FormatMessageID(v, s.UIDNext.value_or(0));
      f.State.MessageCount = s.Exists;
    }
    out.push_back(std::move(f));
  }
  return out;
}

Result<mailprovider::FolderState> Provider::FolderState(const Context&, const std::string& folder) {
  auto c = current();
  if (!c) return Fail(c.error());
  auto st = (*c)->GetFolderState(folder);
  if (!st) return Fail(Wrap("folder state", st.error()));
  mailprovider::FolderState out;
  out.Identity = std::to_string(st->uid_validity);
  out.NextCursor = FormatMessageID(st->uid_validity, st->uid_next);
  out.MessageCount = st->messages;
  out.HighestModSeq = st->highest_mod_seq;
  return out;
}

// Flag changes after `mod_seq`. A value of 0 means there is no starting point and gives
// ErrNotSupported, though a missing connection is reported before that.
Result<std::vector<FlagChange>> Provider::ChangesSince(const Context&, const std::string& folder, uint64_t mod_seq) {
  auto c = current();
  if (!c) return Fail(c.error());
  if (mod_seq == 0) return Fail(ErrNotSupported);
  auto changed = (*c)->FetchFlagsChangedSince(folder, mod_seq);
  if (!changed) return Fail(Wrap("changes since", changed.error()));
  std::vector<FlagChange> out;
  // With nothing changed no ids have to be built, so the validity is not asked for and cannot fail
  // the call.
  if (changed->empty()) return out;
  auto v = currentUIDValidity(folder);
  if (!v) return Fail(v.error());
  for (const auto& f : *changed) {
    out.push_back(FlagChange{FormatMessageID(*v, f.UID), MessageFlags{f.IsSeen, f.IsFlagged, f.ModSeq}});
  }
  return out;
}

Result<std::vector<ProviderMessage>> Provider::ListRecentMessages(const Context&, const std::string& folder,
                                                                  int limit) {
  auto c = current();
  if (!c) return Fail(c.error());
  // A zero or negative limit is passed as 0. The check has to come before the cast, which would
  // turn -1 into 4294967295.
  auto got = (*c)->FetchRecentMessages(folder, limit > 0 ? static_cast<uint32_t>(limit) : 0);
  if (!got) return Fail(Wrap("list recent messages", got.error()));
  // Asked after the fetch on purpose: the folder is then normally still selected, and its validity
  // comes without another command.
  auto v = currentUIDValidity(folder);
  if (!v) return Fail(v.error());
  return convertFetchedMessages(std::move(got->first), *v);
}

Result<std::vector<ProviderMessage>> Provider::ListNewMessages(const Context&, const std::string& folder,
                                                               const std::string& cursor) {
  auto c = current();
  if (!c) return Fail(c.error());
  // An empty cursor is valid and parses to UID 0, which is how a folder is listed for the first
  // time. A malformed one fails before anything is sent.
  auto parsed = parseProviderMessageID(cursor);
  if (!parsed) {
    return Fail(
        Error::WithCause("parse since cursor " + Quote(cursor) + ": " + parsed.error().Message(), parsed.error()));
  }
  auto got = (*c)->FetchNewMessagesRange(folder, parsed->uid, 0);
  if (!got) return Fail(Wrap("list new messages", got.error()));
  auto v = currentUIDValidity(folder);
  if (!v) return Fail(v.error());
  return convertFetchedMessages(std::move(*got), *v);
}

Result<std::vector<ProviderMessage>> Provider::ListNewMessagesRange(const Context& ctx, const std::string& folder,
                                                                    uint32_t lowest_uid, uint32_t highest_uid) {
  // The two zeros stand for no following range.
  return ListNewMessagesRangeThen(ctx, folder, lowest_uid, highest_uid, 0, 0);
}

// Lists one UID range and tells the client which range the caller will want next. Only the first
// range's messages are returned here.
Result<std::vector<ProviderMessage>> Provider::ListNewMessagesRangeThen(const Context&, const std::string& folder,
                                                                        uint32_t lowest_uid, uint32_t highest_uid,
                                                                        uint32_t next_lowest, uint32_t next_highest) {
  auto c = current();
  if (!c) return Fail(c.error());
  // The validity comes from the SELECT the client sends right after the
  // fetch, in the same flight as the preview fetches.
  auto got = (*c)->FetchRangeForSync(folder, lowest_uid, highest_uid, next_lowest, next_highest);
  if (!got) {
    return Fail(Wrap("list new messages range [" + std::to_string(lowest_uid) + "," + std::to_string(highest_uid) + "]",
                     got.error()));
  }
  // The messages may have arrived, but without a validity no ids can be formed for them, so the
  // whole call fails.
  if (got->validity_error) return Fail(got->validity_error);
  return convertFetchedMessages(std::move(got->messages), got->uid_validity);
}

namespace {

// Uses the validity delivered with the search result itself, so ids and UIDs belong together and
// currentUIDValidity is not needed.
std::vector<std::string> IDsOf(const kimap::Client::SearchResult& r) {
  std::vector<std::string> out;
  out.reserve(r.uids.size());
  for (uint32_t uid : r.uids) out.push_back(FormatMessageID(r.uid_validity, uid));
  return out;
}

}  // namespace

Result<std::vector<std::string>> Provider::ListMessageIDsSince(const Context&, const std::string& folder,
                                                               TimePoint since) {
  auto c = current();
  if (!c) return Fail(c.error());
  auto r = (*c)->UIDSearchSince(folder, since);
  if (!r) return Fail(Wrap("uid search since", r.error()));
  return IDsOf(*r);
}

// Counts the hits of the same search that ListMessageIDsSince runs, without building the id texts.
Result<int64_t> Provider::CountMessagesSince(const Context&, const std::string& folder, TimePoint since) {
  auto c = current();
  if (!c) return Fail(c.error());
  auto r = (*c)->UIDSearchSince(folder, since);
  if (!r) return Fail(Wrap("uid search since", r.error()));
  return static_cast<int64_t>(r->uids.size());
}

Result<std::vector<std::string>> Provider::ListMessageIDsRange(const Context&, const std::string& folder,
                                                               TimePoint from, TimePoint to) {
  auto c = current();
  if (!c) return Fail(c.error());
  auto r = (*c)->UIDSearchRange(folder, from, to);
  if (!r) return Fail(Wrap("uid search range", r.error()));
  return IDsOf(*r);
}

Result<std::vector<std::string>> Provider::ListAllMessageIDs(const Context&, const std::string& folder) {
  auto c = current();
  if (!c) return Fail(c.error());
  auto r = (*c)->UIDSearchAll(folder);
  if (!r) return Fail(Wrap("list all message ids", r.error()));
  return IDsOf(*r);
}

Result<FolderIndex> Provider::ListFolderIndex(const Context&, const std::string& folder) {
  auto c = current();
  if (!c) return Fail(c.error());
  auto index = (*c)->ListMessageIndex(folder);
  if (!index) return Fail(Wrap("list folder index", index.error()));
  // Identity and the ids both come from the one index reply, so the number before the colon in
  // each id equals Identity.
  FolderIndex out;
  out.Identity = std::to_string(index->uid_validity);
  out.Messages.reserve(index->entries.size());
  for (auto& e : index->entries) {
    out.Messages.push_back(
        IndexedMessage{FormatMessageID(index->uid_validity, e.uid), std::move(e.message_id), std::move(e.internal_date)});
  }
  return out;
}

// ---- Single messages -----------------------------------------------------------------
//
// Every operation that names a message by a stored id asks the client to
// refuse the UID when the folder's UIDVALIDITY is no longer the id's: after
// a mailbox was recreated the same UID names another message, and a fetch,
// flag, move or expunge by it would reach that one.

Result<MessageBody> Provider::FetchBody(const Context&, const std::string& folder, const std::string& id) {
  auto c = current();
  if (!c) return Fail(c.error());
  auto at = addressFromMessageID(id);
  if (!at) return Fail(at.error());
  // The returned scope has to stay in a named variable: its lifetime covers the fetch below. As a
  // discarded temporary it would end with this statement, before the UID is used. The other
  // single-message operations rely on the same pattern.
  auto scope = (*c)->RequireUIDValidity(folder, at->validity);
  auto start = std::chrono::steady_clock::now();
  auto body = (*c)->FetchMessageBody(folder, at->uid);
  auto wait = std::chrono::steady_clock::now() - start;
  // Fetches that take longer than a second are logged whether or not they succeeded, since the
  // error check comes afterwards.
  if (wait > std::chrono::seconds(1)) {
    Logf("imap_pool: slow FETCH BODY folder=%s uid=%u wait=%s", Quote(folder).c_str(), at->uid,
         FormatDuration(std::chrono::round<std::chrono::milliseconds>(wait)).c_str());
  }
  if (!body) {
    // A message that is gone becomes the provider layer's own error, unwrapped, so callers can
    // tell it from a stale validity or an unavailable folder.
    if (Is(body.error(), kimap::ErrMessageNotFound)) return Fail(ErrNotFoundAtPointer);
    return Fail(Wrap("fetch body", refusalOr(body.error())));
  }
  return MessageBody{body->Plain, body->HTML, {}};
}

Result<std::string> Provider::FetchRawSource(const Context&, const std::string& folder, const std::string& id) {
  auto c = current();
  if (!c) return Fail(c.error());
  auto at = addressFromMessageID(id);
  if (!at) return Fail(at.error());
  auto scope = (*c)->RequireUIDValidity(folder, at->validity);
  auto raw = (*c)->FetchRawSource(folder, at->uid);
  if (!raw) {
    if (Is(raw.error(), kimap::ErrMessageNotFound)) return Fail(ErrNotFoundAtPointer);
    return Fail(Wrap("fetch raw source", refusalOr(raw.error())));
  }
  return raw;
}

Result<std::string> Provider::FetchAttachment(const Context&, const std::string& folder, const std::string& id,
                                              const std::string& part_id) {
  auto c = current();
  if (!c) return Fail(c.error());
  auto at = addressFromMessageID(id);
  if (!at) return Fail(at.error());
  auto scope = (*c)->RequireUIDValidity(folder, at->validity);
  auto got = (*c)->FetchAttachment(folder, at->uid, part_id);
  if (!got) return Fail(Wrap("fetch attachment", refusalOr(got.error())));
  return got;
}

Result<std::vector<AttachmentInfo>> Provider::FetchAttachmentMetadata(const Context&, const std::string& folder,
                                                                      const std::string& id) {
  auto c = current();
  if (!c) return Fail(c.error());
  auto at = addressFromMessageID(id);
  if (!at) return Fail(at.error());
  auto scope = (*c)->RequireUIDValidity(folder, at->validity);
  auto got = (*c)->FetchAttachmentMetadata(folder, at->uid);
  if (!got) return Fail(Wrap("fetch attachment metadata", refusalOr(got.error())));
  return got;
}

namespace {

// The UIDs of valid ids (UID not 0) by the validity they were recorded
// under, in input order; the others are dropped.
std::map<uint32_t, std::vector<uint32_t>> UIDsByValidity(const std::vector<std::string>& ids) {
  // Grouping is needed because a RequireUIDValidity scope covers one validity at a time. "7:1",
  // "9:4", "7:3" become 7 → {1, 3} and 9 → {4}; the map then yields groups in ascending validity,
  // not in input order.
  std::map<uint32_t, std::vector<uint32_t>> groups;
  for (const auto& id : ids) {
    auto p = parseProviderMessageID(id);
    if (p && p->uid != 0) groups[p->validity].push_back(p->uid);
  }
  return groups;
}

}  // namespace

// Fetches id groups one validity at a time and can return messages and an error together. If
// nothing arrived, the first failure is returned wrapped with `what`; if something did, that
// failure comes unwrapped beside the messages. Ids that are malformed or stale cause no error, so
// a list made up of them gives an empty result without one. Callers must not drop the messages
// just because *err is set.
std::vector<ProviderMessage> Provider::fetchByIDs(const Context& ctx, const std::string& folder,
                                                  const std::vector<std::string>& ids, bool envelopes_only,
                                                  const char* what, Error* err) {
  *err = {};
  auto c = current();
  if (!c) {
    *err = c.error();
    return {};
  }
  std::vector<ProviderMessage> out;
  Error fetch_err;
  // Ids recorded under a validity the folder no longer has name nothing
  // now: they are left out, as messages the server does not have.
  for (const auto& [validity, uids] : UIDsByValidity(ids)) {
    auto scope = (*c)->RequireUIDValidity(folder, validity);
    std::vector<kimap::FetchedMessage> got;
    Error group_err;
    if (envelopes_only) {
      std::vector<kimap::FetchedMessage> partial;
      // On failure the envelopes received so far are in `partial` and are used below. FetchByUIDs
      // has no such output, so its failed group contributes nothing.
      auto r = (*c)->FetchEnvelopesByUIDs(folder, uids, &partial);
      if (r) {
        got = std::move(*r);
      } else {
        group_err = r.error();
        got = std::move(partial);
      }
    } else {
      auto r = (*c)->FetchByUIDs(folder, uids, IsBackgroundPriority(ctx));
      if (r) {
        got = std::move(*r);
      } else {
        group_err = r.error();
      }
    }
    // With the folder now at validity 9, ids "7:1" and "9:4" form two groups: the first is refused
    // and skipped here, the second is fetched, and the call ends with one message and no error.
    if (group_err && Is(group_err, kimap::ErrUIDValidityChanged)) continue;
    if (group_err && got.empty()) {
      // Keeps the first error and goes on, so a failing group does not cost the messages of the
      // later ones.
      if (!fetch_err) fetch_err = group_err;
      continue;
    }
    auto v = currentUIDValidity(folder);
    if (!v) {
      *err = v.error();
      return {};
    }
    // Reached with an error only when part of the group arrived: the messages are added and the
    // error is remembered for the end.
    if (group_err && !fetch_err) fetch_err = group_err;
    for (auto& m : convertFetchedMessages(std::move(got), *v)) out.push_back(std::move(m));
  }
  if (fetch_err && out.empty()) {
    *err = Wrap(what, fetch_err);
    return {};
  }
  // A partial fetch hands back what arrived together with its error.
  *err = fetch_err;
  return out;
}

std::vector<ProviderMessage> Provider::FetchByMessageIDs(const Context& ctx, const std::string& folder,
                                                         const std::vector<std::string>& ids, Error* err) {
  return fetchByIDs(ctx, folder, ids, false, "fetch by message ids", err);
}

std::vector<ProviderMessage> Provider::FetchRecipientsByMessageIDs(const Context& ctx, const std::string& folder,
                                                                   const std::vector<std::string>& ids, Error* err) {
  return fetchByIDs(ctx, folder, ids, true, "fetch recipients", err);
}

Result<std::map<std::string, MessageFlags>> Provider::FetchFlags(const Context&, const std::string& folder,
                                                                 const std::vector<std::string>& ids) {
  std::map<std::string, MessageFlags> out;
  // No ids is an empty answer even without a connection, which is why this comes before current().
  if (ids.empty()) return out;
  auto c = current();
  if (!c) return Fail(c.error());
  for (const auto& [validity, uids] : UIDsByValidity(ids)) {
    auto scope = (*c)->RequireUIDValidity(folder, validity);
    auto flags = (*c)->FetchFlagsBulk(folder, uids);
    // Another validity's UIDs name other messages now: theirs are absent,
    // as flags of messages the server no longer has are.
    if (!flags && Is(flags.error(), kimap::ErrUIDValidityChanged)) continue;
    if (!flags) return Fail(Wrap("fetch flags", flags.error()));
    // Keys are built anew from the numbers, so an id written "007:42" is found under "7:42".
    // Messages for which the client returns no flags have no entry, and callers must expect
    // missing keys.
    for (const auto& f : *flags) {
      out[FormatMessageID(validity, f.UID)] = MessageFlags{f.IsSeen, f.IsFlagged, f.ModSeq};
    }
  }
  return out;
}

// ---- Changes -----------------------------------------------------------------------------

Error Provider::MarkRead(const Context&, const std::string& folder, const std::string& id, bool read) {
  auto c = current();
  if (!c) return c.error();
  auto at = addressFromMessageID(id);
  if (!at) return at.error();
  auto scope = (*c)->RequireUIDValidity(folder, at->validity);
  // The new state goes in as `read`: true sets \Seen, false removes it.
  return Wrap("mark read", refusalOr((*c)->SetFlag(folder, at->uid, "\\Seen", read)));
}

Error Provider::MarkFlagged(const Context&, const std::string& folder, const std::string& id, bool flagged) {
  auto c = current();
  if (!c) return c.error();
  auto at = addressFromMessageID(id);
  if (!at) return at.error();
  auto scope = (*c)->RequireUIDValidity(folder, at->validity);
  return Wrap("mark flagged", refusalOr((*c)->SetFlag(folder, at->uid, "\\Flagged", flagged)));
}

// Like MarkRead, but hands back the modification sequence the client reports for the change.
Result<uint64_t> Provider::MarkReadModSeq(const Context&, const std::string& folder, const std::string& id, bool read) {
  auto c = current();
  if (!c) return Fail(c.error());
  auto at = addressFromMessageID(id);
  if (!at) return Fail(at.error());
  auto scope = (*c)->RequireUIDValidity(folder, at->validity);
  auto r = (*c)->SetFlagModSeq(folder, at->uid, "\\Seen", read);
  if (!r) return Fail(Wrap("mark read", refusalOr(r.error())));
  return r;
}

Result<uint64_t> Provider::MarkFlaggedModSeq(const Context&, const std::string& folder, const std::string& id,
                                             bool flagged) {
  auto c = current();
  if (!c) return Fail(c.error());
  auto at = addressFromMessageID(id);
  if (!at) return Fail(at.error());
  auto scope = (*c)->RequireUIDValidity(folder, at->validity);
  auto r = (*c)->SetFlagModSeq(folder, at->uid, "\\Flagged", flagged);
  if (!r) return Fail(Wrap("mark flagged", refusalOr(r.error())));
  return r;
}

// Sets or clears \Seen group by group, in ascending validity. The first failing group ends the
// call with its error, and changes already made in earlier groups stay.
Error Provider::MarkReadBulk(const Context&, const std::string& folder, const std::vector<std::string>& ids,
                             bool read) {
  if (ids.empty()) return {};
  auto c = current();
  if (!c) return c.error();
  std::map<uint32_t, std::vector<uint32_t>> groups;
  for (const auto& id : ids) {
    // Malformed ids and those with UID 0 are passed over without an error; if none remain, the
    // call succeeds without sending anything.
    if (auto at = addressFromMessageID(id)) groups[at->validity].push_back(at->uid);
  }
  for (const auto& [validity, uids] : groups) {
    auto scope = (*c)->RequireUIDValidity(folder, validity);
    if (Error err = (*c)->SetFlagBulk(folder, uids, "\\Seen", read)) return Wrap("mark read bulk", refusalOr(err));
  }
  return {};
}

Result<std::string> Provider::MoveMessage(const Context&, const std::string& from, const std::string& id,
                                          const std::string& to) {
  auto c = current();
  if (!c) return Fail(c.error());
  auto at = addressFromMessageID(id);
  if (!at) return Fail(at.error());
  // A start value that lets the result outlive the inner block; Move overwrites it.
  Result<uint32_t> moved = uint32_t{0};
  {
    // The requirement belongs to the source folder, so its scope is closed before the target
    // folder's validity is looked up.
    auto scope = (*c)->RequireUIDValidity(from, at->validity);
    moved = (*c)->Move(from, at->uid, to);
  }
  if (!moved) return Fail(Wrap("move message", refusalOr(moved.error())));
  // The empty text means the message was moved but its new id is not known. A failed validity
  // lookup below gives the same answer, because reporting an error after a completed move could
  // make a caller repeat it.
  if (*moved == 0) return std::string();
  auto v = currentUIDValidity(to);
  if (!v) return std::string();
  return FormatMessageID(*v, *moved);
}

Error Provider::DeleteMessage(const Context&, const std::string& folder, const std::string& id) {
  auto c = current();
  if (!c) return c.error();
  auto at = addressFromMessageID(id);
  if (!at) return at.error();
  auto scope = (*c)->RequireUIDValidity(folder, at->validity);
  return Wrap("delete message", refusalOr((*c)->Expunge(folder, at->uid)));
}

Error Provider::CreateFolder(const Context&, const std::string& name) {
  auto c = current();
  if (!c) return c.error();
  return (*c)->CreateFolder(name);
}

Error Provider::RenameFolder(const Context&, const std::string& old_name, const std::string& new_name) {
  auto c = current();
  if (!c) return c.error();
  return (*c)->RenameFolder(old_name, new_name);
}

Error Provider::AppendToSent(const Context&, const std::string& folder, const std::string& raw) {
  // Both arguments are checked before the connection, so a wrong call gives the same error whether
  // connected or not.
  if (folder.empty()) return Error::New("append to sent: empty folder");
  if (raw.empty()) return Error::New("append to sent: empty message");
  auto c = current();
  if (!c) return Wrap("append to sent", c.error());
  // Stored as already read, so the user's own sent mail does not show up as unread.
  return (*c)->AppendToFolder(folder, raw, {"\\Seen"});
}

Error Provider::AppendDraft(const Context&, const std::string& folder, const std::string& raw) {
  if (folder.empty()) return Error::New("append to drafts: empty folder");
  if (raw.empty()) return Error::New("append to drafts: empty message");
  auto c = current();
  if (!c) return Wrap("append to drafts", c.error());
  return (*c)->AppendToFolder(folder, raw, {"\\Draft"});
}

Result<std::optional<MessageLocation>> Provider::FindByRFCMessageID(const Context& ctx, const std::string& message_id,
                                                                    const std::vector<std::string>& folders) {
  auto c = current();
  if (!c) return Fail(c.error());
  // The folder listing below does not receive `ctx`, so a call that is already cancelled is
  // stopped here.
  if (Error err = ctx.Err()) return Fail(err);
  std::vector<std::string> boxes = folders;
  // An empty list means every folder the server lists, not none.
  if (boxes.empty()) {
    auto listed = (*c)->ListFolders();
    if (!listed) return Fail(Wrap("list folders for find", listed.error()));
    boxes = std::move(*listed);
  }
  auto found = (*c)->FindMessageByRFCMessageID(ctx, message_id, boxes);
  if (!found) return Fail(Wrap("find by message-id", refusalOr(found.error())));
  // Not finding the message is a successful answer with an empty optional; errors are left for
  // searches that failed.
  if (!found->found) return std::optional<MessageLocation>();
  return std::optional<MessageLocation>(
      MessageLocation{found->mailbox, FormatMessageID(found->uid_validity, found->uid)});
}

// ---- Sending -----------------------------------------------------------------------------

Result<std::string> Provider::SendMessage(const Context& ctx, const std::vector<std::string>& recipients,
                                          const std::string& raw, const std::string&, const std::string&) {
  if (Error err = sendMessage(ctx, recipients, raw)) return Fail(err);
  // SMTP sending yields no provider id here, so success is the empty text.
  return std::string();
}

// Sends through SMTP with either a token or the password, after checking recipients and message.
// The OAuth path follows connectOAuth: one forced refresh and one more attempt.
Error Provider::sendMessage(const Context& ctx, const std::vector<std::string>& recipients, const std::string& raw) {
  if (recipients.empty()) return Error::New("send: no recipients");
  if (raw.empty()) return Error::New("send: empty message");
  if (cfg_->authMode == AuthMode::AuthModeOAuth) {
    if (!cfg_->refresher) return Error::New("send (oauth): no token refresher configured");
    auto token = cfg_->refresher->AccessToken(ctx);
    if (!token) return Wrap("send: get access token", token.error());
    Error err = smtp::SendWithToken(ctx, cfg_->smtpHost, cfg_->smtpPort, cfg_->email, *token, recipients, raw);
    // Limited to a rejected token, where sign-in failed before any message was handed over.
    // Repeating after other errors could deliver the same mail twice.
    if (err && Is(err, smtp::ErrXOAUTH2TokenRejected)) {
      auto fresh = cfg_->refresher->ForceRefresh(ctx);
      if (!fresh) return Wrap("send: force refresh", fresh.error());
      err = smtp::SendWithToken(ctx, cfg_->smtpHost, cfg_->smtpPort, cfg_->email, *fresh, recipients, raw);
    }
    return Wrap("send (oauth)", err);
  }
  if (cfg_->password.empty()) return Error::New("send: no password configured");
  return Wrap("send", smtp::Send(ctx, cfg_->smtpHost, cfg_->smtpPort, cfg_->email, cfg_->password, recipients, raw));
}

}  // namespace kestiva::mailprovider::imap
