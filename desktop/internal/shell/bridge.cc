#include "desktop/internal/shell/bridge.h"

#include <cstdio>
#include <exception>

#include "core/base/log.h"
#include "core/base/text.h"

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

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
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
  auto parsed = ParseJSON(message);
  if (!parsed || !parsed->is_object()) return Fail(Error::New("bridge: malformed call"));
  const Json& m = *parsed;
  auto token = m.find("token");
  if (token == m.end() || !token->is_string() || !ConstantTimeEqual(token->get_ref<const std::string&>(), token_)) {
    return Fail(kErrRefused);
  }
  if (auto op = m.find("op"); op != m.end() && op->is_string()) {
    if (on_window_op_) on_window_op_(op->get<std::string>());
    return std::string("null");
  }
  Json args = Json::array();
  if (auto a = m.find("args"); a != m.end() && !a->is_null()) {
    if (!a->is_array()) return Fail(Error::New("bridge: malformed call"));
    args = *a;
  }
  Result<Json> result;
  if (auto id = m.find("id"); id != m.end() && id->is_number_unsigned() && id->get<uint64_t>() <= UINT32_MAX) {
    result = registry_.CallByID(id->get<uint32_t>(), args);
  } else if (auto name = m.find("name"); name != m.end() && name->is_string()) {
    result = registry_.CallByName(name->get_ref<const std::string&>(), args);
  } else {
    return Fail(Error::New("bridge: malformed call"));
  }
  if (!result) return Fail(result.error());
  return DumpJSON(*result);
}

std::string Bridge::PageScript() const {
  // The token lives only in this closure; the page reaches the back end
  // through the frozen window.kestiva object.
  return R"JS((() => {
  const token = ")JS" + token_ + R"JS(";
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestiva;
  const listeners = new Map();
  async function invoke(req) {
    req.token = token;
    if (req.args === undefined) req.args = [];
    let reply;
    try {
      reply = await port.postMessage(JSON.stringify(req));
    } catch (e) {
      throw new Error(typeof e === "string" ? e : (e && e.message) || String(e));
    }
    return reply === undefined || reply === null || reply === "" ? null : JSON.parse(reply);
  }
  const api = {
    callByID: (id, args) => invoke({ id, args }),
    callByName: (name, args) => invoke({ name, args }),
    on(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name).delete(fn);
    },
    dragWindow: () => port.postMessage(JSON.stringify({ token, op: "drag" })).catch(() => {}),
    toggleMaximise: () => port.postMessage(JSON.stringify({ token, op: "toggle-maximise" })).catch(() => {}),
    __dispatch(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      const data = JSON.parse(payload);
      for (const fn of [...set]) {
        try { fn(data); } catch (e) { console.error("event " + name + ":", e); }
      }
    },
  };
  Object.defineProperty(window, "kestiva", { value: Object.freeze(api), writable: false, configurable: false });
  // Frameless window: elements marked data-kestiva-drag move the window;
  // a double click on them maximises or restores it.
  window.addEventListener("mousedown", (ev) => {
    if (ev.button !== 0 || !(ev.target instanceof Element)) return;
    const region = ev.target.closest("[data-kestiva-drag]");
    if (!region || ev.target.closest("button, input, select, textarea, a, [data-kestiva-no-drag]")) return;
    if (ev.detail === 2) api.toggleMaximise(); else api.dragWindow();
  }, true);
})();
)JS";
}

}  // namespace kestiva::shell
