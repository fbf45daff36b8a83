/*
 * Reads the current handlers of seven signals and writes back those without SA_ONSTACK, repeating
 * this on a thread because a handler may be installed at a later time.
 */
#include "desktop/internal/shell/sigguard.h"

#include <signal.h>

#include "core/base/log.h"

namespace kestiva::shell {

int ensure_onstack() {
  int changed = 0;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGUSR1, SIGUSR2}) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) continue;
    // sa_handler and sa_sigaction may share storage, so sa_handler is compared only without
    // SA_SIGINFO. Default and ignored signals run no handler and need no flag.
    if (!(sa.sa_flags & SA_SIGINFO) && (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN)) continue;
    if (sa.sa_flags & SA_ONSTACK) continue;
    sa.sa_flags |= SA_ONSTACK;
    if (sigaction(sig, &sa, nullptr) == 0) ++changed;
  }
  return changed;
}

std::jthread StartWebKitSignalGuard(const Context& ctx) {
  // The lambda takes no stop token, so jthread's own stop request does not end the loop; only ctx
  // does.
  return std::jthread([ctx] {
    const TimePoint fast_until = ctx.clock().Now() + std::chrono::seconds(30);
    Duration pause = std::chrono::milliseconds(200);
    while (!ctx.Done()) {
      if (int n = ensure_onstack(); n > 0) {
        Logf("sigguard: re-added SA_ONSTACK to %d WebKit/JSC signal handler(s)", n);
      }
      if (ctx.clock().Now() >= fast_until) pause = std::chrono::seconds(5);
      if (!SleepFor(ctx, pause)) return;
    }
  });
}

}  // namespace kestiva::shell
