/*
 * Keeps one binary secret per pair of service and user in the desktop store, through libsecret. An
 * entry holds just the two names: open(), read() and write() each ask for the service anew, and
 * open() does so merely to show that one can be reached. The names become the attributes that
 * read() searches by and write() stores under, so both build them with the same helper. Library
 * failures come as a GError, whose text ends up in the reason of an Unavailable.
 */
#include "platform/secret/secret_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <memory>

namespace vael::secret {

namespace {

// Items carry the two names as attributes under this schema.
const SecretSchema* schema() {
  // The attribute with a null name ends the list. With SECRET_SCHEMA_NONE the schema's name takes
  // part in a search, so renaming it would hide the items stored before.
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
struct ContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
using ServicePtr = std::unique_ptr<SecretService, UnrefObject>;

// One store call in flight: its loop runs until the answer is in.
struct StoreCall {
  GMainLoop* loop;
  gboolean ok = FALSE;
  GError* error = nullptr;
};

// Called on write()'s loop when the store has ended, be it done, refused or cancelled. It quits
// the loop in all three cases, or write() would never return. The data is on write()'s stack,
// which stays valid because write() waits for this call.
void on_stored(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<StoreCall*>(data);
  call->ok = secret_service_store_finish(SECRET_SERVICE(source), result, &call->error);
  g_main_loop_quit(call->loop);
}

// Does not quit the loop itself: the cancelled store still calls on_stored, which does.
gboolean cancel_at_deadline(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

// Takes over the error, which may be null; its message is added after a colon when there is one.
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

// The table frees its keys and values with g_free, so even the literal keys must be copied onto
// the heap.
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
  // Checked before the list, because a null list alone means that nothing matched.
  if (error != nullptr) return std::unexpected(unavailable("secret service search failed", error));
  if (items == nullptr) return std::optional<std::vector<std::uint8_t>>{};

  // Getting here means that something matched, so the answer starts as locked and stays so if the
  // loop skips every item. One locked item followed by an unlocked one with 3 bytes gives the 3
  // bytes.
  std::expected<std::optional<std::vector<std::uint8_t>>, Unavailable> result =
      std::unexpected(Unavailable{"the collection holding the entry is locked"});
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) continue;
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) {
      result = std::unexpected(Unavailable{"secret service returned no secret for the entry"});
      // Looks on, since a later match may still hold a secret; if none does, this reason stands.
      continue;
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    // Copied by length, as the secret may contain NUL bytes, and copied at all because the data
    // belongs to the value, which is released at the end of this turn.
    std::vector<std::uint8_t> secret(bytes, bytes + length);
    result = std::optional<std::vector<std::uint8_t>>(std::move(secret));
    break;
  }
  // The list owns a reference to each item, so the items are released here and not in the loop.
  g_list_free_full(items, g_object_unref);
  return result;
}

std::expected<void, Unavailable> SecretEntry::write(std::span<const std::uint8_t> secret,
                                                    std::chrono::steady_clock::time_point deadline) const {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  auto attrs = attributes(service_, user_);
  // The length is passed explicitly, so a NUL byte does not end the secret.
  std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(
      reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()), "application/octet-stream"));
  std::string label = service_ + " " + user_;

  // The asynchronous call on a main context of this call's own, as the
  // library's blocking form does, plus a timer there that cancels it.
  std::unique_ptr<GMainContext, ContextUnref> context(g_main_context_new());
  // Must come before the store is started: an asynchronous call answers on the context that is the
  // thread's default when it begins, and the loop below runs this one.
  g_main_context_push_thread_default(context.get());
  std::unique_ptr<GCancellable, UnrefObject> cancellable(g_cancellable_new());
  StoreCall call{g_main_loop_new(context.get(), FALSE)};
  secret_service_store(service->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                       cancellable.get(), on_stored, &call);
  GSource* timer = nullptr;
  // time_point::max() stands for no deadline: no timer is made, and the loop runs until the store
  // answers.
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    // Rounds up so that the call is not cancelled early: 0.4 ms left becomes 1 ms. A deadline
    // already past gives a negative count, which the clamp turns into 0, a timer that fires at
    // once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    timer = g_timeout_source_new(static_cast<guint>(std::clamp<std::int64_t>(left.count(), 0, G_MAXUINT)));
    g_source_set_callback(timer, cancel_at_deadline, cancellable.get(), nullptr);
    g_source_attach(timer, context.get());
  }
  g_main_loop_run(call.loop);
  // Taken off before the context is drained, or the timer could fire there and make a refusal look
  // like a missed deadline.
  if (timer != nullptr) {
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  // The library queues clean-ups of the call (a prompt's signal
  // subscriptions) on this context; left undispatched they leak.
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  g_main_loop_unref(call.loop);
  g_main_context_pop_thread_default(context.get());

  // Asked before the cancellable, since the store may succeed just as the timer fires; a kept
  // secret is then still a success.
  if (call.ok) return {};
  if (g_cancellable_is_cancelled(cancellable.get())) {
    // The error is not reported here but still has to be freed.
    std::unique_ptr<GError, GErrorFree> owned(call.error);
    return std::unexpected(Unavailable{"secret service did not store the secret before its deadline"});
  }
  return std::unexpected(unavailable("secret service refused the secret", call.error));
}

}  // namespace vael::secret
