// A tiny scripted IMAP server over TLS on 127.0.0.1 for the cases a real
// server will not produce: refusals, missing extensions, broken responses,
// hangs and dropped connections.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestiva::imap::testing {

class ScriptedServer {
 public:
  struct Session {
    SSL* ssl;
    void Send(const std::string& s) { SSL_write(ssl, s.data(), static_cast<int>(s.size())); }
  };
  // Called for each command (tag, the line after the tag, literals inlined);
  // return false to drop the connection.
  using Script = std::function<bool(Session&, const std::string& tag, const std::string& command)>;

  // What the server does on its own, before and around the script.
  struct Options {
    bool greet = true;          // false: TLS completes and no greeting ever comes
    bool login_has_caps = true;  // false: the LOGIN answer leaves CAPABILITY to a command
    std::string login_bye = {};  // set: LOGIN is answered "* BYE <this>" and the connection closed
    std::string login_no = {};   // set: LOGIN is answered "<tag> NO <this>"
    // Set: sent instead of the greeting (and then nothing more), as a
    // front that passes another protocol's lines does.
    std::string greeting = {};
    // No TLS at all: a server of another protocol reads what the client
    // sends first and answers it with `greeting` in the clear, as a plain
    // HTTP server answers a TLS handshake.
    bool plain = false;
    // Set: runs on the server's thread before LOGIN is answered, so that a
    // test can hold the answer there.
    std::function<void()> before_login_answer = {};
  };

  ScriptedServer(std::string capabilities, Script script) : ScriptedServer(std::move(capabilities), std::move(script), Options()) {}
  ScriptedServer(std::string capabilities, Script script, Options opts);
  ~ScriptedServer();
  uint16_t port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  std::vector<std::string> Commands() const;

 private:
  void Serve();
  std::string caps_;
  Script script_;
  Options opts_;
  std::string dir_, ca_file_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;  // guards commands_
  std::vector<std::string> commands_;
};

}  // namespace kestiva::imap::testing
