// The SMTP package's own helpers, for its files and tests only; other
// packages use message_builder.h and smtp_client.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/smtp/message_builder.h"
#include "core/smtp/smtp_client.h"

namespace kestiva::smtp {

// ---- The message builder (message_builder.cc) ------------------------------

// True when the attachment is marked inline and has a usable Content-ID.
bool isInline(const Attachment& a);

// Removes NUL; turns CRLF, CR and LF into single spaces, collapses double
// spaces and trims. A value without CR, LF or NUL is returned unchanged.
std::string headerSafe(std::string_view s);

// ---- The SMTP client (smtp_client.cc) ---------------------------------------

// The TLS settings in force for a host (see SetTLSConfigFor).
TLSConfig tlsConfigFor(const std::string& host);

// Lower-cased bare address of "Name <a@b>", "<a@b>" or "a@b".
std::string sanitizeAddress(std::string_view addr);
// The EHLO name: the sender's domain, or "localhost".
std::string clientHostname(std::string_view from);

struct ServerInfo {
  std::string name;  // host the connection was made for
  bool tls = false;
  std::vector<std::string> auth;  // advertised mechanisms
};

// A SASL mechanism driven by the client.
class Auth {
 public:
  virtual ~Auth() = default;
  // The mechanism name and initial response.
  virtual Result<std::pair<std::string, std::string>> Start(const ServerInfo& info) = 0;
  // The answer to a server challenge; nullopt when nothing more is sent.
  virtual Result<std::optional<std::string>> Next(std::string_view challenge, bool more) = 0;
};

class xoauth2Auth : public Auth {
 public:
  xoauth2Auth(std::string email, std::string access_token, std::string host)
      : email(std::move(email)), accessToken(std::move(access_token)), host(std::move(host)) {}
  Result<std::pair<std::string, std::string>> Start(const ServerInfo& info) override;
  Result<std::optional<std::string>> Next(std::string_view challenge, bool more) override;

  std::string email;
  std::string accessToken;
  std::string host;
  bool sent = false;

 private:
  std::string Credentials() const;
};

}  // namespace kestiva::smtp
