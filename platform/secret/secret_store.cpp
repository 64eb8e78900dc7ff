#include "platform/secret/secret_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace vael::secret {

namespace {

// Items carry the two names as attributes under this schema.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.vael.SecretEntry",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct UnrefObject {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ServicePtr = std::unique_ptr<SecretService, UnrefObject>;

Unavailable unavailable(std::string what, GError* error) {
  std::unique_ptr<GError, GErrorFree> owned(error);
  if (error != nullptr && error->message != nullptr) what += std::string(": ") + error->message;
  return Unavailable{std::move(what)};
}

std::expected<ServicePtr, Unavailable> connect() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) return std::unexpected(unavailable("no secret service", error));
  return ServicePtr(service);
}

std::unique_ptr<GHashTable, HashUnref> attributes(const std::string& service, const std::string& user) {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(t, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(t, g_strdup("username"), g_strdup(user.c_str()));
  return std::unique_ptr<GHashTable, HashUnref>(t);
}

}  // namespace

std::expected<SecretEntry, Unavailable> SecretEntry::open(std::string service, std::string user) {
  auto connected = connect();
  if (!connected) return std::unexpected(connected.error());
  return SecretEntry(std::move(service), std::move(user));
}

std::expected<std::optional<std::vector<std::uint8_t>>, Unavailable> SecretEntry::read() const {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  auto attrs = attributes(service_, user_);
  GError* error = nullptr;
  // No unlocking here: an unlock would prompt, and a locked entry must be
  // told from a missing one.
  GList* items = secret_service_search_sync(service->get(), schema(), attrs.get(),
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                            nullptr, &error);
  if (error != nullptr) return std::unexpected(unavailable("secret service search failed", error));
  if (items == nullptr) return std::optional<std::vector<std::uint8_t>>{};

  std::expected<std::optional<std::vector<std::uint8_t>>, Unavailable> result =
      std::unexpected(Unavailable{"the collection holding the entry is locked"});
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) continue;
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) {
      result = std::unexpected(Unavailable{"secret service returned no secret for the entry"});
      continue;
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    std::vector<std::uint8_t> secret(bytes, bytes + length);
    result = std::optional<std::vector<std::uint8_t>>(std::move(secret));
    break;
  }
  g_list_free_full(items, g_object_unref);
  return result;
}

std::expected<void, Unavailable> SecretEntry::write(std::span<const std::uint8_t> secret) const {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  auto attrs = attributes(service_, user_);
  std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(
      reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()), "application/octet-stream"));
  std::string label = service_ + " " + user_;
  GError* error = nullptr;
  gboolean ok = secret_service_store_sync(service->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                          label.c_str(), value.get(), nullptr, &error);
  if (!ok) return std::unexpected(unavailable("secret service refused the secret", error));
  return {};
}

}  // namespace vael::secret
