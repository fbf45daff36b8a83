#include "desktop/internal/shell/bridge.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "core/base/attempt.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/keys/bytes.h"

namespace kestiva::shell {
namespace {

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

// Splits "pkg.Service.Method"; false unless it is exactly three identifiers.
bool SplitName(std::string_view name, std::string_view parts[3]) {
  for (int i = 0; i < 3; ++i) {
    size_t dot = name.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return false;
    parts[i] = name.substr(0, dot);
    if (!IsIdentifier(parts[i])) return false;
    if (i < 2) name.remove_prefix(dot + 1);
  }
  return true;
}

// How deeply arrays and objects nest in a JSON text (brackets inside
// strings do not count). Malformed text is left to the parser.
int NestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08x", v);
  return buf;
}

}  // namespace

uint32_t MethodID(std::string_view qualified_name) {
  uint32_t h = 2166136261u;
  for (unsigned char c : qualified_name) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string QualifiedName(std::string_view package, std::string_view service, std::string_view method) {
  std::string out;
  out.reserve(package.size() + service.size() + method.size() + 2);
  out.append(package).append(".").append(service).append(".").append(method);
  return out;
}

Error Registry::Add(MethodInfo info, Handler handler) {
  Error err;
  std::string_view parts[3];
  if (!SplitName(info.name, parts)) {
    err = Errorf("bind %s: want <package>.<Service>.<Method> of plain identifiers", Quote(info.name).c_str());
  } else if (by_name_.count(info.name)) {
    err = Errorf("bind %s: bound twice", info.name.c_str());
  } else if (auto it = id_to_name_.find(MethodID(info.name)); it != id_to_name_.end()) {
    err = Errorf("bind %s: method id %s collides with %s", info.name.c_str(),
                 Hex32(it->first).c_str(), it->second.c_str());
  }
  if (err) {
    if (!first_err_) first_err_ = err;
    return err;
  }
  info.id = MethodID(info.name);
  id_to_name_[info.id] = info.name;
  std::string name = info.name;
  by_name_.emplace(std::move(name), Entry{std::move(info), std::move(handler)});
  return {};
}

Result<Json> Registry::Invoke(const Entry& e, const Json& args) const {
  try {
    return e.handler(args);
  } catch (const std::exception& ex) {
    Logf("bridge: %s threw: %s", e.info.name.c_str(), ex.what());
  } catch (...) {
    Logf("bridge: %s threw an unknown exception", e.info.name.c_str());
  }
  return Fail(Errorf("%s: internal error", e.info.name.c_str()));
}

Result<Json> Registry::CallByName(std::string_view name, const Json& args) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return Fail(Errorf("unknown method %s", Quote(name).c_str()));
  return Invoke(it->second, args);
}

Result<Json> Registry::CallByID(uint32_t id, const Json& args) const {
  auto it = id_to_name_.find(id);
  if (it == id_to_name_.end()) return Fail(Errorf("unknown method id %u", id));
  return Invoke(by_name_.find(it->second)->second, args);
}

std::vector<MethodInfo> Registry::Methods() const {
  std::vector<MethodInfo> out;
  for (const auto& [name, e] : by_name_) out.push_back(e.info);
  return out;
}

std::string Registry::TypeScriptClient() const {
  std::string ts =
      "// Generated from the bound services at build time. Do not edit.\n"
      "import { callByID } from \"../bridge\";\n\n"
      "export const methodIDs = {\n";
  for (const auto& [name, e] : by_name_) ts += "  \"" + name + "\": " + Hex32(e.info.id) + ",\n";
  ts += "} as const;\n";
  // by_name_ is sorted, so each package and service is one run.
  std::string pkg, svc;
  for (const auto& [name, e] : by_name_) {
    std::string_view parts[3];
    SplitName(name, parts);
    if (parts[0] != pkg) {
      if (!pkg.empty()) ts += "  },\n};\n";
      pkg = parts[0];
      svc.clear();
      ts += "\nexport const " + pkg + " = {\n";
    }
    if (parts[1] != svc) {
      if (!svc.empty()) ts += "  },\n";
      svc = parts[1];
      ts += "  " + svc + ": {\n";
    }
    std::string params, args;
    for (size_t i = 0; i < e.info.param_types.size(); ++i) {
      std::string a = "a" + std::to_string(i + 1);
      params += (i ? ", " : "") + a + ": " + e.info.param_types[i];
      args += (i ? ", " : "") + a;
    }
    ts += "    " + std::string(parts[2]) + ": (" + params + "): Promise<" + e.info.result_type +
          "> => callByID(" + Hex32(e.info.id) + ", [" + args + "]) as Promise<" + e.info.result_type + ">,\n";
  }
  if (!pkg.empty()) ts += "  },\n};\n";
  return ts;
}

const Error Bridge::kErrRefused = Error::New("bridge: call refused");

Result<std::string> Bridge::Handle(std::string_view message) const {
  if (message.size() > kMaxMessageBytes) {
    return Fail(Errorf("bridge: call too large (%zu bytes, at most %zu)", message.size(), kMaxMessageBytes));
  }
  if (NestingDepth(message) > kMaxNesting) {
    return Fail(Errorf("bridge: call nested too deeply (at most %d levels)", kMaxNesting));
  }
  auto parsed = ParseJSON(message);
  if (!parsed || !parsed->is_object()) return Fail(Error::New("bridge: malformed call"));
  Json& m = *parsed;
  auto token = m.find("token");
  if (token == m.end() || !token->is_string() || !keys::ConstantTimeEqual(token->get_ref<const std::string&>(), token_)) {
    return Fail(kErrRefused);
  }
  if (auto op = m.find("op"); op != m.end() && op->is_string()) {
    if (on_window_op_) on_window_op_(op->get<std::string>());
    return std::string("null");
  }
  Json args = Json::array();
  if (auto a = m.find("args"); a != m.end() && !a->is_null()) {
    if (!a->is_array()) return Fail(Error::New("bridge: malformed call"));
    args = std::move(*a);
  }
  Result<Json> result;
  if (auto id = m.find("id"); id != m.end() && id->is_number_unsigned() && id->get<uint64_t>() <= UINT32_MAX) {
    result = registry_.CallByID(id->get<uint32_t>(), args);
  } else if (auto name = m.find("name"); name != m.end() && name->is_string()) {
    result = registry_.CallByName(name->get_ref<const std::string&>(), args);
  } else {
    return Fail(Error::New("bridge: malformed call"));
  }
  if (!result) {
    if (const AttemptOutcome* o = OutcomeOf(result.error())) {
      Json failed{{"error", result.error().Message()}, {"outcome", OutcomeJSON(*o)}};
      return Fail(Error::New(std::string(kRecordedFailure) + DumpJSON(failed)));
    }
    return Fail(result.error());
  }
  return DumpJSON(*result);
}

// The two scripts talk through DOM events on the window, which both worlds
// share: "kestiva:call" carries "<seq> <call JSON>" from the page world, and
// "kestiva:reply" carries "<seq> <1|0> <result JSON or error text>" back.
// Each side's listener is the first on the window (both scripts run before
// any page script) and stops the event there.

std::string Bridge::PageScript() const {
  return R"JS((() => {
  "use strict";
  // Held now, before any page script runs: page code that later replaces a
  // built-in can neither break the bridge nor step into its traffic.
  const win = window, doc = document;
  const apply = Reflect.apply, freeze = Object.freeze, defineProperty = Object.defineProperty;
  const stringify = JSON.stringify, parse = JSON.parse;
  const ErrorType = Error, PromiseType = Promise, MapType = Map, SetType = Set, StringType = String;
  const CustomEventType = CustomEvent;
  const addListener = EventTarget.prototype.addEventListener;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const stopNow = Event.prototype.stopImmediatePropagation;
  const detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get;
  const indexOf = String.prototype.indexOf, slice = String.prototype.slice;
  const mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapHas = Map.prototype.has,
        mapDelete = Map.prototype.delete;
  const setAdd = Set.prototype.add, setDelete = Set.prototype.delete, setForEach = Set.prototype.forEach;
  const createElement = Document.prototype.createElement, setAttribute = Element.prototype.setAttribute;
  const logError = console.error;
  const ParserType = DOMParser, parseFromString = DOMParser.prototype.parseFromString;
  const selectAll = Document.prototype.querySelectorAll, removeNode = Element.prototype.remove;
  const listLength = Object.getOwnPropertyDescriptor(NodeList.prototype, "length").get;
  const listItem = NodeList.prototype.item;
  const rootOf = Object.getOwnPropertyDescriptor(Document.prototype, "documentElement").get;
  const outerHTMLOf = Object.getOwnPropertyDescriptor(Element.prototype, "outerHTML").get;

  // What a message may load in its frame: its own inline styles, images
  // that are data: or the app's own (inline parts), data: fonts. Nothing
  // else, and nothing that reaches a network.
  const framePolicy = "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; " +
    "style-src 'unsafe-inline'; img-src data: kestiva:; font-src data:; script-src 'none'; object-src 'none'; " +
    "base-uri 'none'; form-action 'none'\">";
  // The web engine acts on these as it parses, before and beside any policy
  // (a preconnect link opens a connection to the sender's host; a meta can
  // refresh the frame or change its policy; a base moves relative links; a
  // template can carry them into a shadow tree), so the message keeps none.
  const stripped = "link, meta, base, template";

  function parseHTML(text) {
    return apply(parseFromString, new ParserType(), [text, "text/html"]);
  }
  function removeAll(list) {
    const n = apply(listLength, list, []);
    for (let i = 0; i < n; i++) apply(removeNode, apply(listItem, list, [i]), []);
  }
  // The message as the frame will parse it, with framePolicy first and none
  // of the stripped elements. It is parsed (inertly: nothing loads), cleaned
  // and written out again, and the written form is checked by parsing it
  // once more exactly as the frame will, so markup that only turns into one
  // of those elements on a second parse is caught too. A message that does
  // not settle is shown as nothing.
  function mailDocument(html) {
    let text = StringType(html);
    for (let round = 0; round < 4; round++) {
      const doc = parseHTML(framePolicy + text);
      const found = apply(selectAll, doc, [stripped]);
      // The policy is the first element of the document; all others found
      // are the message's.
      if (round > 0 && apply(listLength, found, []) === 1) return framePolicy + text;
      removeAll(found);
      text = apply(outerHTMLOf, apply(rootOf, doc, []), []);
    }
    return framePolicy;
  }

  const pending = new MapType();
  const listeners = new MapType();
  let nextSeq = 1;

  function send(call) {
    return new PromiseType((resolve, reject) => {
      const text = stringify(call);
      const seq = nextSeq++;
      apply(mapSet, pending, [seq, { resolve, reject }]);
      apply(dispatch, win, [new CustomEventType("kestiva:call", { detail: seq + " " + text })]);
    });
  }
  apply(addListener, win, ["kestiva:reply", (ev) => {
    apply(stopNow, ev, []);
    const text = apply(detailOf, ev, []);
    if (typeof text !== "string") return;
    const a = apply(indexOf, text, [" "]), b = apply(indexOf, text, [" ", a + 1]);
    if (a < 0 || b < 0) return;
    const seq = +apply(slice, text, [0, a]);
    const entry = apply(mapGet, pending, [seq]);
    if (!entry) return;
    apply(mapDelete, pending, [seq]);
    const body = apply(slice, text, [b + 1]);
    if (apply(slice, text, [a + 1, b]) !== "1") {
      // A failure whose try the back end recorded: its record rides beside
      // its text.
      let message = body, outcome;
      if (apply(slice, body, [0, 1]) === "\x1e") {
        try {
          const failed = parse(apply(slice, body, [1]));
          message = StringType(failed.error);
          outcome = failed.outcome;
        } catch (e) {}
      }
      const err = new ErrorType(message);
      if (outcome !== undefined) defineProperty(err, "outcome", { value: outcome, enumerable: true });
      entry.reject(err);
      return;
    }
    let value = null;
    try {
      if (body !== "") value = parse(body);
    } catch (e) {
      entry.reject(e);
      return;
    }
    entry.resolve(value);
  }, true]);

  const api = {
    callByID: (id, args) => send({ id, args: args === undefined ? [] : args }),
    callByName: (name, args) => send({ name, args: args === undefined ? [] : args }),
    on(name, fn) {
      if (!apply(mapHas, listeners, [name])) apply(mapSet, listeners, [name, new SetType()]);
      const set = apply(mapGet, listeners, [name]);
      apply(setAdd, set, [fn]);
      return () => apply(setDelete, set, [fn]);
    },
    dragWindow: () => send({ op: "drag" }).catch(() => {}),
    toggleMaximise: () => send({ op: "toggle-maximise" }).catch(() => {}),
    minimiseWindow: () => send({ op: "minimise" }).catch(() => {}),
    closeWindow: () => send({ op: "close" }).catch(() => {}),
    // The frame that mail HTML is shown in: sandboxed without script, so
    // nothing in a message can run, let alone reach the page, and under a
    // policy that loads nothing from a network. It keeps the app's origin
    // only so that the page can read its document's height and size the
    // frame to its content; without script nothing in the frame can use
    // that origin. Links in it open in the system browser.
    mailFrame(html) {
      const frame = apply(createElement, doc, ["iframe"]);
      apply(setAttribute, frame, ["sandbox", "allow-popups allow-same-origin"]);
      apply(setAttribute, frame, ["referrerpolicy", "no-referrer"]);
      apply(setAttribute, frame, ["srcdoc", mailDocument(html)]);
      return frame;
    },
    __dispatch(name, payload) {
      const set = apply(mapGet, listeners, [name]);
      if (!set) return;
      const data = parse(payload);
      const fns = [];
      apply(setForEach, set, [(fn) => { fns[fns.length] = fn; }]);
      for (let i = 0; i < fns.length; i++) {
        try { fns[i](data); } catch (e) { apply(logError, console, ["event " + name + ":", e]); }
      }
    },
  };
  defineProperty(win, "kestiva", { value: freeze(api), writable: false, configurable: false });
})();
)JS";
}

std::string Bridge::BridgeScript() const {
  // This world's globals are its own: nothing here is reachable from, or
  // replaceable by, the page's scripts.
  return R"JS((() => {
  "use strict";
  const token = ")JS" + token_ + R"JS(";
  const limit = )JS" + std::to_string(kMaxMessageBytes) + R"JS(;
  const port = window.webkit.messageHandlers.kestiva;
  function answer(seq, ok, text) {
    window.dispatchEvent(new CustomEvent("kestiva:reply", { detail: seq + " " + (ok ? "1" : "0") + " " + text }));
  }
  function post(message) {
    return port.postMessage(JSON.stringify(message));
  }
  window.addEventListener("kestiva:call", (ev) => {
    ev.stopImmediatePropagation();
    const detail = ev.detail;
    if (typeof detail !== "string") return;
    const space = detail.indexOf(" ");
    const seq = +detail.slice(0, space);
    if (space < 1 || !Number.isSafeInteger(seq)) return;
    // Refused before parsing; the back end checks the exact size again.
    if (detail.length - space - 1 > limit) {
      answer(seq, false, "bridge: call too large (at most " + limit + " bytes)");
      return;
    }
    let call;
    try {
      call = JSON.parse(detail.slice(space + 1));
    } catch (e) {
      answer(seq, false, "bridge: malformed call");
      return;
    }
    if (call === null || typeof call !== "object") {
      answer(seq, false, "bridge: malformed call");
      return;
    }
    const message = typeof call.op === "string"
      ? { token, op: call.op }
      : { token, id: call.id, name: call.name, args: call.args };
    post(message).then(
      (reply) => answer(seq, true, reply === undefined || reply === null ? "" : String(reply)),
      (e) => answer(seq, false, typeof e === "string" ? e : (e && e.message) || String(e)));
  }, true);
  // Frameless window: elements marked data-kestiva-drag move the window;
  // a double click on them maximises or restores it.
  window.addEventListener("mousedown", (ev) => {
    if (ev.button !== 0 || !(ev.target instanceof Element)) return;
    const region = ev.target.closest("[data-kestiva-drag]");
    if (!region || ev.target.closest("button, input, select, textarea, a, [data-kestiva-no-drag]")) return;
    post({ token, op: ev.detail === 2 ? "toggle-maximise" : "drag" }).catch(() => {});
  }, true);
})();
)JS";
}

}  // namespace kestiva::shell
