/*
 * Works out the web address under which the phone reaches this hub, and the computer names shown
 * with it. Environment values are gathered once into a struct that the other functions take as a
 * parameter, so they read no process state themselves. lumbetURL tries its sources in a fixed
 * order and falls back to the public address.
 */
#include "core/services/lumbet/address.h"

#include <cstdlib>
#include <fstream>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/relaytunnel/relaytunnel.h"

namespace kestiva::services::lumbet {

namespace {

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

// Keeps unset apart from set but empty, a difference resolveLumbetHost relies on.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

AddressEnv ProcessAddressEnv() {
  AddressEnv e;
  e.lumbet_url = Env("KESTIVA_LUMBET_URL");
  e.lumbet_host = Env("KESTIVA_LUMBET_HOST");
  return e;
}

std::string relayHost(std::string_view address) { return relaytunnel::RelayHost(address); }

std::string hubIDFromURL(std::string_view address, std::string_view relay_url, const AddressEnv& env) {
  const std::string host = relayHost(address);
  std::string relay = relayHost(relay_url);
  if (relay.empty()) relay = env.default_relay_host;
  const std::string suffix = "." + relay;
  // With relay "relay.example", "ab12.relay.example" gives "ab12". The bare relay host fails the
  // size test, and "a.b.relay.example" is refused below for its extra dot.
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return "";
  std::string id = host.substr(0, host.size() - suffix.size());
  return id.find('.') == std::string::npos ? id : "";
}

std::string resolveLumbetHost(const AddressEnv& env) {
  if (env.lumbet_host) return Trim(*env.lumbet_host);
  return env.public_host;
}

std::string lumbetURL(const std::optional<SyncMode>& mode, std::string_view relay_url, const AddressEnv& env) {
  if (env.lumbet_url && !Trim(*env.lumbet_url).empty()) return Trim(*env.lumbet_url);
  if (mode) {
    const bool remote = mode->mode == "remote_hub";
    const std::string id = remote ? hubIDFromURL(mode->server, relay_url, env) : Trim(mode->relay_id);
    const std::string host = resolveLumbetHost(env);
    // A blank host override skips this form and leads to the "/lumbet/" addresses below.
    if (!host.empty() && !id.empty()) return "https://" + host + "/" + id;
    if (remote && !Trim(mode->server).empty()) {
      // Trailing slashes are removed so that the appended path does not start with a double slash.
      std::string base = Trim(mode->server);
      while (!base.empty() && base.back() == '/') base.pop_back();
      return base + "/lumbet/";
    }
    if (!remote && !id.empty()) {
      std::string relay = relayHost(relay_url);
      if (relay.empty()) relay = env.default_relay_host;
      return "https://" + id + "." + relay + "/lumbet/";
    }
  }
  return env.PublicURL();
}

std::string readRelayHubID(const std::string& path) {
  const std::string p = Trim(path);
  if (p.empty()) return "";
  std::ifstream f(p, std::ios::binary);
  if (!f) return "";
  auto j = ParseJSON(std::string((std::istreambuf_iterator<char>(f)), {}));
  // The object test must come first: indexing an object with a missing key yields null, which is
  // not a string, but indexing an array by name throws.
  if (!j || !j->is_object() || !(*j)["id"].is_string()) return "";
  return Trim((*j)["id"].get<std::string>());
}

std::string shortDeviceID(std::string_view id) {
  const std::string t = Trim(id);
  if (t.empty()) return "another computer";
  return "computer " + t.substr(0, 8);
}

std::string thisDeviceNameFrom(const std::vector<LumbetDevice>& devices, std::string_view this_id,
                               const std::string& fallback_name) {
  const std::string id = Trim(this_id);
  if (!id.empty()) {
    for (const auto& d : devices) {
      // A matching device with a blank name is passed over.
      if (Trim(d.ID) == id && !Trim(d.Name).empty()) return d.Name;
    }
  }
  return fallback_name;
}

std::string responderNameFrom(const std::vector<LumbetDevice>& devices, std::string_view owner_id) {
  const std::string id = Trim(owner_id);
  if (id.empty()) return "another computer";
  for (const auto& d : devices) {
    // An owner without a named entry falls through to the short id.
    if (d.ID == id && !Trim(d.Name).empty()) return d.Name;
  }
  return shortDeviceID(id);
}

}  // namespace kestiva::services::lumbet
