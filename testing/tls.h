// Throwaway TLS certificates for loopback peers.
#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"

namespace kestiva::testing {

struct TestCert {
  std::string ca_file;    // the CA that clients trust
  std::string cert_file;  // the server certificate, signed by the CA
  std::string key_file;   // its private key (mode 0600)
};

// Makes a fresh CA and a server certificate valid for 127.0.0.1 to
// 127.0.0.3, ::1 and
// localhost (ECDSA P-256, valid from a day ago for a year) and writes them
// as PEM files "ca.pem", "cert.pem" and "key.pem" into dir, created when
// missing. `extra_dns` adds DNS names to the certificate (wildcards such as
// "*.relay.localhost" included), `extra_ips` IPv4 or IPv6 addresses (a
// test network's, where a server is reached over a link of its own).
Result<TestCert> MakeTestCert(const std::string& dir, const std::vector<std::string>& extra_dns = {},
                              const std::vector<std::string>& extra_ips = {});

// A server certificate for the same names signed by its own key (no CA):
// what a server shows when someone in between answers in its place, or its
// operator put in a self-made one. Written as "cert.pem" and "key.pem" into
// dir; ca_file names the certificate itself.
Result<TestCert> MakeSelfSignedCert(const std::string& dir);

}  // namespace kestiva::testing
