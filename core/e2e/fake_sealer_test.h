// An in-memory stand-in for the hub's credential vault.
#pragma once

#include "core/e2e/config.h"
#include "core/keys/keys.h"

namespace kestiva::e2e {

// Seals with a key made at construction and held only in memory, so sealed text opens only with
// the key of the object that sealed it.
class FakeSealer : public Sealer {
 public:
  FakeSealer() : key_(*keys::NewDEK()) {}
  Result<std::string> Seal(std::string_view plain) override { return keys::EncryptWithKey(key_, plain); }
  Result<Secret> Open(std::string_view sealed) override {
    auto p = keys::DecryptWithKey(key_, sealed);
    if (!p) return Fail(p.error());
    return Secret(p->begin(), p->end());
  }

 private:
  Secret key_;
};

}  // namespace kestiva::e2e
