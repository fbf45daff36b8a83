/*
 * Combines the held payloads of an event with newly arrived ones. MergeCoalescable picks the rule
 * by event name: a capped append, the largest version per view key, or plain replacement. The
 * functions keep no state and return a fresh list, so a result can be passed back in as the next
 * old_values.
 */
#include "desktop/internal/uiloop/merge.h"

#include <map>

namespace kestiva::uiloop {

namespace {

constexpr size_t kAppendCap = 128;

// Turns any JSON value into a version. Missing, negative and non-numeric values become 0, which
// never beats another version: 5.0 gives 5, while -4 and "9" give 0.
uint64_t ToVersion(const Json* v) {
  if (!v) return 0;
  switch (v->type()) {
    case Json::value_t::number_integer: {
      int64_t n = v->get<int64_t>();
      return n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    case Json::value_t::number_unsigned:
      return v->get<uint64_t>();
    case Json::value_t::number_float: {
      double d = v->get<double>();
      // Written as a negation so that NaN, which fails every comparison, also ends up as 0.
      if (!(d > 0)) return 0;
      // As a double this literal rounds up to 2^64, and casting a value that large to uint64_t is
      // undefined, so it saturates instead.
      if (d >= 18446744073709551615.0) return UINT64_MAX;
      return static_cast<uint64_t>(d);
    }
    default:
      return 0;
  }
}

// Both members hold the same keys. The map iterates in sorted order, so first appearance is
// tracked separately in order.
struct ViewAccumulator {
  std::map<std::string, uint64_t> version;
  std::vector<std::string> order;

  void Add(const std::string& key, uint64_t v) {
    auto [it, fresh] = version.emplace(key, v);
    if (fresh) {
      order.push_back(key);
    } else if (v > it->second) {
      it->second = v;
    }
  }
};

// Reads one side into acc; false when it is not exactly one
// {"views": [{"key": non-empty text, ...}]} value.
bool ReadViewEntries(const Payloads& values, ViewAccumulator& acc) {
  if (values.size() != 1 || !values[0].is_object()) return false;
  auto views = values[0].find("views");
  if (views == values[0].end() || !views->is_array()) return false;
  // Entries go into a copy, and acc is replaced only after all of them pass; a bad entry halfway
  // leaves it unchanged.
  ViewAccumulator local = acc;
  for (const Json& e : *views) {
    if (!e.is_object()) return false;
    auto key = e.find("key");
    if (key == e.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) return false;
    auto ver = e.find("version");
    local.Add(key->get<std::string>(), ToVersion(ver == e.end() ? nullptr : &*ver));
  }
  acc = std::move(local);
  return true;
}

}  // namespace

Payloads MergeAppendPayloads(const std::string& name, const Payloads& old_values, const Payloads& new_values,
                             const DropRecorder& drop) {
  Payloads out;
  out.reserve(old_values.size() + new_values.size());
  out.insert(out.end(), old_values.begin(), old_values.end());
  out.insert(out.end(), new_values.begin(), new_values.end());
  if (out.size() > kAppendCap) {
    // One report per merge however many values go: 128 held plus 3 new erases the oldest 3 and
    // calls drop once.
    if (drop) drop(name, "merge-cap");
    out.erase(out.begin(), out.end() - kAppendCap);
  }
  return out;
}

Payloads MergeViewInvalidated(const Payloads& old_values, const Payloads& new_values) {
  ViewAccumulator acc;
  // The old side is read first, which puts its keys ahead of keys that appear only in the new
  // values.
  if (!ReadViewEntries(old_values, acc) || !ReadViewEntries(new_values, acc)) return new_values;
  if (acc.order.empty()) return new_values;
  Json views = Json::array();
  for (const auto& key : acc.order) views.push_back(Json{{"key", key}, {"version", acc.version[key]}});
  return Payloads{Json{{"views", std::move(views)}}};
}

Payloads MergeCoalescable(const std::string& name, const Payloads& old_values, const Payloads& new_values,
                          const DropRecorder& drop) {
  if (name == "tasks:update" || name == "search:server-progress") {
    return MergeAppendPayloads(name, old_values, new_values, drop);
  }
  if (name == "view:invalidated") return MergeViewInvalidated(old_values, new_values);
  return new_values;
}

}  // namespace kestiva::uiloop
