// hub_wire_check: the hub's reading of requests (see hub_wire.h) for test
// programs that cannot link it (the phone app's browser tests, the
// desktop's tests of their stand-ins of the hub). One JSON object a line on
// standard input:
//
//   {"method", "path", "query", "headers": [[name, value], ...],
//    "body" (text) or "body64" (base64), "phone", "sealed",
//    "dataKey" (base64 of the phone's data key)}
//
// answered by one line on standard output, in order:
//
//   {"refused": bool, "status": the hub's status, "why": text}
//
// It ends at the end of its input. A line that is not such an object is
// answered {"refused": true, "why": ...}.
#include <iostream>
#include <string>

#include "core/base/json.h"
#include "core/encryption/base64.h"
#include "testing/hub_wire/hub_wire.h"

namespace {

using kestiva::Json;

kestiva::Result<kestiva::testing::WireRequest> Read(const std::string& line) {
  auto j = kestiva::ParseJSON(line);
  if (!j || !j->is_object()) return kestiva::Fail(kestiva::Error::New("not a JSON object"));
  kestiva::testing::WireRequest r;
  try {
    r.method = j->value("method", "GET");
    r.path = j->value("path", "");
    r.query = j->value("query", "");
    if (j->contains("headers")) {
      for (const auto& h : (*j)["headers"]) r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    }
    r.phone = j->value("phone", false);
    r.sealed = j->value("sealed", false);
    if (j->contains("body64")) {
      auto b = kestiva::encryption::Base64Decode(j->value("body64", ""));
      if (!b) return kestiva::Fail(b.error());
      r.body = std::move(*b);
    } else {
      r.body = j->value("body", "");
    }
    if (const std::string key = j->value("dataKey", ""); !key.empty()) {
      auto k = kestiva::encryption::Base64Decode(key);
      if (!k) return kestiva::Fail(k.error());
      r.data_key = std::move(*k);
    }
  } catch (const Json::exception& e) {
    return kestiva::Fail(kestiva::Error::New(e.what()));
  }
  return r;
}

}  // namespace

int main() {
  auto wire = kestiva::testing::HubWire::Start();
  if (!wire) {
    std::cerr << "hub_wire_check: " << wire.error().Message() << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    Json out;
    auto r = Read(line);
    if (!r) {
      out = Json{{"refused", true}, {"status", 0}, {"why", "hub_wire_check: " + r.error().Message()}};
    } else {
      auto v = (*wire)->Check(*r);
      out = Json{{"refused", v.refused}, {"status", v.status}, {"why", v.why}};
    }
    std::cout << kestiva::DumpJSON(out) << std::endl;
  }
  return 0;
}
