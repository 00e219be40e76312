// The vault on the Secret Service. libsecret's calls may wait on a prompt, on
// D-Bus activation or on a service that accepted the connection and never
// answers; so each call runs on a thread of its own with a cancellable, and
// the caller waits for it only up to kVaultCallLimit, except for a change of
// the vault already sent, whose end it waits for (see run_bounded).
#include "vault.h"

#include <libsecret/secret.h>
#include <unicode/utf8.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "signin_context.h"

namespace tovek::signin {
namespace {

constexpr char kService[] = "ir.tovek.desktop.signin";
constexpr char kUser[] = "shared";
constexpr char kItemLabel[] = "Tovek shared sign-in";
constexpr char kContentType[] = "text/plain";
// How long a cancelled call may take to notice before the caller stops waiting.
constexpr std::chrono::milliseconds kCancelGrace{500};

constexpr char kLockedText[] = "the vault is locked";
constexpr char kNoAnswerText[] = "the Secret Service did not answer in time";
constexpr char kChangeUnsettledText[] = "the Secret Service did not finish a change in time";
// How long a change of the vault that has been sent may take to end: longer
// than D-Bus's own 25 s reply limit, so that the call has ended by then.
constexpr std::chrono::milliseconds kVaultChangeEndLimit{30000};
constexpr char kTooLargeText[] = "the text is too large for the vault";
constexpr char kNotTextText[] = "the text is not UTF-8";

// The one schema of the entry. DONT_MATCH_NAME: an item is found by its two
// attributes alone, also when another program wrote it with no schema or a
// schema of its own.
const SecretSchema* vault_schema() {
  static const SecretSchema schema = {kService,
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Owns the items of one search.
struct ItemList {
  GList* head = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(head, g_object_unref); }
};

std::string error_text(GError* error, const char* fallback) {
  return error && error->message ? std::string(error->message) : std::string(fallback);
}

AttributesPtr identity_attributes(const VaultIdentity& id) {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(t, g_strdup("service"), g_strdup(id.service.c_str()));
  g_hash_table_insert(t, g_strdup("username"), g_strdup(id.user.c_str()));
  return AttributesPtr(t);
}

// The items of the identity. A locked item is an error, and nothing asks the
// user to unlock it: a prompt would be taken away again by the call's time
// limit before anyone could answer it. Reading a locked item as absent would
// let a sign-out report success while the record is still stored.
std::expected<void, std::string> search_items(SecretService* service, const VaultIdentity& id,
                                              SecretSearchFlags flags, GCancellable* cancel,
                                              ItemList& out) {
  AttributesPtr attributes = identity_attributes(id);
  GError* raw = nullptr;
  out.head =
      secret_service_search_sync(service, vault_schema(), attributes.get(), flags, cancel, &raw);
  ErrorPtr error(raw);
  if (error) return std::unexpected(error_text(error.get(), "the vault could not be searched"));
  for (GList* l = out.head; l; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) return std::unexpected(kLockedText);
  }
  return {};
}

// What a vault call may ask of the caller that waits for it.
class CallControl {
 public:
  virtual ~CallControl() = default;
  virtual GCancellable* cancellable() = 0;
  // Called right before a step that changes the vault. False when the
  // caller has already given the call up: the step must then not be sent.
  // Once it answers true the caller waits for the call to end, for a sent
  // D-Bus message cannot be taken back: cancelling only stops the waiting,
  // and the service may still carry the change out afterwards.
  virtual bool begin_change() = 0;
};

// Runs `call` on a thread of its own and waits at most kVaultCallLimit for
// it. A call that gets no answer in that time is cancelled and given up
// (after a short grace), unless it has begun a change of the vault: then the
// caller waits for its end, up to kVaultChangeEndLimit, and answers what
// really happened, so that a change that landed is never reported as
// failed. A call given up on is left to finish on its own: it owns
// everything that it uses.
template <typename T>
std::expected<T, std::string> run_bounded(
    std::function<std::expected<T, std::string>(CallControl&)> call) {
  struct Pending : CallControl {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool given_up = false;
    bool changing = false;
    std::optional<std::expected<T, std::string>> result;
    GObjectPtr<GCancellable> cancel{g_cancellable_new()};

    GCancellable* cancellable() override { return cancel.get(); }
    bool begin_change() override {
      std::lock_guard lock(mutex);
      if (given_up) return false;
      changing = true;
      return true;
    }
  };
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, call = std::move(call)] {
      std::expected<T, std::string> r = call(*pending);
      {
        std::lock_guard lock(pending->mutex);
        pending->result = std::move(r);
        pending->done = true;
      }
      pending->done_cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the vault call could not be started: ") + e.what());
  }
  std::unique_lock lock(pending->mutex);
  auto finished = [&] { return pending->done; };
  if (!pending->done_cv.wait_for(lock, kVaultCallLimit, finished)) {
    if (pending->changing) {
      if (!pending->done_cv.wait_for(lock, kVaultChangeEndLimit, finished)) {
        return std::unexpected(kChangeUnsettledText);
      }
    } else {
      pending->given_up = true;
      g_cancellable_cancel(pending->cancel.get());
      if (!pending->done_cv.wait_for(lock, kCancelGrace, finished)) {
        return std::unexpected(kNoAnswerText);
      }
    }
  }
  return std::move(*pending->result);
}

}  // namespace

struct VaultEntry::State {
  VaultIdentity identity;
  GObjectPtr<SecretService> service;
};

VaultIdentity vault_identity() {
  return VaultIdentity{kService, kUser};
}

VaultEntry::VaultEntry(std::shared_ptr<State> state) : state_(std::move(state)) {}
VaultEntry::~VaultEntry() = default;
VaultEntry::VaultEntry(VaultEntry&&) noexcept = default;
VaultEntry& VaultEntry::operator=(VaultEntry&&) noexcept = default;

std::expected<VaultEntry, std::string> open_vault_entry(const SigninContext& ctx) {
  VaultIdentity identity = ctx.vault;
  auto opened = run_bounded<std::shared_ptr<VaultEntry::State>>(
      [identity](
          CallControl& control) -> std::expected<std::shared_ptr<VaultEntry::State>, std::string> {
        GCancellable* cancel = control.cancellable();
        GError* raw = nullptr;
        // A connection of its own for every entry: a shared one would keep a
        // transfer session that dies with a restarted service.
        SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                          SECRET_SERVICE_NONE, cancel, &raw);
        ErrorPtr error(raw);
        if (!service) {
          return std::unexpected(error_text(error.get(), "the Secret Service could not be opened"));
        }
        auto state = std::make_shared<VaultEntry::State>();
        state->identity = identity;
        state->service.reset(service);
        return state;
      });
  if (!opened) return std::unexpected(opened.error());
  return VaultEntry(std::move(*opened));
}

std::expected<std::optional<std::string>, std::string> VaultEntry::read_secret() const {
  auto state = state_;
  return run_bounded<std::optional<std::string>>(
      [state](CallControl& control) -> std::expected<std::optional<std::string>, std::string> {
        ItemList items;
        auto found = search_items(state->service.get(), state->identity, SECRET_SEARCH_LOAD_SECRETS,
                                  control.cancellable(), items);
        if (!found) return std::unexpected(found.error());
        if (!items.head) return std::optional<std::string>();
        ValuePtr value(secret_item_get_secret(SECRET_ITEM(items.head->data)));
        if (!value) return std::unexpected("the secret could not be read");
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return std::optional<std::string>(std::string(bytes, length));
      });
}

std::expected<void, std::string> VaultEntry::write_secret(std::string_view text) const {
  auto state = state_;
  std::string secret(text);
  return run_bounded<void>([state,
                            secret](CallControl& control) -> std::expected<void, std::string> {
    GCancellable* cancel = control.cancellable();
    ItemList items;
    auto found =
        search_items(state->service.get(), state->identity, SECRET_SEARCH_ALL, cancel, items);
    if (!found) return std::unexpected(found.error());
    if (!control.begin_change()) return std::unexpected(kNoAnswerText);
    ValuePtr value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), kContentType));
    GError* raw = nullptr;
    if (!items.head) {
      AttributesPtr attributes = identity_attributes(state->identity);
      secret_service_store_sync(state->service.get(), vault_schema(), attributes.get(),
                                SECRET_COLLECTION_DEFAULT, kItemLabel, value.get(), cancel, &raw);
      ErrorPtr error(raw);
      if (error) return std::unexpected(error_text(error.get(), "the entry could not be stored"));
      return {};
    }
    // One entry, as the platform's apps expect: the first item takes the new
    // secret and any further item of the same identity goes, so that no
    // reader can find an older copy.
    secret_item_set_secret_sync(SECRET_ITEM(items.head->data), value.get(), cancel, &raw);
    ErrorPtr error(raw);
    if (error) return std::unexpected(error_text(error.get(), "the entry could not be replaced"));
    for (GList* l = items.head->next; l; l = l->next) {
      GError* extra_raw = nullptr;
      secret_item_delete_sync(SECRET_ITEM(l->data), cancel, &extra_raw);
      ErrorPtr extra(extra_raw);
      if (extra)
        return std::unexpected(error_text(extra.get(), "a second entry could not be removed"));
    }
    return {};
  });
}

std::expected<void, std::string> VaultEntry::remove() const {
  auto state = state_;
  return run_bounded<void>([state](CallControl& control) -> std::expected<void, std::string> {
    GCancellable* cancel = control.cancellable();
    ItemList items;
    auto found =
        search_items(state->service.get(), state->identity, SECRET_SEARCH_ALL, cancel, items);
    if (!found) return std::unexpected(found.error());
    if (items.head && !control.begin_change()) return std::unexpected(kNoAnswerText);
    for (GList* l = items.head; l; l = l->next) {
      GError* raw = nullptr;
      secret_item_delete_sync(SECRET_ITEM(l->data), cancel, &raw);
      ErrorPtr error(raw);
      if (error) return std::unexpected(error_text(error.get(), "the entry could not be removed"));
    }
    return {};
  });
}

std::optional<size_t> utf16_length(std::string_view utf8) {
  size_t units = 0;
  int32_t i = 0;
  const int32_t length = static_cast<int32_t>(utf8.size());
  if (static_cast<size_t>(length) != utf8.size()) return std::nullopt;
  while (i < length) {
    UChar32 c;
    U8_NEXT(utf8.data(), i, length, c);
    if (c < 0) return std::nullopt;
    units += c > 0xFFFF ? 2 : 1;
  }
  return units;
}

std::expected<std::optional<SharedRecord>, std::string> read_shared_record(
    const SigninContext& ctx) {
  auto entry = open_vault_entry(ctx);
  if (!entry) return std::unexpected(entry.error());
  auto secret = entry->read_secret();
  if (!secret) return std::unexpected(secret.error());
  if (!*secret) return std::optional<SharedRecord>();
  // A damaged or foreign text is no record, and stays as it is.
  return parse_shared_record(**secret);
}

std::expected<void, std::string> vault_store(const SigninContext& ctx, std::string_view text) {
  std::optional<size_t> units = utf16_length(text);
  if (!units) return std::unexpected(kNotTextText);
  if (*units > kVaultSecretMaxUnits) return std::unexpected(kTooLargeText);
  auto entry = open_vault_entry(ctx);
  if (!entry) return std::unexpected(entry.error());
  return entry->write_secret(text);
}

std::expected<void, std::string> vault_delete(const SigninContext& ctx) {
  auto entry = open_vault_entry(ctx);
  if (!entry) return std::unexpected(entry.error());
  return entry->remove();
}

}  // namespace tovek::signin
