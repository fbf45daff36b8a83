// A scripted IMAP server over TLS on 127.0.0.1 for what Dovecot will not
// do on request: refuse HEADER searches, lack IDLE, drop a connection in
// the middle of IDLE, flood a watcher. Every connection is served on its
// own thread and numbered in accept order (the provider's command
// connection is 0, its first IDLE connection 1, ...). LOGIN is answered
// for the script; the script sees every other command line, literals
// inlined, and "DONE" as a line whose tag is "DONE".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/tempdir.h"
#include "testing/tls.h"

namespace kestiva::mailprovider::imap::testing {

class ScriptServer {
 public:
  struct Conn {
    int index = 0;
    SSL* ssl = nullptr;
    std::string idle_tag;  // the tag of a running IDLE, for the script's use
    std::string selected;  // free for the script: the mailbox it last selected
    void Send(const std::string& s) { SSL_write(ssl, s.data(), static_cast<int>(s.size())); }
  };
  // Return false to drop the connection.
  using Script = std::function<bool(Conn&, const std::string& tag, const std::string& command)>;

  ScriptServer(std::string capabilities, Script script) : caps_(std::move(capabilities)), script_(std::move(script)) {
    // The client may hang up while the script still answers; that must
    // end the connection, not the test binary.
    ::signal(SIGPIPE, SIG_IGN);
    // One directory for every server of the binary, removed at exit.
    static kestiva::testing::TempDir dir("kestiva-imapprovider-script");
    auto cert = kestiva::testing::MakeTestCert(dir.path());
    ca_file_ = cert->ca_file;
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, cert->cert_file.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, cert->key_file.c_str(), SSL_FILETYPE_PEM);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~ScriptServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }

  uint16_t port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }

  // (connection index, command line) in arrival order.
  std::vector<std::pair<int, std::string>> Commands() const {
    std::lock_guard lk(mu_);
    return commands_;
  }
  std::vector<std::string> CommandsOf(int index) const {
    std::vector<std::string> out;
    for (const auto& [i, c] : Commands()) {
      if (i == index) out.push_back(c);
    }
    return out;
  }
  // True once n connections have ended (closed by either side); false
  // after `limit`, a bound on something that must happen.
  bool WaitClosed(int n, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, limit, [&] { return closed_ >= n; });
  }
  // True once connection `index` has sent a command starting with `prefix`.
  bool WaitCommand(int index, const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, limit, [&] {
      for (const auto& [i, c] : commands_) {
        if (i == index && c.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }

 private:
  void Accept() {
    for (int index = 0;; index++) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lk(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd, index] { Serve(fd, index); });
    }
  }

  void Serve(int fd, int index) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    Conn c{index, ssl, "", ""};
    auto read_byte = [&](char* ch) { return SSL_read(ssl, ch, 1) == 1; };
    if (SSL_accept(ssl) == 1) {
      c.Send("* OK [CAPABILITY " + caps_ + "] scripted ready\r\n");
      std::string line;
      char ch;
      while (read_byte(&ch)) {
        line.push_back(ch);
        if (ch != '\n') continue;
        size_t open = line.rfind('{');
        if (open != std::string::npos && line.size() >= 4 && line[line.size() - 3] == '}') {
          bool plus = line[line.size() - 4] == '+';
          size_t n = std::stoul(line.substr(open + 1));
          if (!plus) c.Send("+ go ahead\r\n");
          line.resize(line.size() - 2);  // keep "{N}" so a test sees the literal
          for (size_t i = 0; i < n && read_byte(&ch); i++) line.push_back(ch);
          continue;
        }
        line.resize(line.size() - 2);
        size_t sp = line.find(' ');
        std::string tag = line.substr(0, sp), cmd = sp == std::string::npos ? "" : line.substr(sp + 1);
        line.clear();
        if (tag == "DONE") cmd = "DONE";
        {
          std::lock_guard lk(mu_);
          commands_.emplace_back(index, cmd);
        }
        changed_.notify_all();
        if (cmd.rfind("LOGIN", 0) == 0) {
          c.Send(tag + " OK [CAPABILITY " + caps_ + "] logged in\r\n");
          continue;
        }
        if (!script_(c, tag, cmd)) break;
      }
    }
    SSL_free(ssl);
    ::shutdown(fd, SHUT_RDWR);
    {
      std::lock_guard lk(mu_);
      closed_++;
    }
    changed_.notify_all();
  }

  std::string caps_;
  Script script_;
  std::string ca_file_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards fds_, conns_, commands_, closed_
  mutable std::condition_variable changed_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
  std::vector<std::pair<int, std::string>> commands_;
  int closed_ = 0;
};

}  // namespace kestiva::mailprovider::imap::testing
