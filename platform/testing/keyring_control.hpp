#pragma once

// Test-only control of the secret service under test: locking the default
// collection, as a desktop does when the screen is locked or at log-in.

#include <libsecret/secret.h>

#include <string>

namespace vael::secret::testing {

// Empty on success, else the failure.
inline std::string lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) {
    std::string m = error ? error->message : "no service";
    if (error) g_error_free(error);
    return m;
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  std::string failure;
  if (collection == nullptr) {
    failure = error ? error->message : "no default collection";
  } else {
    GList* objects = g_list_append(nullptr, collection);
    if (secret_service_lock_sync(service, objects, nullptr, nullptr, &error) != 1)
      failure = error ? error->message : "nothing locked";
    g_list_free(objects);
    g_object_unref(collection);
  }
  if (error) g_error_free(error);
  g_object_unref(service);
  return failure;
}

// Removes every item of `service` and `user`; empty on success (also when
// there was none), else the failure.
inline std::string clear_entry(const std::string& service, const std::string& user) {
  GError* error = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (svc == nullptr) {
    std::string m = error ? error->message : "no service";
    if (error) g_error_free(error);
    return m;
  }
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
  secret_service_clear_sync(svc, nullptr, attrs, nullptr, &error);
  std::string failure = error ? error->message : "";
  if (error) g_error_free(error);
  g_hash_table_unref(attrs);
  g_object_unref(svc);
  return failure;
}

}  // namespace vael::secret::testing
