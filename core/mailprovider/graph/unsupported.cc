// Operations of the provider interface that Graph has no mechanism for: a
// socketless provider is polled and keeps step through the mailbox delta,
// so it has no watch and no per-folder modification sequence.
#include "core/mailprovider/graph/provider.h"

namespace kestiva::mailprovider::graph {

Result<std::vector<FlagChange>> Provider::ChangesSince(const Context&, const std::string&, uint64_t) {
  return Fail(ErrNotSupported);
}

Result<std::shared_ptr<EventQueue>> Provider::Watch(const Context&, const std::vector<std::string>&) {
  return Fail(ErrNotSupported);
}

}  // namespace kestiva::mailprovider::graph
