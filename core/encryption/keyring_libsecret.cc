// The Secret Service back end. libsecret's synchronous calls run their own
// main context, so they are safe on any thread; each call opens the service
// afresh so that a keyring started after the program still gets found.
// Every call runs under a bound: its GCancellable is cancelled from the
// timer thread when the bound passes, which also dismisses a prompt the
// keyring opened.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cerrno>
#include <string>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/encryption/keyring.h"

namespace kestiva::encryption {
namespace {

constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kContentType = "text/plain; charset=utf8";

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

template <class T, void (*F)(T*)>
struct Owned {
  T* p = nullptr;
  ~Owned() {
    if (p) F(p);
  }
};
void FreeHashTable(GHashTable* h) { g_hash_table_unref(h); }
void FreeError(GError* e) { g_error_free(e); }

// Cancels a call that outlives its bound. The timer holds its own reference
// to the cancellable, so a late firing touches nothing freed.
class CallBound {
 public:
  explicit CallBound(std::chrono::milliseconds limit) : limit_(limit), cancellable_(g_cancellable_new()) {
    GCancellable* c = G_CANCELLABLE(g_object_ref(cancellable_));
    timer_ = RealClock().AfterFunc(limit, [c] {
      g_cancellable_cancel(c);
      g_object_unref(c);
    });
  }
  ~CallBound() {
    if (timer_->Stop()) g_object_unref(cancellable_);  // the timer's reference
    g_object_unref(cancellable_);
  }
  CallBound(const CallBound&) = delete;
  CallBound& operator=(const CallBound&) = delete;

  GCancellable* get() const { return cancellable_; }
  // The error of a call that failed; a cancellation is the bound's.
  Error Failure(const GError* gerr, std::string_view prefix = {}) const;

 private:
  std::chrono::milliseconds limit_;
  GCancellable* cancellable_;
  std::shared_ptr<Timer> timer_;
};

// Turns a GLib error into ours, keeping what tells an unusable keyring
// apart: the D-Bus name, the matching system error, a missing program.
Error FromGError(const GError* gerr, std::string_view prefix = {}) {
  KeyringFault fault;
  if (g_dbus_error_is_remote_error(gerr)) {
    gchar* name = g_dbus_error_get_remote_error(gerr);
    if (name) fault.dbus_name = name;
    g_free(name);
  } else if (gerr->domain == G_DBUS_ERROR) {
    gchar* name = g_dbus_error_encode_gerror(gerr);
    if (name) fault.dbus_name = name;
    g_free(name);
  } else if (gerr->domain == G_IO_ERROR) {
    if (gerr->code == G_IO_ERROR_NOT_FOUND) fault.sys_errno = ENOENT;
    if (gerr->code == G_IO_ERROR_CONNECTION_REFUSED) fault.sys_errno = ECONNREFUSED;
  } else if (gerr->domain == G_SPAWN_ERROR && gerr->code == G_SPAWN_ERROR_NOENT) {
    fault.program_missing = true;
  }
  std::string text = gerr->message ? gerr->message : "unknown keyring error";
  if (!prefix.empty()) text = std::string(prefix) + ": " + text;
  return Error::WithPayload(std::move(text), std::move(fault));
}

Error CallBound::Failure(const GError* gerr, std::string_view prefix) const {
  if (!g_error_matches(gerr, G_IO_ERROR, G_IO_ERROR_CANCELLED) || !g_cancellable_is_cancelled(cancellable_)) {
    return FromGError(gerr, prefix);
  }
  KeyringFault fault;
  fault.timed_out = true;
  std::string text = "the keyring gave no answer within " + FormatDuration(limit_) +
                     " (it may be waiting for a prompt that nobody answers)";
  if (!prefix.empty()) text = std::string(prefix) + ": " + text;
  return Error::WithPayload(std::move(text), std::move(fault));
}

class SecretServiceKeyring final : public KeyringBackend {
 public:
  explicit SecretServiceKeyring(std::chrono::milliseconds limit) : limit_(limit) {}

  Result<SecretString> Get(std::string_view service, std::string_view account) override {
    CallBound bound(limit_);
    Owned<SecretService, ServiceUnref> svc;
    if (auto err = Open(bound, &svc.p)) return Fail(err);
    Owned<GHashTable, FreeHashTable> attrs{Attributes(service, account)};
    GError* gerr = nullptr;
    GList* items = secret_service_search_sync(
        svc.p, Schema(), attrs.p,
        SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), bound.get(), &gerr);
    if (gerr) {
      Owned<GError, FreeError> e{gerr};
      return Fail(bound.Failure(gerr));
    }
    if (items == nullptr) return Fail(kErrKeyringNotFound);
    Result<SecretString> out = Fail(kErrKeyringNotFound);
    auto* item = SECRET_ITEM(items->data);
    if (secret_item_get_locked(item)) {
      // The unlock prompt was dismissed or failed: the keyring exists but
      // cannot be used now.
      out = Fail(Error::New("failed to unlock correct collection '" + std::string(kLoginCollection) + "'"));
    } else if (SecretValue* value = secret_item_get_secret(item)) {
      gsize len = 0;
      const gchar* data = secret_value_get(value, &len);
      out = SecretString(data, len);
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  Error Set(std::string_view service, std::string_view account, std::string_view secret) override {
    CallBound bound(limit_);
    Owned<SecretService, ServiceUnref> svc;
    if (auto err = Open(bound, &svc.p)) return err;
    Owned<GHashTable, FreeHashTable> attrs{Attributes(service, account)};
    std::string label = "Password for '" + std::string(account) + "' on '" + std::string(service) + "'";
    SecretValue* value = secret_value_new(secret.data(), gssize(secret.size()), kContentType);
    GError* gerr = nullptr;
    const char* collection = HasLoginCollection(bound, svc.p) ? kLoginCollection : SECRET_COLLECTION_DEFAULT;
    secret_service_store_sync(svc.p, Schema(), attrs.p, collection, label.c_str(), value, bound.get(), &gerr);
    secret_value_unref(value);
    if (gerr) {
      Owned<GError, FreeError> e{gerr};
      return bound.Failure(gerr);
    }
    return {};
  }

  Error Delete(std::string_view service, std::string_view account) override {
    CallBound bound(limit_);
    Owned<SecretService, ServiceUnref> svc;
    if (auto err = Open(bound, &svc.p)) return err;
    Owned<GHashTable, FreeHashTable> attrs{Attributes(service, account)};
    GError* gerr = nullptr;
    gboolean removed = secret_service_clear_sync(svc.p, Schema(), attrs.p, bound.get(), &gerr);
    if (gerr) {
      Owned<GError, FreeError> e{gerr};
      return bound.Failure(gerr);
    }
    if (!removed) return kErrKeyringNotFound;
    return {};
  }

 private:
  static void ServiceUnref(SecretService* s) { g_object_unref(s); }

  static GHashTable* Attributes(std::string_view service, std::string_view account) {
    GHashTable* h = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(h, g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(h, g_strdup("username"), g_strndup(account.data(), account.size()));
    return h;
  }

  static Error Open(const CallBound& bound, SecretService** out) {
    GError* gerr = nullptr;
    // Reaching the bus first gives a failure that says the bus, not the
    // keyring, is missing.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, bound.get(), &gerr);
    if (gerr) {
      Owned<GError, FreeError> e{gerr};
      return bound.Failure(gerr, "couldn't determine address of session bus");
    }
    g_object_unref(bus);
    *out = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, bound.get(), &gerr);
    if (gerr) {
      Owned<GError, FreeError> e{gerr};
      return bound.Failure(gerr);
    }
    return {};
  }

  static bool HasLoginCollection(const CallBound& bound, SecretService* svc) {
    if (!secret_service_load_collections_sync(svc, bound.get(), nullptr)) return false;
    GList* cols = secret_service_get_collections(svc);
    bool found = false;
    for (GList* l = cols; l; l = l->next) {
      const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
      if (path && std::string_view(path) == kLoginCollection) found = true;
    }
    g_list_free_full(cols, g_object_unref);
    return found;
  }

  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<KeyringBackend> NewSecretServiceKeyring(std::chrono::milliseconds call_limit) {
  return std::make_shared<SecretServiceKeyring>(call_limit);
}

}  // namespace kestiva::encryption
