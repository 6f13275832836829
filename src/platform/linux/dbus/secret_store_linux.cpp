#include "platform/linux/dbus/secret_store_linux.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace quibex {

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {"ai.quibex.Keychain",
                                       SECRET_SCHEMA_NONE,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// True when the session bus itself cannot be reached (then no Secret Service can be).
bool sessionBusMissing() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) g_object_unref(bus);
  if (error) g_error_free(error);
  return bus == nullptr;
}

// Takes ownership of `error`.
SecretStoreError describe(GError* error) {
  SecretStoreError out;
  std::string message = error && error->message ? error->message : "unknown error";
  if (error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                sessionBusMissing())) {
    out.description = "no Secret Service is running (" + message + ")";
  } else if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    out.description = "cancelled (Quibex is quitting)";
  } else if (error && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    out.description = "the keyring is locked (" + message + ")";
  } else {
    out.description = message;
  }
  if (error) g_error_free(error);
  return out;
}

}  // namespace

LibsecretStore::LibsecretStore() : cancellable_(g_cancellable_new()) {}

LibsecretStore::~LibsecretStore() { g_object_unref(cancellable_); }

void LibsecretStore::cancelPending() { g_cancellable_cancel(cancellable_); }

tl::expected<std::optional<std::string>, SecretStoreError> LibsecretStore::lookup(
    const std::string& service, const std::string& account) {
  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookup_binary_sync(schema(), cancellable_, &error, "service", service.c_str(),
                                         "account", account.c_str(), nullptr);
  if (error) {
    if (value) secret_value_unref(value);
    return tl::unexpected(describe(error));
  }
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string text(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(text));
}

tl::expected<void, SecretStoreError> LibsecretStore::store(const std::string& service,
                                                           const std::string& account,
                                                           const std::string& value) {
  std::string label = "Quibex (" + service + "): " + account;
  SecretValue* secret =
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  GError* error = nullptr;
  gboolean ok = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, cancellable_, &error, "service",
      service.c_str(), "account", account.c_str(), nullptr);
  secret_value_unref(secret);
  if (!ok || error) return tl::unexpected(describe(error));
  return {};
}

tl::expected<void, SecretStoreError> LibsecretStore::clear(const std::string& service,
                                                           const std::string& account) {
  GError* error = nullptr;
  // FALSE without an error means there was nothing to delete.
  secret_password_clear_sync(schema(), cancellable_, &error, "service", service.c_str(), "account",
                             account.c_str(), nullptr);
  if (error) return tl::unexpected(describe(error));
  return {};
}

}  // namespace quibex
