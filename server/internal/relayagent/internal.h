// Helpers shared by the relay agent's files.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/error.h"
#include "core/net/http_client.h"
#include "server/internal/relayagent/relayagent.h"

namespace kestiva::server::relayagent {

// A relay URL cut into the parts the endpoints are built from.
struct RelayParts {
  std::string scheme;  // lower case
  std::string host;    // with the port, when there is one
  std::string path;    // without trailing "/"
  std::string query;   // without "?"
};
// Fails with ErrRelayNotAbsolute without a scheme or host.
Result<RelayParts> SplitRelayURL(const std::string& url);
// scheme://host + path + endpoint, the relay's own query kept when asked.
std::string EndpointURL(const RelayParts& p, const std::string& endpoint, bool keep_query);
std::string QueryEscape(std::string_view s);

// How the tunnel's requests carry the token: the "Authorization" header, or
// (old relays, only when allowed) the "token" query parameter.
class RelayAuth {
 public:
  RelayAuth(std::string token, bool allow_legacy) : token_(std::move(token)), allow_legacy_(allow_legacy) {}
  // The URL and headers of one request in the current form.
  void Apply(net::Request& req) const;
  // After a 401: flips the form when the legacy form is allowed; true when
  // the form is now the legacy one.
  bool NoteUnauthorized();
  void UseHeader() { legacy_.store(false); }
  bool legacy() const { return legacy_.load(); }

 private:
  std::string token_;
  bool allow_legacy_;
  std::atomic<bool> legacy_{false};
};

// "status <code> <reason>", as the relay's answers are described in errors.
std::string StatusLine(int code);
// POSTs JSON with the Bearer header and X-Hub-Id, as the one-off requests
// do; the answer with its body cut to `max_body`.
Result<net::Response> PostHub(const Context& ctx, const net::Client& client, const std::string& url,
                              const std::string& body, const Config& cfg);

// Threads joined when the group ends; finished ones are joined as new ones
// start, so a long-lived group holds only the running ones.
class TaskGroup {
 public:
  ~TaskGroup() { JoinAll(); }
  void Start(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
  }
  void JoinAll() {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;
};

}  // namespace kestiva::server::relayagent
