/*
 * Turns JSON into the mailbox request structs, and results back into JSON. Each request reader
 * hands Read a function that fills the struct key by key, and the first value of the wrong type
 * ends the reading with an error. Only types are checked here, so an empty or missing id passes
 * through to the caller.
 */
#include "core/services/mailbox/wire.h"

namespace kestiva::services::mailbox {

namespace {

// Reads one optional key into `out`; a value of the wrong type fails.
Error ReadText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // A missing key and a null are treated alike: out is not touched, so the field keeps its
  // default.
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_string()) return Errorf("%s: want a string", key);
  out = it->get<std::string>();
  return Error();
}

Error ReadBool(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  // Nothing is converted, so 1 or "true" fails here.
  if (!it->is_boolean()) return Errorf("%s: want a boolean", key);
  out = it->get<bool>();
  return Error();
}

// Null gives an empty optional and no error, while a value that is neither null nor an object
// fails. If fill fails, the partly filled struct is dropped and the error is wrapped with the
// request's name.
template <class T>
Result<std::optional<T>> Read(const Json& j, const char* what, const std::function<Error(const Json&, T&)>& fill) {
  if (j.is_null()) return std::optional<T>();
  if (!j.is_object()) return Fail(Errorf("%s: want an object", what));
  T out;
  if (Error err = fill(j, out)) return Fail(Wrap(what, err));
  return std::optional<T>(std::move(out));
}

}  // namespace

Result<std::optional<MoveEmailRequest>> ReadMoveEmailRequest(const Json& j) {
  return Read<MoveEmailRequest>(j, "move request", [](const Json& j, MoveEmailRequest& r) -> Error {
    if (Error e = ReadText(j, "emailId", r.EmailID)) return e;
    if (Error e = ReadText(j, "splitInboxId", r.SplitInboxID)) return e;
    if (Error e = ReadText(j, "scope", r.Scope)) return e;
    return ReadBool(j, "alsoMoveSender", r.AlsoMoveSender);
  });
}

Result<std::optional<SetAsideRequest>> ReadSetAsideRequest(const Json& j) {
  return Read<SetAsideRequest>(j, "set aside request", [](const Json& j, SetAsideRequest& r) -> Error {
    if (Error e = ReadText(j, "emailId", r.EmailID)) return e;
    return ReadBool(j, "on", r.On);
  });
}

Result<std::optional<SnoozeRequest>> ReadSnoozeRequest(const Json& j) {
  return Read<SnoozeRequest>(j, "snooze request", [](const Json& j, SnoozeRequest& r) -> Error {
    if (Error e = ReadText(j, "emailId", r.EmailID)) return e;
    // The time is taken as plain text and is not parsed here.
    if (Error e = ReadText(j, "snoozeUntil", r.SnoozeUntil)) return e;
    return ReadText(j, "condition", r.Condition);
  });
}

OrderedJson RecatResultJSON(const RecatResult& r) {
  // OrderedJson keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
  OrderedJson j;
  j["category"] = r.Category;
  j["changed"] = r.Changed;
  return j;
}

OrderedJson UnsubscribeResultJSON(const UnsubscribeResult& r) {
  OrderedJson j;
  j["method"] = r.Method;
  j["url"] = r.URL;
  j["done"] = r.Done;
  return j;
}

}  // namespace kestiva::services::mailbox
