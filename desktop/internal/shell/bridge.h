// The bridge between the page and the bound services.
//
// Every exported method of a bound service has a qualified name,
// "<package>.<Service>.<Method>" (for example "shell.AppInfo.Version"), and a
// method id: the 32-bit FNV-1a hash of that name. The page calls a method by
// either, with its arguments as a JSON array in declaration order, and gets
// back a JSON result or an error whose text reaches the page unchanged.
//
// Registry holds the methods; Bridge turns one page message into a call. The
// frontend's typed client is generated from the Registry at build time, so
// names and ids never drift between the two sides.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace kestiva::shell {

// 32-bit FNV-1a of the qualified name.
uint32_t MethodID(std::string_view qualified_name);
std::string QualifiedName(std::string_view package, std::string_view service,
                          std::string_view method);

struct MethodInfo {
  std::string name;  // qualified
  uint32_t id = 0;
  std::vector<std::string> param_types;  // TypeScript types, for the client
  std::string result_type = "any";
};

class Registry {
 public:
  // Takes the positional arguments (a JSON array of the right length).
  using Handler = std::function<Result<Json>(const Json& args)>;

  // Adds a method. A second method with the same name, or a name whose id
  // collides with another's, is refused; the first such error is also kept
  // for Err() so that a whole list of bindings can be checked once at start.
  Error Add(MethodInfo info, Handler handler);
  Error Err() const { return first_err_; }

  Result<Json> CallByName(std::string_view name, const Json& args) const;
  Result<Json> CallByID(uint32_t id, const Json& args) const;

  // Sorted by name.
  std::vector<MethodInfo> Methods() const;
  // The frontend's client module: one object per package, holding one
  // object per service with one function per method that calls by id.
  std::string TypeScriptClient() const;

 private:
  struct Entry {
    MethodInfo info;
    Handler handler;
  };
  Result<Json> Invoke(const Entry& e, const Json& args) const;

  std::map<std::string, Entry, std::less<>> by_name_;
  std::map<uint32_t, std::string> id_to_name_;
  Error first_err_;
};

// One page message: {"token": t, "id": n | "name": s, "args": [...]}.
// Answers the call's result as JSON text.
//
// The page reaches the bridge through two scripts that the shell injects
// into the top frame of the app's pages before any page script runs:
//
//  - BridgeScript runs in a script world of its own (kScriptWorld). It holds
//    the token and is the only script that can see the message handler;
//    page code cannot read its variables or replace the built-ins it uses,
//    because a script world has its own globals.
//  - PageScript runs in the page's world and offers window.kestiva
//    (callByID, callByName, on, dragWindow, toggleMaximise, mailFrame). It
//    holds no secret: it hands calls to the bridge world as DOM events and
//    gets the answers back the same way.
//
// Frames below the top one get neither script, and the shell keeps them
// from running any script at all (see app.h), so a frame cannot reach the
// bridge through its parent either.
class Bridge {
 public:
  // The name of the script world that holds the token and the handler.
  static constexpr const char* kScriptWorld = "kestiva-bridge";
  // The largest page message taken, in bytes of its JSON text, and the
  // deepest nesting of arrays and objects in it. Bound arguments are
  // records and lists of them; anything bigger or deeper is a fault of the
  // page, refused before it is parsed.
  static constexpr size_t kMaxMessageBytes = size_t{64} << 20;
  static constexpr int kMaxNesting = 64;

  // on_window_op receives the page's window requests ("drag",
  // "toggle-maximise"), which pass the same token check as calls.
  Bridge(const Registry& registry, std::string token,
         std::function<void(const std::string& op)> on_window_op = nullptr)
      : registry_(registry), token_(std::move(token)), on_window_op_(std::move(on_window_op)) {}

  // A failed call whose error carries the record of its try (AttemptOutcome,
  // core/base/attempt.h) fails with kRecordedFailure followed by the JSON
  // {"error": its text, "outcome": the record}: the page's rejection then
  // carries the record as `outcome` beside the text, for the window to say
  // what the record says.
  Result<std::string> Handle(std::string_view message) const;
  static constexpr char kRecordedFailure[] = "\x1e";

  // The page-world script: window.kestiva, without the token.
  std::string PageScript() const;
  // The bridge-world script: the token, the message handler, and the
  // frameless window's drag regions.
  std::string BridgeScript() const;

  static const Error kErrRefused;  // a message without the process's token

 private:
  const Registry& registry_;
  const std::string token_;
  const std::function<void(const std::string&)> on_window_op_;
};

}  // namespace kestiva::shell
