// Key material in memory: a string whose buffers are overwritten with zeros
// before they go back to the allocator, so that the master key, the key
// file's bytes and the keyring's copy of the key do not linger in freed
// heap memory (where a later bug, a core dump or swap could expose them).
//
// The zeroing happens for every buffer the string gives back: when it is
// destroyed and when it grows into a new one. Texts of 15 bytes or fewer
// are kept inside the string object itself and are not covered; every key
// held here is longer than that.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kestiva::encryption {

// Overwrites n bytes at p with zeros in a way the compiler cannot drop.
void WipeBytes(void* p, size_t n);

// Hands out memory from Base and wipes it before handing it back.
template <class T, class Base = std::allocator<T>>
struct WipingAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = WipingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };

  WipingAllocator() = default;
  template <class U, class B>
  WipingAllocator(const WipingAllocator<U, B>&) {}

  T* allocate(size_t n) { return Base().allocate(n); }
  void deallocate(T* p, size_t n) {
    WipeBytes(p, n * sizeof(T));
    Base().deallocate(p, n);
  }
  template <class U, class B>
  bool operator==(const WipingAllocator<U, B>&) const {
    return true;
  }
};

using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

inline bool operator==(const SecretString& a, std::string_view b) { return std::string_view(a) == b; }

// n bytes from the operating system's random source.
Result<SecretString> RandomSecret(size_t n);

}  // namespace kestiva::encryption
