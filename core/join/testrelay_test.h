// A scripted relay and a hub's join endpoints for tests, on core/net's
// server: the relay takes requests, hands out the answers a test queues and
// takes cancels; the hub writes notices, seals answers and answers code
// runs with its code and five tries.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/encryption/base64.h"
#include "core/e2e/config.h"
#include "core/join/answer.h"
#include "core/join/join.h"
#include "core/join/notice.h"
#include "core/join/pake.h"
#include "core/net/http_server.h"

namespace kestiva::join {

// A hub that took up a device's request.
struct TestJoinHub {
  std::string hub_id = "hub-a";
  // The identity and the notice key are new for each hub, while the id and code are the same by
  // default. A test with two hubs should give the second its own hub_id.
  e2e::Identity identity = *e2e::Identity::New();
  std::string notice_key = RandomBytes(32);
  std::string code = "123456";
  int tries = 5;
  std::string bind_key;  // of the last run that reached the mint hook

  // The notice this hub writes for the device's request.
  Notice NoticeFor(const std::string& email, const std::string& rid, const std::string& device_pub,
                   const std::string& nonce) const {
    Notice n;
    n.Email = email;
    n.RequestID = rid;
    n.DeviceName = "Test device";
    n.HubID = hub_id;
    n.HubPK = identity.Public();
    // SAS takes hub key, device key, nonce; Proof takes nonce, id, device key, hub key. All are
    // strings, so the compiler does not notice a mix-up. Both need raw bytes, not key text.
    n.SAS = SAS(identity.Public(), device_pub, nonce);
    n.Proof = Proof(nonce, rid, device_pub, identity.Public());
    n.Key = notice_key;
    return n;
  }
  std::string Answer(const std::string& kind, const std::string& rid, const std::string& device_pub,
                     const std::string& pair_code = "") const {
    // Inside this method the bare name Answer means the method itself, so the type needs its
    // namespace.
    join::Answer a;
    a.Kind = kind;
    a.RequestID = rid;
    a.HubID = hub_id;
    a.PairCode = pair_code;
    // Sealed with the same notice_key that NoticeFor puts in the notice, so notice and answer must
    // come from the same hub object.
    return *SealAnswerV2(&identity, device_pub, notice_key, a);
  }
};

class TestRelay {
 public:
  explicit TestRelay(std::string rid = "0123456789abcdef0123456789abcdef") : rid_(std::move(rid)) {
    // The handler captures `this` and may run on the server's threads at once. That works because
    // the other members are already initialised when the constructor's body starts.
    server_ = std::move(*net::HttpServer::Start({}, [this](net::ServerRequest& r, net::ResponseWriter& w) { Serve(r, w); }));
  }
  std::string url() const { return "http://" + server_->address(); }

  // The device's last request, as the relay received it.
  Request last_request() {
    std::lock_guard lock(mu_);
    return last_request_;
  }
  // Takes raw sealed bytes and encodes them as the relay would. QueueText stores its text as it
  // is, for answers that are not valid base64. Queued answers are never removed, so each poll
  // returns the whole list again.
  void Queue(const std::string& blob) {
    std::lock_guard lock(mu_);
    answers_.push_back(encryption::Base64Encode(blob));
  }
  void QueueText(const std::string& text) {
    std::lock_guard lock(mu_);
    answers_.push_back(text);
  }
  // A non-empty state makes a poll answer 200 even when no answer is queued.
  void set_state(std::string s) {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
  }
  // An empty body stands for the usual one with the request id, whatever the status: (409, "")
  // still sends {"requestId": ...}. Leaving out retry_after clears a value set earlier.
  void set_request_answer(int status, std::string body, std::string retry_after = "") {
    std::lock_guard lock(mu_);
    request_status_ = status;
    request_body_ = std::move(body);
    retry_after_ = std::move(retry_after);
  }
  // Serves "/join/code" for `hub` on this server, as if the hub's address
  // were the relay's.
  void ServeCodeFor(TestJoinHub* hub, const std::string& device_pub) {
    std::lock_guard lock(mu_);
    // The hub is borrowed: it must outlive the code runs, which lower its tries and set its
    // bind_key.
    code_hub_ = hub;
    code_device_ = device_pub;
  }
  // A status other than 0 answers the code runs that follow without touching the hub; 0 brings
  // back the real exchange.
  void set_code_status(int status) { code_status_ = status; }

  // Atomic, so a test can watch them without the lock. They count calls that reached the endpoint,
  // refused ones included.
  std::atomic<int> requests{0}, polls{0}, cancels{0}, code_runs{0};
  std::string cancel_body() {
    std::lock_guard lock(mu_);
    return cancel_body_;
  }

 private:
  void Reply(net::ResponseWriter& w, int status, const std::string& body) {
    w.SetHeader("Content-Type", "application/json");
    w.SetStatus(status);
    Ignore(w.Write(body));
  }
  void Serve(net::ServerRequest& r, net::ResponseWriter& w) {
    // Held until the handler returns, so calls are served one at a time. The mutex is not
    // recursive: nothing called from here may use the public methods that lock it.
    std::unique_lock lock(mu_);
    if (r.method == "POST" && r.path == "/join/request") {
      requests++;
      auto j = ParseJSON(r.body);
      // A body that is not a JSON object is counted but leaves the previous request in place. A
      // missing field becomes an empty string.
      if (j && j->is_object()) {
        last_request_.Email = j->value("email", "");
        last_request_.DevicePub = j->value("devicePub", "");
        last_request_.DeviceName = j->value("deviceName", "");
        last_request_.Nonce = j->value("nonce", "");
        last_request_.CancelHash = j->value("cancelHash", "");
      }
      if (!retry_after_.empty()) w.SetHeader("Retry-After", retry_after_);
      return Reply(w, request_status_, request_body_.empty() ? R"({"requestId":")" + rid_ + R"("})" : request_body_);
    }
    if (r.method == "GET" && r.path == "/join/answer/" + rid_) {
      polls++;
      // 204 tells the device that there is nothing yet and it should go on polling.
      if (answers_.empty() && state_.empty()) return Reply(w, 204, "");
      OrderedJson j;
      j["answers"] = answers_;
      if (!state_.empty()) j["state"] = state_;
      return Reply(w, 200, DumpJSON(j));
    }
    if (r.method == "POST" && r.path == "/join/cancel") {
      cancels++;
      cancel_body_ = r.body;
      return Reply(w, 200, "{}");
    }
    if (r.method == "POST" && r.path == "/join/code" && code_hub_ != nullptr) {
      code_runs++;
      if (int s = code_status_.load()) return Reply(w, s, R"({"triesLeft":0})");
      TestJoinHub& hub = *code_hub_;
      auto req = ParseCodeRequest(r.body);
      // When the request did not parse, x is made a failure without looking into req, so the next
      // line can test both.
      auto x = req ? DecodeKey(req->X, 32) : Result<std::string>(Fail(ErrBadRequest));
      if (!req || !ValidRequestID(req->RequestID) || !x) return Reply(w, 400, "bad request");
      // A foreign id, used-up tries and a wrong proof get the same answer, so a device cannot tell
      // them apart. This stands before the decrement: a run without a valid proof costs no try.
      if (req->RequestID != rid_ || hub.tries <= 0 ||
          !CheckCodeRunProof(hub.notice_key, req->RequestID, code_device_, *x, req->Proof)) {
        return Reply(w, 404, CodeReplyJSON(CodeReply{"", "", "", 0, "not_found"}));
      }
      // Spent before the exchange runs, so a run costs a try whether or not the code was right.
      // With five tries the first reply reports 4 left, and a sixth run gets "not_found".
      hub.tries--;
      auto reply = PakeServe(hub.code, req->RequestID, code_device_, hub.hub_id, *x, hub.identity.Public(),
                             [&](const keys::Secret& bind) -> Result<std::string> {
                               // Keeps the bind key so a test can compare it with the one the
                               // device derived.
                               hub.bind_key = std::string(bind.begin(), bind.end());
                               return std::string("PAIR-0001");
                             });
      if (!reply) return Reply(w, 400, "bad request");
      return Reply(w, 200, CodeReplyJSON(CodeReply{KeyText(reply->Y), KeyText(reply->Confirm), KeyText(reply->Box),
                                                   hub.tries, ""}));
    }
    Reply(w, 404, "{}");
  }

  const std::string rid_;
  std::mutex mu_;  // guards everything below
  Request last_request_;
  std::vector<std::string> answers_;
  std::string state_;
  int request_status_ = 202;
  std::string request_body_;
  std::string retry_after_;
  std::string cancel_body_;
  TestJoinHub* code_hub_ = nullptr;
  std::string code_device_;
  std::atomic<int> code_status_{0};
  // Declared last so that it is destroyed first, while the mutex and the fields that Serve uses
  // still exist.
  std::unique_ptr<net::HttpServer> server_;
};

// A Sent folder in memory that counts its searches.
class MemoryMailbox : public Mailbox {
 public:
  Result<std::vector<Candidate>> SentNotices(const Context&, TimePoint since, const std::string&) override {
    std::lock_guard lock(mu_);
    // Counted before the error check, so failed searches count too. `error` stays set until the
    // test clears it.
    searches++;
    last_since = since;
    if (error) return Fail(error);
    return candidates;
  }
  void Add(const std::string& raw, bool in_inbox = false) {
    std::lock_guard lock(mu_);
    Candidate c;
    c.Provider = "imap";
    // `raw` must be a message whose header parses, since the result is used directly.
    c.Header = *TopLevelHeader(raw);
    c.InSent = true;
    c.InInbox = in_inbox;
    c.KeepsMessageID = true;
    candidates.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<Candidate> candidates;
  Error error;
  int searches = 0;
  TimePoint last_since{};
};

}  // namespace kestiva::join
