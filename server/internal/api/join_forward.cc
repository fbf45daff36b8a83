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

struct Server::JoinParsed {
  join::ParsedRequest req;
  std::string ip_tag;
  TimePoint received{};
};

namespace {

std::string Short(const std::string& rid) { return rid.substr(0, 8); }

std::string Cut200(const std::string& s) {
  if (s.size() <= 200) return s;
  return std::string(CutUTF8(s, 200)) + "...";
}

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

void Server::JoinBook::sweepLocked(TimePoint now) {
  for (auto it = reqs.begin(); it != reqs.end();) {
    const JoinPending& p = *it->second;
    const TimePoint end = p.binds.empty() ? p.Expires : p.Expires + std::chrono::minutes(10);
    it = now > end ? reqs.erase(it) : std::next(it);
  }
  for (auto it = joined.begin(); it != joined.end();) {
    std::erase_if(it->second, [&](const auto& j) { return now - j->At >= std::chrono::hours(24 * 7); });
    it = it->second.empty() ? joined.erase(it) : std::next(it);
  }
}

Server::JoinBook& Server::joinBook() {
  std::call_once(join_once_, [this] { join_ = std::make_shared<JoinBook>(); });
  return *join_;
}

TimePoint Server::joinNow() const { return (JoinClock != nullptr ? JoinClock : clock)->Now(); }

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
  JoinParsed jp{std::move(*parsed), std::string(TrimSpace(f->IPTag)), joinNow()};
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

Error Server::postJoinAnswer(const Context& ctx, const std::string& rid, const std::string& blob, TimePoint base) {
  if (!JoinAnswer) return Error::New("join: no relay answer path");
  // A request that waited in the relay's queue gets no first answer: its
  // device is no longer listening for one.
  if (joinNow() - base > kJoinFirstAnswerWindow) return {};
  return JoinAnswer(ctx, rid, blob, "first");
}

void Server::postDecoy(const Context& ctx, const std::string& rid, TimePoint base) {
  Ignore(postJoinAnswer(ctx, rid, join::RandomBytes(join::kAnswerSize), base));
}

void Server::processJoin(const std::string& rid, const JoinParsed& jp) {
  JoinBook& book = joinBook();
  auto [ctx, cancel] = WithTimeout(book.life, std::chrono::seconds(30));
  struct Ends {
    CancelFunc& fn;
    ~Ends() { fn(); }
  } ends{cancel};
  const join::ParsedRequest& req = jp.req;
  TimePoint base = jp.received;
  TimePoint expires = base + kJoinLiveLife;
  const bool queued = req.QueuedAt.has_value();
  if (queued) {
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

  std::shared_ptr<JoinPending> p;
  {
    std::lock_guard lock(book.mu);
    const TimePoint now = joinNow();
    book.sweepLocked(now);
    if (book.reqs.count(rid)) return;  // a repeated forward: ignored
    std::set<std::string> replaced;
    std::vector<std::shared_ptr<JoinPending>> replaced_reqs;
    bool newer = false;
    int live = 0, same_address = 0;
    for (auto& [id, other] : book.reqs) {
      if (other->UserID != user || other->done || now > other->Expires) continue;
      const bool addr = EqualFoldASCII(other->Account, account);
      if (addr && other->IPTag == jp.ip_tag) {
        if (other->Created < base) {
          replaced.insert(id);
          replaced_reqs.push_back(other);
          continue;
        }
        newer = true;
      }
      ++live;
      if (addr) ++same_address;
    }
    const std::string addr_key = ToLowerASCII(account);
    // Notice marks: at most 5 an address a day, 3 from one network, and a
    // network's next only once its earlier ones were superseded or are
    // being replaced now.
    std::vector<JoinNoticeMark>& marks = book.notices[addr_key];
    std::erase_if(marks, [&](const JoinNoticeMark& m) { return now - m.at >= std::chrono::hours(24); });
    size_t tag_marks = 0;
    bool outstanding = false;
    for (const JoinNoticeMark& m : marks) {
      if (m.tag != jp.ip_tag) continue;
      ++tag_marks;
      if (!m.superseded && !replaced.count(m.rid)) outstanding = true;
    }
    const bool notice_ok = marks.size() < kJoinNoticesPerDay && !outstanding && tag_marks < kJoinNoticesPerNetwork;
    if (newer || live >= kJoinMaxLivePerUser || same_address >= kJoinMaxLivePerAddress || !notice_ok) {
      p = nullptr;
    } else {
      for (auto& old : replaced_reqs) {
        old->done = true;
        old->released = true;
        for (JoinNoticeMark& m : marks) {
          if (m.rid == old->RequestID) m.superseded = true;
        }
      }
      p = std::make_shared<JoinPending>();
      p->RequestID = rid;
      p->UserID = user;
      p->Account = account;
      p->DeviceName = req.DeviceName.empty() ? "New device" : req.DeviceName;
      p->DevicePub = req.DevicePub;
      p->Nonce = req.Nonce;
      p->IPTag = jp.ip_tag;
      p->Key = join::RandomBytes(32);
      p->SAS = join::SAS(hub_pk, req.DevicePub, req.Nonce);
      p->Created = base;
      p->Expires = expires;
      p->placing = true;
      p->Code = join::NewCode();
      book.reqs[rid] = p;
      marks.push_back(JoinNoticeMark{now, jp.ip_tag, rid, false});
    }
  }
  const std::string device_name = req.DeviceName.empty() ? "New device" : req.DeviceName;
  if (!p) {
    postDecoy(ctx, rid, base);
    joinHeldPut(rid, user, account, device_name, base, hold_until);
    return;
  }
  joinHeldPut(rid, user, account, device_name, base, hold_until);

  join::Answer pending;
  pending.Kind = "pending";
  pending.RequestID = rid;
  pending.HubID = hub_id;
  pending.HubURL = JoinHubURL;
  if (auto sealed = join::SealAnswerV2(&E2E->Identity, p->DevicePub, "", pending)) {
    if (Error e = postJoinAnswer(ctx, rid, *sealed, base)) {
      if (Is(e, join::ErrNewerRequest)) {
        joinCloseSuperseded(rid, user, account);
        return;
      }
      Logf("join: post pending answer: %s", e.Message().c_str());
    }
  }
  if (joinRowSuperseded(rid)) {
    return;
  }

  join::Notice n;
  n.Email = account;
  n.RequestID = rid;
  n.DeviceName = p->DeviceName;
  n.Time = base;
  n.Location = JoinLocation;
  n.HubID = hub_id;
  n.HubPK = hub_pk;
  n.SAS = p->SAS;
  n.Proof = join::Proof(p->Nonce, rid, p->DevicePub, hub_pk);
  n.Key = p->Key;
  Error placed;
  if (auto built = join::BuildNotice(n)) {
    placed = placeJoinNotice(user, account, built->raw, join::NoticeProps(n), built->message_id);
  } else {
    placed = built.error();
  }
  if (placed) {
    {
      std::lock_guard lock(book.mu);
      if (auto it = book.reqs.find(rid); it != book.reqs.end() && it->second == p) book.reqs.erase(it);
      p->done = true;
      for (JoinNoticeMark& m : book.notices[ToLowerASCII(account)]) {
        if (m.rid == rid) m.superseded = true;
      }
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

  std::string code;
  {
    std::lock_guard lock(book.mu);
    code = p->Code;
  }
  bool code_mail = false;
  Error mailed;
  if (auto built = join::BuildCodeMail(account, p->DeviceName, code, base, JoinLocation, p->Expires)) {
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
  {
    std::lock_guard lock(book.mu);
    p->placing = false;
    auto it = book.reqs.find(rid);
    if (p->done || it == book.reqs.end() || it->second != p) {
      return;
    }
  }
  OrderedJson d;
  d["device"] = p->DeviceName;
  d["requestId"] = rid;
  d["queued"] = queued;
  d["notice"] = true;
  d["codeMail"] = code_mail;
  Emit("join_request", "info", user, "a new device asks to join", DumpJSON(d));
  joinAutoApprove(ctx, p);
}

void Server::joinAutoApprove(const Context& ctx, const std::shared_ptr<JoinPending>& p) {
  if (Auth == nullptr || !JoinAnswer) return;
  const std::string bind = join::BindTag(p->Key, p->DevicePub);
  auto code = Auth->MintBoundPairingCode(p->UserID, bind);
  if (!code) {
    Logf("join: rid=%s mint the pairing code: %s", Short(p->RequestID).c_str(), code.error().Message().c_str());
    return;
  }
  JoinBook& book = joinBook();
  {
    std::lock_guard lock(book.mu);
    p->binds.push_back(bind);
  }
  join::Answer a;
  a.Kind = "approved";
  a.RequestID = p->RequestID;
  a.HubID = E2E->HubID();
  a.HubURL = JoinHubURL;
  a.PairCode = *code;
  auto sealed = join::SealAnswerV2(&E2E->Identity, p->DevicePub, p->Key, a);
  if (!sealed) return;
  if (Error e = JoinAnswer(ctx, p->RequestID, *sealed, "action")) {
    if (Is(e, join::ErrNewerRequest)) {
      Logf("join: rid=%s superseded at the relay: closing it", Short(p->RequestID).c_str());
      joinCloseSuperseded(p->RequestID, p->UserID, p->Account);
    } else {
      Logf("join: rid=%s post the approved answer: %s (the typed code still works)", Short(p->RequestID).c_str(),
           e.Message().c_str());
    }
    return;
  }
  {
    std::lock_guard lock(book.mu);
    p->released = true;
  }
  joinHeldDrop(p->RequestID);
}

void Server::joinCloseSuperseded(const std::string& rid, const std::string& user_id, const std::string& account) {
  JoinBook& book = joinBook();
  bool closed = false;
  {
    std::lock_guard lock(book.mu);
    auto it = book.reqs.find(rid);
    if (it != book.reqs.end()) {
      JoinPending& p = *it->second;
      if (p.UserID == user_id && EqualFoldASCII(p.Account, account) && !p.superseded) {
        p.done = p.released = p.superseded = true;
        p.Code.clear();
        for (JoinNoticeMark& m : book.notices[ToLowerASCII(p.Account)]) {
          if (m.rid == rid) m.superseded = true;
        }
        closed = true;
      }
    }
  }
  joinHeldDrop(rid);
  if (closed) {
    Logf("join: rid=%s superseded by a newer request for %s: closed", Short(rid).c_str(),
         join::RedactEmail(account).c_str());
  }
}

bool Server::joinRowSuperseded(const std::string& rid) {
  JoinBook& book = joinBook();
  std::lock_guard lock(book.mu);
  auto it = book.reqs.find(rid);
  return it != book.reqs.end() && it->second->superseded;
}

bool Server::joinBindSuperseded(const std::string& bind_tag) {
  if (bind_tag.empty()) return false;
  JoinBook& book = joinBook();
  std::lock_guard lock(book.mu);
  for (const auto& [id, p] : book.reqs) {
    if (!p->superseded) continue;
    for (const std::string& b : p->binds) {
      if (b == bind_tag) return true;
    }
  }
  return false;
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

std::optional<JoinAccount> Server::joinOwnerByTag(const std::string& tag, const std::string& nonce) {
  std::optional<JoinAccount> found;
  for (JoinAccount& a : joinAccounts()) {
    if (!keys::ConstantTimeEqual(join::EmailTag(nonce, a.Account), tag)) continue;
    if (found && found->UserID != a.UserID) return std::nullopt;
    if (!found) found = std::move(a);
  }
  return found;
}

Error Server::placeJoinNotice(const std::string& user_id, const std::string& account, const std::string& raw,
                              const std::map<std::string, std::string>& props, const std::string& message_id) {
  if (JoinNotice) return JoinNotice(user_id, account, raw, props, message_id);
  if (Engine == nullptr) return Error::New("no sync engine to write mail");
  return Engine->PlaceJoinNotice(user_id, account, raw, props);
}

Error Server::sendJoinCodeMail(const std::string& user_id, const std::string& account, const std::string& raw,
                               const std::string& message_id) {
  if (JoinCodeMail) return JoinCodeMail(user_id, account, raw, message_id);
  if (Engine == nullptr) return Error::New("no sync engine to send mail");
  return Engine->SendJoinCodeMail(user_id, account, raw, message_id);
}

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

void Server::joinHeldDropBefore(const std::string& user_id, const std::string& account, TimePoint before,
                                const std::string& kept) {
  if (Store == nullptr) return;
  if (Error e = Store->DeleteJoinHeldBefore(user_id, account, UnixMillis(before), kept)) {
    Logf("join: drop older held records: %s", e.Message().c_str());
  }
}

}  // namespace kestiva::server::api
