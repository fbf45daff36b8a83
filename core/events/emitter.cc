// The interface is header-only; this file gives the package its library.
#include "core/events/emitter.h"

#include <type_traits>

namespace kestiva::events {

// Keeps the vtable and a Noop instance checked by the compiler in one place.
static_assert(!std::is_abstract_v<Noop>);

}  // namespace kestiva::events
