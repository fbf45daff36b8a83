// A provider holding a few Sent folders of dated messages in memory: it
// lists ids by date range, answers envelope fetches with each message's To
// list and From name, and fails the calls a test scripts. Ids are
// "7:<uid>", as the IMAP provider writes them.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/mailprovider/unsupported_provider_test.h"

namespace kestiva::services::allowlist::testing {

struct SentMsg {
  int64_t uid = 0;
  TimePoint date{};
  std::vector<std::string> to;
  std::string from_name;
};

class FakeSentProvider : public mailprovider::testing::UnsupportedProvider {
 public:
  std::mutex mu;                                              // guards everything below
  std::map<std::string, std::map<int64_t, SentMsg>> folders;  // by UID
  std::vector<std::pair<TimePoint, TimePoint>> ranges;        // every range listed, in order
  std::vector<size_t> fetch_sizes;                            // ids per envelope fetch
  int fetch_calls = 0;
  std::set<int> fail_fetch;  // 1-based envelope fetches that fail
  bool fail_list = false;
  std::vector<Error> list_errors;  // answered by the next listings, in order, before any list succeeds
  Error fetch_err = Error::New("fetch refused");
  int closes = 0, connects = 0;
  std::set<int64_t> fetched_uids;
  std::function<void()> on_fetch;  // runs at each envelope fetch, without the lock

  // Adds `n` messages (to `distinct` recipients in turn; 0: one each), one per `spacing` back from
  // `newest`, with UIDs counting down from `top_uid`.
  void AddRun(const std::string& folder, TimePoint newest, Duration spacing, int n, int64_t top_uid, int distinct = 0,
              const std::string& prefix = "p") {
    std::lock_guard lk(mu);
    for (int i = 0; i < n; ++i) {
      int64_t who = distinct > 0 ? i % distinct : top_uid - i;
      folders[folder][top_uid - i] =
          SentMsg{top_uid - i, newest - spacing * i, {prefix + std::to_string(who) + "@example.com"}, "Me Myself"};
    }
  }

  Result<std::vector<std::string>> ListMessageIDsRange(const Context&, const std::string& folder, TimePoint from,
                                                       TimePoint to) override {
    std::lock_guard lk(mu);
    ranges.emplace_back(from, to);
    if (fail_list) return Fail(Error::New("list refused"));
    if (!list_errors.empty()) {
      Error err = list_errors.front();
      list_errors.erase(list_errors.begin());
      return Fail(err);
    }
    std::vector<std::string> out;
    for (const auto& [uid, m] : folders[folder]) {
      if (from != TimePoint{} && m.date < from) continue;
      if (to != TimePoint{} && m.date >= to) continue;
      out.push_back("7:" + std::to_string(m.uid));
    }
    return out;
  }

  Result<std::vector<std::string>> ListMessageIDsSince(const Context& ctx, const std::string& folder,
                                                       TimePoint since) override {
    return ListMessageIDsRange(ctx, folder, since, TimePoint{});
  }

  std::vector<mailprovider::ProviderMessage> FetchRecipientsByMessageIDs(const Context&, const std::string& folder,
                                                                         const std::vector<std::string>& ids,
                                                                         kestiva::Error* err) override {
    if (on_fetch) on_fetch();
    std::lock_guard lk(mu);
    ++fetch_calls;
    fetch_sizes.push_back(ids.size());
    if (fail_fetch.count(fetch_calls)) {
      if (err) *err = fetch_err;
      return {};
    }
    std::vector<mailprovider::ProviderMessage> out;
    const auto& msgs = folders[folder];
    for (const std::string& id : ids) {
      auto it = msgs.find(std::stoll(id.substr(id.find(':') + 1)));
      if (it == msgs.end()) continue;
      fetched_uids.insert(it->first);
      mailprovider::ProviderMessage pm;
      pm.MessageID = id;
      pm.To = it->second.to;
      pm.FromName = it->second.from_name;
      out.push_back(pm);
    }
    return out;
  }

  kestiva::Error Connect(const Context&) override {
    std::lock_guard lk(mu);
    ++connects;
    return {};
  }
  kestiva::Error Close() override {
    std::lock_guard lk(mu);
    ++closes;
    return {};
  }
};

}  // namespace kestiva::services::allowlist::testing
