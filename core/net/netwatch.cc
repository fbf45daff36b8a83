/*
 * Subscribes to the kernel's link, address and route notices, then folds each run of changes into
 * one callback. Start opens the socket, asks for the present links and hands both descriptors to a
 * thread in Run, which alone keeps the link state. Run sleeps in poll until a notice, the end of
 * the settling time or a write to the eventfd; the destructor makes that write and joins.
 */
#include "core/net/netwatch.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

namespace kestiva::net {

namespace {

constexpr uint32_t kDumpSeq = 1;

// Reads errno, so call it straight after the failed system call.
Error SysError(const char* what) { return Errorf("network watch: %s: %s", what, std::strerror(errno)); }

}  // namespace

Result<std::unique_ptr<NetworkWatch>> NetworkWatch::Start(std::function<void()> came_up, Duration settle) {
  auto w = std::unique_ptr<NetworkWatch>(new NetworkWatch());
  w->came_up_ = std::move(came_up);
  w->settle_ = settle;
  w->sock_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (w->sock_ < 0) return Fail(SysError("socket"));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  // Joining the groups before asking for the links leaves no gap in which a change could go
  // unseen.
  if (::bind(w->sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Fail(SysError("bind"));
  w->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->stop_ < 0) return Fail(SysError("eventfd"));
  // The links as they are now, so that only a link that comes up later
  // counts as one coming up.
  struct {
    nlmsghdr h;
    ifinfomsg i;
  } ask{};
  ask.h.nlmsg_len = sizeof ask;
  ask.h.nlmsg_type = RTM_GETLINK;
  ask.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.h.nlmsg_seq = kDumpSeq;
  ask.i.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(w->sock_, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Fail(SysError("ask for the links"));
  }
  // Started last: Run reads the fields without a lock, so they must all be set by now.
  w->task_ = std::thread([raw = w.get()] { raw->Run(); });
  return w;
}

NetworkWatch::~NetworkWatch() {
  if (task_.joinable()) {
    const uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) < 0) {
      // An eventfd write fails only when its counter is full: it is set.
    }
    // Join before closing, as Run still polls both descriptors. It also means `came_up` must not
    // destroy the watch, or the task would join itself.
    task_.join();
  }
  if (sock_ >= 0) ::close(sock_);
  if (stop_ >= 0) ::close(stop_);
}

void NetworkWatch::Run() {
  std::map<int, bool> up;  // by interface index: up with a carrier
  std::set<int> loopback;
  bool listing = true;  // the answer to the first look is still coming
  // No settling under way while kNone (std::optional here draws a false
  // "maybe uninitialized" from GCC 12).
  using Clock = std::chrono::steady_clock;
  constexpr Clock::time_point kNone = Clock::time_point::max();
  Clock::time_point due = kNone;
  alignas(nlmsghdr) char buf[32 * 1024];
  for (;;) {
    int timeout = -1;
    if (due != kNone) {
      // Rounded up: 0.4 ms left waits 1 ms, where rounding down would give 0 and spin until the
      // time is due.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd fds[2] = {{sock_, POLLIN, 0}, {stop_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (due != kNone && Clock::now() >= due) {
      due = kNone;
      if (came_up_) came_up_();
      continue;
    }
    if (n <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    bool changed = false;
    // Drains the socket; being non-blocking, it ends the loop with an error once empty instead of
    // holding up the stop signal.
    for (;;) {
      const ssize_t got = ::recv(sock_, buf, sizeof buf, 0);
      if (got < 0) {
        // Notices were lost while the task was busy: something changed.
        if (errno == ENOBUFS) changed = true;
        break;
      }
      int left = static_cast<int>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        // Replies to the first request carry its sequence number; they fill in the state without
        // counting as changes.
        const bool listed = h->nlmsg_seq == kDumpSeq && listing;
        switch (h->nlmsg_type) {
          case NLMSG_DONE:
            if (h->nlmsg_seq == kDumpSeq) listing = false;
            break;
          case RTM_NEWLINK: {
            const auto* i = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
            if (i->ifi_type == ARPHRD_LOOPBACK) {
              loopback.insert(i->ifi_index);
              break;
            }
            const bool now_up = (i->ifi_flags & IFF_UP) != 0 && (i->ifi_flags & IFF_LOWER_UP) != 0;
            // An index not seen before reads as false, so a new link that first appears already up
            // counts as coming up.
            const bool was_up = up[i->ifi_index];
            up[i->ifi_index] = now_up;
            if (!listed && now_up && !was_up) changed = true;
            break;
          }
          case RTM_DELLINK: {
            const auto* i = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
            up.erase(i->ifi_index);
            break;
          }
          case RTM_NEWADDR: {
            const auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
            if (!listed && !loopback.contains(static_cast<int>(a->ifa_index))) changed = true;
            break;
          }
          case RTM_NEWROUTE: {
            const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
            // Leaves out the local and broadcast routes the kernel keeps in its own table.
            if (!listed && r->rtm_table == RT_TABLE_MAIN && r->rtm_type == RTN_UNICAST) changed = true;
            break;
          }
          default:
            break;
        }
      }
    }
    // Each change restarts the wait: with a settle of 1 s, changes at 0, 0.4 and 0.9 s give one
    // call at about 1.9 s.
    if (changed) due = Clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(settle_);
  }
}

}  // namespace kestiva::net
