// mcp_conformance_client: the client that the MCP conformance runner
// drives. It is started as `mcp_conformance_client <server URL>` with the
// scenario's name in MCP_CONFORMANCE_SCENARIO, connects as the connector
// service would (signing in through a headless browser when the server
// answers 401), lists the tools, calls add_numbers when the server has it,
// and closes. Exit status 0 when every step succeeded.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/mcp/flow.h"
#include "core/mcp/mcp.h"
#include "core/net/http_client.h"
#include "core/netguard/netguard.h"

using namespace kestiva;

namespace {

// The runner's authorization servers approve at once: the authorization
// page redirects straight to the loopback callback.
Error HeadlessBrowser(const std::string& url) {
  net::ClientOptions o;
  o.control = nullptr;
  o.timeout = std::chrono::seconds(20);
  o.redirect_policy = [](const net::Request&, const std::vector<std::string>&) { return net::ErrUseLastResponse; };
  net::Client c(o);
  auto first = c.Get(Context(), url);
  if (!first) return first.error();
  if (first->status / 100 != 3) return Errorf("authorization page answered %d", first->status);
  auto page = c.Get(Context(), first->headers.Get("Location"));
  return page ? Error() : page.error();
}

int Fail(const char* step, const Error& e) {
  std::fprintf(stderr, "mcp_conformance_client: %s: %s\n", step, e.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mcp_conformance_client <server URL>\n");
    return 2;
  }
  std::string url = argv[argc - 1];
  // The runner's servers listen on localhost.
  netguard::SetAllowPrivateForTesting(true);
  Context ctx;
  auto session = std::make_unique<mcp::Client>(url);
  auto info = session->Initialize(ctx);
  if (!info && Is(info.error(), mcp::ErrUnauthorized)) {
    mcp::AuthorizeRequest req;
    req.name = "conformance";
    req.endpoint = url;
    req.open_browser = HeadlessBrowser;
    req.wait = std::chrono::seconds(20);
    auto auth = mcp::Authorize(ctx, req);
    if (!auth) return Fail("authorize", auth.error());
    mcp::ClientConfig cfg;
    cfg.token = auth->token.AccessToken;
    session = std::make_unique<mcp::Client>(url, cfg);
    info = session->Initialize(ctx);
  }
  if (!info) return Fail("initialize", info.error());
  auto tools = session->ListTools(ctx);
  if (!tools) return Fail("tools/list", tools.error());
  for (const auto& t : *tools) {
    if (t.Name != "add_numbers") continue;
    auto r = session->CallTool(ctx, t.Name, R"({"a":5,"b":3})");
    if (!r) return Fail("tools/call", r.error());
    std::printf("%s\n", r->Text().c_str());
  }
  if (Error e = session->Close(ctx)) return Fail("close", e);
  return 0;
}
