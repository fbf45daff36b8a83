// The opt-in profiling endpoint of the desktop program (KESTIVA_PPROF_ADDR).
//
// It listens on loopback only and answers only requests that carry the
// endpoint's access token, because any local user can reach a loopback
// port. The token is made fresh at every start and written, mode 0600, to
// the file "pprof-token" in the data directory; requests carry it as the
// query parameter "token" (which the usual profile tools pass on).
//
// Routes under /debug/pprof/: the index with the named profiles ("threads":
// every thread of the process with its name, state and kernel wait channel),
// "cmdline", "profile" (a CPU profile in the legacy binary profile format
// that pprof reads, sampled from the interrupted instruction only, so the
// signal handler stays async-signal-safe), "symbol" (address lookup) and
// "trace" (answered 501: there is no execution tracer in this program).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/http_server.h"
#include "core/version/version.h"

namespace kestiva::shell {

struct PprofEndpoint {
  std::unique_ptr<net::HttpServer> server;
  std::string token;
  std::string token_file;
  // Stops serving; requests in flight are cut off.
  void Stop();
};

// Whether addr ("host:port") names a loopback listener: host exactly
// "localhost" or a literal loopback address. On a malformed address the
// error tells why.
Result<bool> PprofAddressAllowed(std::string_view addr);

// Reads KESTIVA_PPROF_ADDR; when it is set to an allowed address, serves the
// endpoint there and returns it (the caller stops it at shutdown). Returns
// null, after logging why, in every other case.
std::unique_ptr<PprofEndpoint> startPprofIfAsked(const std::string& data_dir,
                                                 const version::EnvLookup& env = version::GetEnv);

// The legacy CPU profile of `seconds` of this process's CPU time sampled at
// 100 Hz (header, samples, trailer, then /proc/self/maps). Fails when
// another profile is running.
Result<std::string> CollectCPUProfile(const Context& ctx, int seconds);

}  // namespace kestiva::shell
