// What the relay benches share: the port a relay they started listens on,
// read from its log, and a plain connection to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace kestiva::bench {

// The relay logs " on port N" once it listens; 0 when it has not within
// about five seconds.
inline uint16_t RelayPortFromLog(const std::string& log) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream f(log);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    size_t at = text.find(" on port ");
    if (at != std::string::npos) return static_cast<uint16_t>(std::atoi(text.c_str() + at + 9));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// A TCP connection to the relay on loopback; -1 when none is made.
inline int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace kestiva::bench
