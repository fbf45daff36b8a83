// The desktop keyring (freedesktop Secret Service) as a key-value store of
// texts by service and account, and the test that tells an unusable keyring
// (no service, no session bus, locked) from a real keyring error.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/encryption/secret.h"

namespace kestiva::encryption {

// The item does not exist.
extern const Error kErrKeyringNotFound;

// What a keyring failure carries so that its kind can be told apart from
// its text: the D-Bus error name, the system error number, or that a program
// to run was not found.
struct KeyringFault {
  std::string dbus_name;
  int sys_errno = 0;
  bool program_missing = false;
  // The keyring gave no answer within the call's bound (a prompt that
  // nobody answers, a daemon that hangs).
  bool timed_out = false;
};

class KeyringBackend {
 public:
  virtual ~KeyringBackend() = default;
  virtual Result<SecretString> Get(std::string_view service, std::string_view account) = 0;
  // Replaces an existing item with the same service and account.
  virtual Error Set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  virtual Error Delete(std::string_view service, std::string_view account) = 0;
};

// How long one keyring call may take. A keyring that wants to ask the user
// something (unlock it, make a keyring password) waits for an answer that,
// on a session without anyone at the screen, never comes.
inline constexpr std::chrono::seconds kKeyringCallLimit{5};

// The Secret Service on the session bus, through libsecret. Items live in
// the "login" collection (the "default" alias when there is none). A call
// that takes longer than `call_limit` is cancelled (an open prompt is
// dismissed) and fails with KeyringFault::timed_out.
std::shared_ptr<KeyringBackend> NewSecretServiceKeyring(std::chrono::milliseconds call_limit = kKeyringCallLimit);

// True when `err` shows that no keyring can be used right now (none, no
// session bus, locked, or no answer in time), as opposed to a keyring that
// answered with a real error.
bool KeyringUnavailable(const Error& err);

}  // namespace kestiva::encryption
