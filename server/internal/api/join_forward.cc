// Joining by mailbox, the part the relay starts: a forwarded request is
// answered at once with 202 and handled in the background. The hub finds
// the user who holds the address, applies the limits, answers through the
// relay with a 1024-byte blob (sealed "pending", or random bytes when it
// refuses or does not serve the address, so the relay cannot tell), writes
// the notice into the account's Sent folder and the code mail, and posts
// the "approved" answer whose pairing code only a reader of the notice can
// open.
#include <exception>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/join/answer.h"
#include "core/join/join.h"
#include "core/join/notice.h"
#include "core/join/pake.h"
#include "core/keys/bytes.h"
#include "server/internal/api/internal.h"
#include "server/internal/api/join_book.h"
#include "server/internal/transport/transport.h"

namespace kestiva::server::api {

// Owned by value, because the HTTP request is gone when the background task reads it. received is
// taken before the thread starts, so a slow start counts against the request's life.
struct Server::JoinParsed {
  join::ParsedRequest req;
  std::string ip_tag;
  TimePoint received{};
  std::string name_box;
};

namespace {

std::string Short(const std::string& rid) { return rid.substr(0, 8); }

std::string Cut200(const std::string& s) {
  if (s.size() <= 200) return s;
  return std::string(CutUTF8(s, 200)) + "...";
}

// Turns an error text into a short reason by searching it for known phrases, ignoring case. The
// first match wins, so the order matters: "join notice: provider: credential expired" gives
// "no_credential", since that test comes before the provider one. A text with none of the phrases
// becomes "write".
std::string NoticeFailReason(const std::string& err) {
  const std::string t = ToLowerASCII(err);
  auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
  if (has("cannot write into the sent folder")) return "unsupported_provider";
  if (has("no sent folder") || has("no sent mailbox")) return "no_sent_folder";
  if (has("credential")) return "no_credential";
  if (has("join notice: account")) return "unknown_account";
  if (has("join notice: provider")) return "provider";
  if (has("join notice: connect")) return "connect";
  return "write";
}

}  // namespace

Server::JoinBook& Server::joinBook() {
  std::call_once(join_once_, [this] { join_ = std::make_shared<JoinBook>(); });
  return *join_;
}

TimePoint Server::joinNow() const { return (JoinClock != nullptr ? JoinClock : clock)->Now(); }

// The count goes up before the thread starts, so whoever waits on book.tasks cannot miss a task
// that has not run yet. The detached thread holds a reference to the book, which must outlive it.
// An exception leaving fn would end the process, so callers catch inside the function they pass.
void Server::joinTask(std::function<void(const Context&)> fn) {
  JoinBook& book = joinBook();
  book.tasks.Add();
  std::thread([&book, fn = std::move(fn)] {
    fn(book.life);
    book.tasks.Done();
  }).detach();
}

void Server::joinForward(net::ServerRequest& r, net::ResponseWriter& w) {
  const transport::Class cls = transport::Classify(r);
  // The marker header alone is not enough; the connection must also be of the loopback or relay
  // class. Other callers get a 404 before the body is looked at.
  if (r.headers.Get("X-Kestiva-Relay-Join") != "1" ||
      (cls != transport::Class::kLoopback && cls != transport::Class::kRelay)) {
    return net::NotFound(r, w);
  }
  if (r.body.size() > 16384) return Plain(w, 400, "bad request");
  auto f = join::ParseForwardJSON(r.body);
  if (!f) return Plain(w, 400, "bad request");
  auto parsed = join::ParseForward(f->RequestID, f->Email, f->DevicePub, f->DeviceName, f->Nonce, f->IPTag,
                                   f->EmailTag, f->QueuedAt, f->Supersedes);
  if (!parsed || !join::ValidRequestID(f->RequestID)) return Plain(w, 400, "bad request");
  JoinParsed jp{std::move(*parsed), std::string(TrimSpace(f->IPTag)), joinNow(), std::move(f->NameBox)};
  // The status is the same whether or not the address is served here, because nothing has been
  // looked up yet. The task owns its id and parsed request, as f and r do not outlive this call.
  w.SetStatus(202);
  joinTask([this, rid = f->RequestID, jp = std::move(jp)](const Context&) {
    try {
      processJoin(rid, jp);
    } catch (const std::exception& e) {
      Logf("join: panic handling a request: %s", e.what());
    } catch (...) {
      Logf("join: panic handling a request: unknown fault");
    }
    if (JoinProcessed) JoinProcessed(rid);
  });
}

// Lateness is not a failure: past the window this posts nothing and returns an empty Error, while
// a missing hook is reported as an error. An age equal to the window still gets its answer.
Error Server::postJoinAnswer(const Context& ctx, const std::string& rid, const std::string& blob, TimePoint base) {
  if (!JoinAnswer) return Error::New("join: no relay answer path");
  // A request that waited in the relay's queue gets no first answer: its
  // device is no longer listening for one.
  if (joinNow() - base > kJoinFirstAnswerWindow) return {};
  return JoinAnswer(ctx, rid, blob, "first");
}

// Passes through the same window test as the sealed answer, so a request that waited too long gets
// no first answer whether it is refused or accepted. A failed post is dropped, as no later step
// depends on it.
void Server::postDecoy(const Context& ctx, const std::string& rid, TimePoint base) {
  Ignore(postJoinAnswer(ctx, rid, join::RandomBytes(join::kAnswerSize), base));
}

// Runs one request from start to end. The order carries the rules: admission comes before the
// pending answer, and the notice must be written before the code mail and the approved answer go
// out. An early return leaves the later steps undone.
void Server::processJoin(const std::string& rid, const JoinParsed& jp) {
  // The 30 seconds bound the relay posts, which take ctx. Placing the notice and sending the code
  // mail do not take it, so time spent there leaves less for the approved answer.
  auto [ctx, cancel] = WithTimeout(joinBook().life, std::chrono::seconds(30));
  struct Ends {
    CancelFunc& fn;
    ~Ends() { fn(); }
  } ends{cancel};
  const join::ParsedRequest& req = jp.req;
  TimePoint base = jp.received;
  TimePoint expires = base + kJoinLiveLife;
  const bool queued = req.QueuedAt.has_value();
  if (queued) {
    // A queue time ahead of this clock must not lengthen the request's life, so the earlier of the
    // two counts. Received at 12:00 and queued at 11:50 gives a base of 11:50; a stated 12:05
    // gives 12:00.
    base = std::min(*req.QueuedAt, jp.received);
    if (jp.received - base > kJoinQueuedLife) {
      return;
    }
    expires = base + kJoinQueuedLife;
  }
  const std::string hub_id = E2E != nullptr ? E2E->HubID() : "";
  if (E2E == nullptr || hub_id.empty()) {
    postDecoy(ctx, rid, base);
    return;
  }
  std::optional<JoinAccount> owner =
      req.Email.empty() ? joinOwnerByTag(req.EmailTag, req.Nonce) : joinOwner(req.Email);
  // No held record here, unlike in refuse() below: there is no user whose list could show it.
  if (!owner) {
    postDecoy(ctx, rid, base);
    return;
  }
  const std::string& user = owner->UserID;
  const std::string& account = owner->Account;
  joinHeldDropBefore(user, account, base, rid);
  if (!req.Supersedes.empty()) joinCloseSuperseded(req.Supersedes, user, account);
  const TimePoint hold_until = base + std::chrono::hours(24);
  const std::string hub_pk = E2E->Identity.Public();
  std::string device_name = req.DeviceName.empty() ? "New device" : req.DeviceName;
  // A box that does not open is no error: the name chosen above stays, which is "New device" when
  // the forward had none in clear. The box is opened with the stored account, not with text from
  // the forward.
  if (!jp.name_box.empty()) {
    // The relay sends the name sealed to whoever knows the address.
    if (auto opened = join::OpenDeviceName(req.Nonce, owner->Account, req.DevicePub, jp.name_box)) {
      device_name = *opened;
    }
  }
  // To the relay a refusal looks like the first answer to an accepted request; the held record is
  // what keeps it visible on the user's side. It needs a known owner, so the returns above cannot
  // use it.
  auto refuse = [&] {
    postDecoy(ctx, rid, base);
    joinHeldPut(rid, user, account, device_name, base, hold_until);
  };
  if (Store == nullptr || Sealer == nullptr) {
    // K and the code are kept sealed; without the vault there is nowhere
    // to keep them (and no engine to write the notice either).
    Logf("join: rid=%s no vault to keep the request in", Short(rid).c_str());
    return refuse();
  }

  // K and the code stay with this processing in the clear; the book keeps
  // them sealed for the other processes.
  const std::string key = join::RandomBytes(32);
  const std::string code = join::NewCode();
  store::JoinPending p;
  p.RequestID = rid;
  p.UserID = user;
  p.Account = account;
  p.DeviceName = device_name;
  p.DevicePub = req.DevicePub;
  p.Nonce = req.Nonce;
  p.IPTag = jp.ip_tag;
  p.SAS = join::SAS(hub_pk, req.DevicePub, req.Nonce);
  p.CreatedAt = UnixMillis(base);
  p.ExpiresAt = UnixMillis(expires);
  // The row is stored before the notice exists, with Placing set; NoticeFailed() or Placed() below
  // reports how the writing ended.
  p.Placing = true;
  auto sealed_key = Sealer->SealAt(JoinKeyPlace(user, rid), key);
  auto sealed_code = Sealer->SealAt(JoinCodePlace(user, rid), code);
  if (!sealed_key || !sealed_code) {
    Logf("join: rid=%s seal the request's key: %s", Short(rid).c_str(),
         (!sealed_key ? sealed_key.error() : sealed_code.error()).Message().c_str());
    return refuse();
  }
  p.SealedKey = std::move(*sealed_key);
  p.SealedCode = std::move(*sealed_code);

  // Admission, from the user's live requests and the address's marks.
  const int64_t base_ms = p.CreatedAt;
  // Weighs this request against the two lists and returns a verdict with the ids it replaces; it
  // changes nothing itself. A live request from the same address and network is replaced if
  // strictly older, and drops out of the counts. One with the same millisecond or a later one sets
  // newer and refuses this request, so a delayed forward cannot push out its successor.
  auto decide = [&](const std::vector<store::JoinPending>& live_reqs, const std::vector<store::JoinMark>& marks) {
    store::JoinVerdict v;
    std::set<std::string> replaced;
    bool newer = false;
    int live = 0, same_address = 0;
    for (const store::JoinPending& other : live_reqs) {
      const bool addr = EqualFoldASCII(other.Account, account);
      if (addr && other.IPTag == jp.ip_tag) {
        if (other.CreatedAt < base_ms) {
          replaced.insert(other.RequestID);
          continue;
        }
        newer = true;
      }
      ++live;
      if (addr) ++same_address;
    }
    // Notice marks: at most 5 an address a day, 3 from one network, and a
    // network's next only once its earlier ones were superseded or are
    // being replaced now.
    size_t tag_marks = 0;
    bool outstanding = false;
    // A mark can outlast its request. Say net-a has one mark, for r1. While r1 is live and older,
    // it is in replaced and the mark does not block. Once r1 has expired it is absent from
    // live_reqs, replaced stays empty and outstanding becomes true, so net-a is refused until the
    // mark is superseded or no longer listed.
    for (const store::JoinMark& m : marks) {
      if (m.Tag != jp.ip_tag) continue;
      ++tag_marks;
      if (!m.Superseded && !replaced.count(m.RequestID)) outstanding = true;
    }
    const bool notice_ok = marks.size() < kJoinNoticesPerDay && !outstanding && tag_marks < kJoinNoticesPerNetwork;
    v.accept = !newer && live < kJoinMaxLivePerUser && same_address < kJoinMaxLivePerAddress && notice_ok;
    v.replaced.assign(replaced.begin(), replaced.end());
    return v;
  };
  auto admitted = Store->Joins().Admit(UnixMillis(joinNow()), p, decide);
  if (!admitted) {
    Logf("join: rid=%s keep the request: %s", Short(rid).c_str(), admitted.error().Message().c_str());
    return refuse();
  }
  if (*admitted == store::JoinAdmission::kRepeated) return;  // a repeated forward: ignored
  if (*admitted == store::JoinAdmission::kRefused) return refuse();
  // Written as soon as the request is admitted: if the approved answer does not reach the relay,
  // the record remains for the held list. joinAutoApprove drops it on success.
  joinHeldPut(rid, user, account, device_name, base, hold_until);

  join::Answer pending;
  pending.Kind = "pending";
  pending.RequestID = rid;
  pending.HubID = hub_id;
  pending.HubURL = JoinHubURL;
  if (auto sealed = join::SealAnswerV2(&E2E->Identity, p.DevicePub, "", pending)) {
    // ErrNewerRequest ends this request before its notice or code mail is written. Other post
    // errors are just logged, because the notice and the typed code still let the device join.
    if (Error e = postJoinAnswer(ctx, rid, *sealed, base)) {
      if (Is(e, join::ErrNewerRequest)) {
        joinCloseSuperseded(rid, user, account);
        return;
      }
      Logf("join: post pending answer: %s", e.Message().c_str());
    }
  }
  // Another task may have replaced this request while the answer was being posted. The look comes
  // before the notice, so a request already replaced by now leaves none in the mailbox.
  if (joinRowSuperseded(rid)) {
    return;
  }

  join::Notice n;
  n.Email = account;
  n.RequestID = rid;
  n.DeviceName = p.DeviceName;
  n.Time = base;
  n.Location = JoinLocation;
  n.HubID = hub_id;
  n.HubPK = hub_pk;
  n.SAS = p.SAS;
  n.Proof = join::Proof(p.Nonce, rid, p.DevicePub, hub_pk);
  n.Key = key;
  Error placed;
  if (auto built = join::BuildNotice(n)) {
    placed = placeJoinNotice(user, account, built->raw, join::NoticeProps(n), built->message_id);
  } else {
    placed = built.error();
  }
  // placed holds an Error, so true here means the notice was not written. K then has no way to the
  // device, so the code mail and the approval are skipped too.
  if (placed) {
    if (Error e = Store->Joins().NoticeFailed(rid)) {
      Logf("join: rid=%s drop the failed request: %s", Short(rid).c_str(), e.Message().c_str());
    }
    const std::string masked = join::RedactIn(placed.Message(), account);
    const std::string reason = NoticeFailReason(placed.Message());
    Logf("join: rid=%s write notice into Sent for %s failed (%s): %s", Short(rid).c_str(),
         join::RedactEmail(account).c_str(), reason.c_str(), masked.c_str());
    OrderedJson d;
    d["account"] = account;
    d["reason"] = reason;
    d["error"] = Cut200(placed.Message());
    Emit("join_notice_failed", "warn", user,
         "Kestiva could not write the join notice into the Sent folder of " + account +
             ". The new device cannot join this way.",
         DumpJSON(d));
    return;
  }

  // A request closed meanwhile has lost its code: no code mail for it.
  auto now_row = Store->Joins().Get(rid, UnixMillis(joinNow()));
  // Just a row read back without its sealed code empties the mailed code. A failed lookup or an
  // absent row keeps it.
  const std::string mail_code = now_row && *now_row && (*now_row)->SealedCode.empty() ? "" : code;
  bool code_mail = false;
  Error mailed;
  if (auto built = join::BuildCodeMail(account, p.DeviceName, mail_code, base, JoinLocation, expires)) {
    mailed = sendJoinCodeMail(user, account, built->raw, built->message_id);
  } else {
    mailed = built.error();
  }
  if (mailed) {
    Logf("join: rid=%s send the pairing code email for %s failed: %s (the device can still join from the notice)",
         Short(rid).c_str(), join::RedactEmail(account).c_str(), join::RedactIn(mailed.Message(), account).c_str());
    OrderedJson d;
    d["account"] = account;
    d["error"] = Cut200(mailed.Message());
    Emit("join_code_mail_failed", "warn", user, "Kestiva could not send the pairing code email to " + account + ".",
         DumpJSON(d));
  } else {
    code_mail = true;
  }
  // A false result, like an error, ends the processing with no event and no approval. The event
  // comes before the approval, so the user hears of the request even when the relay cannot be
  // reached.
  auto placed_now = Store->Joins().Placed(rid, UnixMillis(joinNow()));
  if (!placed_now) Logf("join: rid=%s note the notice placed: %s", Short(rid).c_str(), placed_now.error().Message().c_str());
  if (!placed_now || !*placed_now) return;
  OrderedJson d;
  d["device"] = p.DeviceName;
  d["requestId"] = rid;
  d["queued"] = queued;
  d["notice"] = true;
  d["codeMail"] = code_mail;
  Emit("join_request", "info", user, "a new device asks to join", DumpJSON(d));
  joinAutoApprove(ctx, p, key);
}

// Mints a pairing code bound to K and the device key, then posts it sealed under K. This phase has
// no age limit, which is how a queued request still gets its approval. A failure leaves the held
// record in place, except when the relay reports a newer request.
void Server::joinAutoApprove(const Context& ctx, const store::JoinPending& p, const std::string& key) {
  if (Auth == nullptr || !JoinAnswer) return;
  const std::string bind = join::BindTag(key, p.DevicePub);
  auto code = Auth->MintBoundPairingCode(p.UserID, bind);
  if (!code) {
    Logf("join: rid=%s mint the pairing code: %s", Short(p.RequestID).c_str(), code.error().Message().c_str());
    return;
  }
  if (Error e = Store->Joins().AddBind(p.RequestID, bind, UnixMillis(joinNow()))) {
    Logf("join: rid=%s note the pairing code: %s", Short(p.RequestID).c_str(), e.Message().c_str());
  }
  join::Answer a;
  a.Kind = "approved";
  a.RequestID = p.RequestID;
  a.HubID = E2E->HubID();
  a.HubURL = JoinHubURL;
  a.PairCode = *code;
  auto sealed = join::SealAnswerV2(&E2E->Identity, p.DevicePub, key, a);
  if (!sealed) return;
  if (Error e = JoinAnswer(ctx, p.RequestID, *sealed, "action")) {
    if (Is(e, join::ErrNewerRequest)) {
      Logf("join: rid=%s superseded at the relay: closing it", Short(p.RequestID).c_str());
      joinCloseSuperseded(p.RequestID, p.UserID, p.Account);
    } else {
      Logf("join: rid=%s post the approved answer: %s (the typed code still works)", Short(p.RequestID).c_str(),
           e.Message().c_str());
    }
    return;
  }
  if (auto r = Store->Joins().Release(p.RequestID); !r) {
    Logf("join: rid=%s note the slot released: %s", Short(p.RequestID).c_str(), r.error().Message().c_str());
  }
  joinHeldDrop(p.RequestID);
}

void Server::joinCloseSuperseded(const std::string& rid, const std::string& user_id, const std::string& account) {
  bool closed = false;
  if (Store != nullptr) {
    auto r = Store->Joins().Supersede(rid, user_id, account, UnixMillis(joinNow()));
    if (!r) Logf("join: rid=%s close the superseded request: %s", Short(rid).c_str(), r.error().Message().c_str());
    closed = r && *r;
  }
  joinHeldDrop(rid);
  if (closed) {
    Logf("join: rid=%s superseded by a newer request for %s: closed", Short(rid).c_str(),
         join::RedactEmail(account).c_str());
  }
}

// No store, a failed lookup and an unknown id count as not superseded, so a store fault does not
// stop a request halfway.
bool Server::joinRowSuperseded(const std::string& rid) {
  if (Store == nullptr) return false;
  auto row = Store->Joins().Get(rid, UnixMillis(joinNow()));
  return row && *row && (*row)->Superseded;
}

bool Server::joinBindSuperseded(const std::string& bind_tag) {
  if (bind_tag.empty() || Store == nullptr) return false;
  auto r = Store->Joins().BindSuperseded(bind_tag, UnixMillis(joinNow()));
  if (!r) Logf("join: look the claim's request up: %s", r.error().Message().c_str());
  return r && *r;
}

std::vector<JoinAccount> Server::joinAccounts() {
  if (JoinAccounts) return JoinAccounts();
  std::vector<JoinAccount> out;
  if (Store == nullptr) return out;
  auto users = Store->AllUserIDs();
  if (!users) return out;
  for (const std::string& u : *users) {
    auto addrs = Store->StandinAccounts(u);
    if (!addrs) continue;
    for (const std::string& a : *addrs) out.push_back(JoinAccount{u, a});
  }
  return out;
}

std::optional<JoinAccount> Server::joinOwner(const std::string& address) {
  if (JoinOwner) return JoinOwner(address);
  const std::string_view want = TrimSpace(address);
  std::optional<JoinAccount> found;
  for (JoinAccount& a : joinAccounts()) {
    if (!EqualFoldASCII(TrimSpace(a.Account), want)) continue;
    // Two users holding one address: neither is served, since a join
    // approved for the wrong one would hand that user's hub to a stranger.
    if (found && found->UserID != a.UserID) {
      Logf("join: %s is held by more than one user; refusing to join by it", join::RedactEmail(address).c_str());
      return std::nullopt;
    }
    if (!found) found = std::move(a);
  }
  return found;
}

// The address is not in the forward, so the tag is rebuilt for the known accounts with the
// request's nonce and compared in constant time. Two holders are treated as in joinOwner.
std::optional<JoinAccount> Server::joinOwnerByTag(const std::string& tag, const std::string& nonce) {
  std::optional<JoinAccount> found;
  for (JoinAccount& a : joinAccounts()) {
    if (!keys::ConstantTimeEqual(join::EmailTag(nonce, a.Account), tag)) continue;
    if (found && found->UserID != a.UserID) return std::nullopt;
    if (!found) found = std::move(a);
  }
  return found;
}

// Tries the hook, then the process that runs the user's engine, then the engine here. A true
// result from callEngineOwner means the work was done there. Its error is returned without trying
// the local engine, so a notice whose fate is unknown is not written a second time.
Error Server::placeJoinNotice(const std::string& user_id, const std::string& account, const std::string& raw,
                              const std::map<std::string, std::string>& props, const std::string& message_id) {
  if (JoinNotice) return JoinNotice(user_id, account, raw, props, message_id);
  Json call = {{"account", account}, {"raw", raw}, {"props", props}};
  auto elsewhere = callEngineOwner(user_id, "/internal/join/notice", call.dump());
  if (!elsewhere) return elsewhere.error();
  if (*elsewhere) return {};
  if (Engine == nullptr) return Error::New("no sync engine to write mail");
  return Engine->PlaceJoinNotice(user_id, account, raw, props);
}

Error Server::sendJoinCodeMail(const std::string& user_id, const std::string& account, const std::string& raw,
                               const std::string& message_id) {
  if (JoinCodeMail) return JoinCodeMail(user_id, account, raw, message_id);
  Json call = {{"account", account}, {"raw", raw}, {"messageId", message_id}};
  auto elsewhere = callEngineOwner(user_id, "/internal/join/code-mail", call.dump());
  if (!elsewhere) return elsewhere.error();
  if (*elsewhere) return {};
  if (Engine == nullptr) return Error::New("no sync engine to send mail");
  return Engine->SendJoinCodeMail(user_id, account, raw, message_id);
}

// Runs in the background with 15 seconds of its own, so the caller does not wait for the relay,
// and a returned error is just logged. The catch-all keeps a throwing hook from ending the
// process.
void Server::releaseJoinSlot(const std::string& rid) {
  if (!JoinRelease) return;
  joinTask([hook = JoinRelease, rid](const Context& life) {
    try {
      auto [ctx, cancel] = WithTimeout(life, std::chrono::seconds(15));
      if (Error e = hook(ctx, rid)) Logf("join: release the relay slot: %s", e.Message().c_str());
      cancel();
    } catch (...) {
    }
  });
}

void Server::joinHeldPut(const std::string& rid, const std::string& user_id, const std::string& account,
                         const std::string& device_name, TimePoint created, TimePoint hold_until) {
  if (Store == nullptr) return;
  store::JoinHeld h{rid, user_id, account, device_name, UnixMillis(created), UnixMillis(hold_until)};
  if (Error e = Store->PutJoinHeld(UnixMillis(joinNow()), h)) Logf("join: keep the held record: %s", e.Message().c_str());
}

void Server::joinHeldDrop(const std::string& rid) {
  if (Store == nullptr) return;
  if (Error e = Store->DeleteJoinHeld(rid)) Logf("join: drop the held record: %s", e.Message().c_str());
}

// kept is the id of the request being processed, so a repeated forward does not clear its own
// record.
void Server::joinHeldDropBefore(const std::string& user_id, const std::string& account, TimePoint before,
                                const std::string& kept) {
  if (Store == nullptr) return;
  if (Error e = Store->DeleteJoinHeldBefore(user_id, account, UnixMillis(before), kept)) {
    Logf("join: drop older held records: %s", e.Message().c_str());
  }
}

}  // namespace kestiva::server::api
