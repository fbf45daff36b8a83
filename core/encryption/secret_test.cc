#include "core/encryption/secret.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kestiva::encryption {
namespace {

// Counts the buffers handed back, and those that still held a non-zero byte.
struct ReturnedBuffers {
  static inline int returned = 0;
  static inline int dirty = 0;
};

template <class T>
struct ZeroCheckAllocator {
  using value_type = T;
  ZeroCheckAllocator() = default;
  template <class U>
  ZeroCheckAllocator(const ZeroCheckAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    ++ReturnedBuffers::returned;
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n * sizeof(T); ++i) {
      if (bytes[i] != 0) {
        ++ReturnedBuffers::dirty;
        break;
      }
    }
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroCheckAllocator<U>&) const {
    return true;
  }
};

// Grows a key-sized text once (handing back its first buffer), then drops it.
template <class S>
std::pair<int, int> BuffersAfterUse() {
  ReturnedBuffers::returned = ReturnedBuffers::dirty = 0;
  {
    S key(32, 'k');
    key.append(200, 'x');
  }
  return {ReturnedBuffers::returned, ReturnedBuffers::dirty};
}

TEST(SecretStringTest, EveryBufferIsZeroWhenHandedBack) {
  using Wiped = std::basic_string<char, std::char_traits<char>, WipingAllocator<char, ZeroCheckAllocator<char>>>;
  using Plain = std::basic_string<char, std::char_traits<char>, ZeroCheckAllocator<char>>;
  EXPECT_EQ(BuffersAfterUse<Wiped>(), std::make_pair(2, 0));
  // The same use without wiping leaves the text behind: the check sees it.
  EXPECT_EQ(BuffersAfterUse<Plain>(), std::make_pair(2, 2));
}

TEST(SecretStringTest, RandomSecretsHaveTheAskedLength) {
  auto a = RandomSecret(32);
  auto b = RandomSecret(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomSecret(0).value(), "");
}

}  // namespace
}  // namespace kestiva::encryption
