/*
 * Sorts keyring errors into those that mean no keyring can be used here and all the rest.
 * KeyringUnavailable follows the chain of causes and tests each payload by D-Bus error name, errno
 * or fault flag. If none matches, it looks for known phrases in the outermost message.
 */
#include <any>
#include <cerrno>
#include <string>

#include "core/encryption/keyring.h"

namespace kestiva::encryption {

const Error kErrKeyringNotFound = Error::New("secret not found in keyring");

namespace {

bool UnusableName(const std::string& name) {
  static const char* const kNames[] = {
      "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
      "org.freedesktop.DBus.Error.UnknownObject",  "org.freedesktop.DBus.Error.UnknownInterface",
      "org.freedesktop.DBus.Error.UnknownMethod",  "org.freedesktop.DBus.Error.NotSupported",
      "org.freedesktop.Secret.Error.NoSuchObject", "org.freedesktop.Secret.Error.IsLocked",
  };
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  // rfind from position 0 can only match at the start, so this is a prefix test that covers the
  // whole Spawn family of names.
  return name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0;
}

bool UnusableErrno(int no) { return no == ENOENT || no == ECONNREFUSED; }

}  // namespace

bool KeyringUnavailable(const Error& err) {
  if (!err) return false;
  for (Error e = err; e; e = e.Cause()) {
    const std::any* p = e.RawPayload();
    // A link without a payload is passed over, because a deeper cause may still carry one.
    if (p == nullptr || !p->has_value()) continue;
    if (const auto* fault = std::any_cast<KeyringFault>(p)) {
      if (UnusableName(fault->dbus_name) || UnusableErrno(fault->sys_errno) || fault->program_missing ||
          fault->timed_out) {
        return true;
      }
    } else if (const int* no = std::any_cast<int>(p); no && UnusableErrno(*no)) {
      return true;
    }
  }
  const std::string& text = err.Message();
  return text.find("couldn't determine address of session bus") != std::string::npos ||
         text.find("dbus-launch") != std::string::npos ||
         text.find("failed to unlock correct collection") != std::string::npos;
}

}  // namespace kestiva::encryption
