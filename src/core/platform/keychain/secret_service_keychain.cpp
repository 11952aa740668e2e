// libsecret's glib headers must come before any Qt header (glib uses "signals" as a name).
#include <libsecret/secret.h>

#include <cstring>

#include "core/platform/keychain/secret_service_keychain.h"

#include <QByteArray>

#include "core/preferences/worker_call.h"

namespace vexmora {
namespace {

// The only attribute key: the schema declares it, and every lookup, store and clear matches items
// by it.
const char* const kNameAttribute = "name";

// The schema lives on the caller's stack for the duration of one libsecret call.
struct Schema {
  // nameUtf8 is a member so that schema.name points into storage that lives as long as the schema;
  // the null-named second attribute ends libsecret's attribute list.
  explicit Schema(const QByteArray& name) : nameUtf8(name) {
    schema.name = nameUtf8.constData();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {kNameAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }
  QByteArray nameUtf8;
  SecretSchema schema{};
};

// Frees the GError before throwing, so callers must not touch it afterwards. A null error, as from
// a store that returned false, gives just "Secret Service store failed".
[[noreturn]] void fail(const char* operation, GError* error) {
  std::string message = std::string("Secret Service ") + operation + " failed";
  if (error) {
    message += ": ";
    message += error->message;
    g_error_free(error);
  }
  throw KeychainError(message);
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(QString schemaName)
    : schemaName_(std::move(schemaName)), worker_(std::make_unique<QThreadPool>()) {
  // A single thread makes the blocking libsecret calls run one at a time, in the order they were
  // queued.
  worker_->setMaxThreadCount(1);
}

// Blocks until the queued jobs finish before the pool is destroyed.
SecretServiceKeychain::~SecretServiceKeychain() { worker_->waitForDone(); }

QString SecretServiceKeychain::defaultSchemaName() { return QStringLiteral("com.qorvels.hub.VexMora"); }

QCoro::Task<std::optional<QString>> SecretServiceKeychain::read(QString name) {
  const QByteArray schemaName = schemaName_.toUtf8();
  const QByteArray key = name.toUtf8();
  // The job captures UTF-8 copies made on the calling thread, so the worker thread never reads
  // this object's members.
  auto job = [schemaName, key]() -> std::optional<QString> {
    Schema schema(schemaName);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(&schema.schema, nullptr, &error, kNameAttribute, key.constData(),
                                                nullptr);
    if (error) fail("lookup", error);
    // No error and no secret means that no item has that name.
    if (!secret) return std::nullopt;
    QString text = QString::fromUtf8(secret);
    secret_password_free(secret);
    return text;
  };
  co_return co_await callOnWorker(worker_.get(), std::move(job));
}

QCoro::Task<void> SecretServiceKeychain::write(QString name, QString value) {
  const QByteArray schemaName = schemaName_.toUtf8();
  const QByteArray key = name.toUtf8();
  // The label is the item's display text, e.g. "VexMora token" for the name "token"; the name
  // itself goes into the attribute.
  const QByteArray label = ("VexMora " + name).toUtf8();
  const QByteArray secret = value.toUtf8();
  auto job = [schemaName, key, label, secret] {
    Schema schema(schemaName);
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(&schema.schema, SECRET_COLLECTION_DEFAULT, label.constData(),
                                                       secret.constData(), nullptr, &error, kNameAttribute,
                                                       key.constData(), nullptr);
    if (error || !stored) fail("store", error);
  };
  co_await callOnWorker(worker_.get(), std::move(job));
}

QCoro::Task<void> SecretServiceKeychain::remove(QString name) {
  const QByteArray schemaName = schemaName_.toUtf8();
  const QByteArray key = name.toUtf8();
  auto job = [schemaName, key] {
    Schema schema(schemaName);
    GError* error = nullptr;
    // False without an error only means there was nothing to delete.
    secret_password_clear_sync(&schema.schema, nullptr, &error, kNameAttribute, key.constData(), nullptr);
    if (error) fail("delete", error);
  };
  co_await callOnWorker(worker_.get(), std::move(job));
}

QCoro::Task<std::map<QString, QString>> SecretServiceKeychain::list(QString prefix) {
  const QByteArray schemaName = schemaName_.toUtf8();
  auto job = [schemaName, prefix] {
    Schema schema(schemaName);
    // Secrets are loaded one by one after the names are filtered, so an entry that someone else
    // deletes meanwhile (another copy of the app) is skipped instead of failing the whole list.
    const auto vanished = [](const GError* e) { return e && std::strstr(e->message, "No such secret item"); };
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    GList* items = nullptr;
    for (int attempt = 0;; ++attempt) {
      GError* error = nullptr;
      // No attributes are given, so the search returns every item of this schema, and names are
      // filtered below.
      items = secret_password_search_sync(&schema.schema, flags, nullptr, &error, nullptr);
      if (!error) break;
      // Only the vanished-item error is retried, with at most three searches in all; any other
      // error, or a third vanished one, throws.
      if (!vanished(error) || attempt == 2) fail("search", error);
      g_error_free(error);
    }
    std::map<QString, QString> found;
    std::string failure;
    for (GList* node = items; node; node = node->next) {
      auto* item = static_cast<SecretRetrievable*>(node->data);
      GHashTable* attributes = secret_retrievable_get_attributes(item);
      const auto* name = static_cast<const gchar*>(g_hash_table_lookup(attributes, kNameAttribute));
      const QString entryName = name ? QString::fromUtf8(name) : QString();
      g_hash_table_unref(attributes);
      // Skips items that have no name attribute or fall outside the prefix; when two items carry
      // the same name, the first one seen is kept.
      if (!name || !entryName.startsWith(prefix) || found.count(entryName)) continue;
      GError* secretError = nullptr;
      SecretValue* value = secret_retrievable_retrieve_secret_sync(item, nullptr, &secretError);
      // A vanished item is skipped. Any other error is recorded and ends the loop, so the item
      // list is still freed before the throw below.
      if (secretError) {
        const bool gone = vanished(secretError);
        if (!gone) failure = secretError->message;
        g_error_free(secretError);
        if (gone) continue;
        break;
      }
      // An item without a secret value, or whose value has no text form, adds nothing.
      if (!value) continue;
      const gchar* text = secret_value_get_text(value);
      if (text) found.emplace(entryName, QString::fromUtf8(text));
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    if (!failure.empty()) throw KeychainError("Secret Service read failed: " + failure);
    return found;
  };
  co_return co_await callOnWorker(worker_.get(), std::move(job));
}

const ProviderKey<Keychain> keychainProvider{
    "keychainProvider", [](StateContainer&) -> std::shared_ptr<Keychain> {
      // Uses the default schema name, which keeps the app's items apart from those of tests that
      // pass their own.
      return std::make_shared<SecretServiceKeychain>();
    }};

}  // namespace vexmora
