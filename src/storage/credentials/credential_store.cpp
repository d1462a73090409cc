/*
 * Keeps the sealed secrets as one JSON map in memory and mirrors it to a file. Opening settles the
 * key file, notes whether a store exists, loads the key, reads the map and then trial-decrypts it.
 * After that a load decrypts a single entry out of the map, while a save seals the value, changes
 * the map and rewrites the whole file from it. Both hold the same mutex through a guard object,
 * which also carries a flag that shuts the store after an exception.
 */
#include "storage/credentials/credential_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "core/platform/fd_io.hpp"
#include "core/util/utf8.hpp"
#include "storage/credentials/envelope.hpp"
#include "storage/credentials/key_file.hpp"
#include "storage/credentials/plain_files.hpp"

namespace vlm::credentials {

namespace {

constexpr std::string_view kEmptyStore = "{}";
constexpr std::string_view kEnvFileNotAbsoluteText = "VLM_STORE_ENV_FILE 必须是绝对路径";
constexpr std::string_view kEnvFileNameText = "VLM_STORE_ENV_FILE 必须指向 .env 或 .env.* 文件";
constexpr std::string_view kCannotInspectStoreText = "无法检查凭据 Store，不会生成新密钥";
constexpr std::string_view kCorruptStoreText = "凭据 Store 损坏，拒绝用空文件覆盖";
constexpr std::string_view kTooManyEntriesText = "凭据存储条目过多";
constexpr std::string_view kStoreFullText = "凭据存储超过 128 条上限";
constexpr std::string_view kSaveFailedText = "加密凭据保存失败，未登记凭据引用";
constexpr std::string_view kLockUnavailableText = "凭据存储锁不可用";

// Parses the store text as one JSON object; a member name repeated in any object makes the text
// unreadable, so that no entry silently shadows another.
std::optional<nlohmann::json> parse_store_text(std::string_view text) {
  // A stack with one name set per open object, so only names within the same object clash.
  // {"a":{"nonce":1},"b":{"nonce":2}} is accepted, while {"a":1,"a":2} sets the flag on the second
  // "a".
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  auto value = nlohmann::json::parse(
      text,
      [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        switch (event) {
          case nlohmann::json::parse_event_t::object_start: seen.emplace_back(); break;
          case nlohmann::json::parse_event_t::object_end:
            if (!seen.empty()) seen.pop_back();
            break;
          case nlohmann::json::parse_event_t::key:
            if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
            break;
          default: break;
        }
        // Returning false would merely drop the element from the result, so a repeat is reported
        // through the flag instead.
        return true;
      },
      false);
  // Parsing runs with exceptions off, so a syntax error arrives here as a discarded value. A valid
  // array or scalar is refused too.
  if (value.is_discarded() || duplicate || !value.is_object()) return std::nullopt;
  return value;
}

Result<std::string> read_whole_file(const std::filesystem::path& file, std::size_t limit) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(AppError::io_from_errno(errno, "open " + file.string()));
  std::string bytes;
  if (auto ok = platform::read_up_to(fd.get(), limit, bytes); !ok) return fail(std::move(ok.error()));
  return bytes;
}

}  // namespace

// The map goes from entry name to envelope, so its values stay encrypted in memory. The mutex
// guards the map and the flag; the path and the key are set once at opening.
struct CredentialStore::Impl {
  std::filesystem::path store_file;
  nlohmann::json map;
  StoreKey key;
  mutable std::mutex mutex;
  // Nothing resets this to false, so after an exception each later load or save on this object
  // fails until the store is opened anew.
  mutable bool poisoned = false;
};

namespace {

// Holds the store's lock; a holder that leaves by an exception marks the lock unusable, because
// the map may then be half-changed.
class StoreGuard {
 public:
  // Remembers how many exceptions were already in flight. A guard made during unwinding starts at
  // 1, so only a count of 2 at its end marks the store.
  explicit StoreGuard(CredentialStore::Impl& impl)
      : impl_(impl), lock_(impl.mutex), exceptions_(std::uncaught_exceptions()) {}
  // The body runs before the lock member is destroyed, so the flag is written while the mutex is
  // still held. Ordinary error returns do not set it.
  ~StoreGuard() {
    if (std::uncaught_exceptions() > exceptions_) impl_.poisoned = true;
  }
  bool usable() const { return !impl_.poisoned; }

 private:
  CredentialStore::Impl& impl_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

}  // namespace

CredentialStore::CredentialStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CredentialStore::~CredentialStore() = default;

const std::filesystem::path& CredentialStore::store_file() const { return impl_->store_file; }

Result<std::optional<std::string>> CredentialStore::load_secret_value(std::string_view name) const {
  if (auto ok = check_entry_name(name); !ok) return fail(std::move(ok.error()));
  StoreGuard guard(*impl_);
  if (!guard.usable()) return fail(AppError::other(std::string(kLockUnavailableText)));
  if (auto ok = check_plain_file(impl_->store_file, kMaxStoreFileBytes); !ok) return fail(std::move(ok.error()));
  // The value comes from the map read at opening; the file is checked above but not read again. A
  // missing name is a success without a value, not an error.
  const auto found = impl_->map.find(std::string(name));
  if (found == impl_->map.end()) return std::optional<std::string>();
  auto value = decrypt_credential(impl_->key, name, *found);
  if (!value) return fail(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

Status CredentialStore::store_secret(std::string_view name, std::string_view value) {
  if (auto ok = check_entry_name(name); !ok) return ok;
  StoreGuard guard(*impl_);
  if (!guard.usable()) return fail(AppError::other(std::string(kLockUnavailableText)));
  if (auto ok = check_plain_file(impl_->store_file, kMaxStoreFileBytes); !ok) return ok;
  const std::string key(name);
  // A copy of the old envelope, needed for the rollback below. Its absence also tells that the
  // name is new.
  std::optional<nlohmann::json> previous;
  if (auto found = impl_->map.find(key); found != impl_->map.end()) previous = *found;
  // The limit concerns new names only: with 128 entries an existing one can still be replaced, but
  // a 129th is refused.
  if (!previous && impl_->map.size() >= kMaxStoreEntries) return fail(AppError::other(std::string(kStoreFullText)));
  // Sealing comes before any change to the map, so a failure here needs no rollback.
  auto envelope = encrypt_credential(impl_->key, name, value);
  if (!envelope) return fail(std::move(envelope.error()));
  impl_->map[key] = std::move(*envelope);
  // The new file is flushed before it takes the store's place, so a failure at any point leaves
  // the old value standing both here and on disk.
  if (auto saved = replace_store_file(impl_->store_file, impl_->map.dump()); !saved) {
    // Without this rollback, the next successful save of another entry would also write out the
    // value just reported as not saved.
    if (previous) {
      impl_->map[key] = std::move(*previous);
    } else {
      impl_->map.erase(key);
    }
    return fail(AppError::other(std::string(kSaveFailedText)));
  }
  return {};
}

Result<std::shared_ptr<CredentialStore>> credential_store_open(const std::filesystem::path& app_folder) {
  std::optional<std::string> setting;
  // A variable that is set but empty still counts as a setting; its empty path is then refused as
  // not absolute.
  if (const char* v = std::getenv(std::string(kEnvFileVariable).c_str())) setting = v;
  return open_credential_store(app_folder, setting);
}

Result<std::shared_ptr<CredentialStore>> open_credential_store(const std::filesystem::path& app_folder,
                                                               const std::optional<std::string>& env_file_setting) {
  const auto private_dir = app_folder / kPrivateDirName;
  if (auto ok = ensure_plain_directory(private_dir); !ok) return fail(std::move(ok.error()));

  std::filesystem::path key_file = private_dir / kKeyFileName;
  if (env_file_setting) {
    key_file = std::filesystem::path(*env_file_setting);
    if (!key_file.is_absolute()) return fail(AppError::other(std::string(kEnvFileNotAbsoluteText)));
  }
  const auto key_name = key_file.filename().string();
  // Applies to the default path as well. ".env" and ".env.local" pass; "prod.env" and ".envrc" do
  // not.
  if (!util::is_valid_utf8(key_name) || !(key_name == ".env" || key_name.starts_with(".env."))) {
    return fail(AppError::other(std::string(kEnvFileNameText)));
  }

  const auto store_file = private_dir / kStoreFileName;
  // Must be known before the key is loaded, because a new key may be made only when there is no
  // store. An error other than ENOENT stops the opening rather than passing for absence, and lstat
  // counts even a dangling link as existing.
  bool store_exists = true;
  struct stat st {};
  if (::lstat(store_file.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(AppError::other(std::string(kCannotInspectStoreText)));
    store_exists = false;
  }

  auto key = load_store_key(key_file, store_exists, env_file_setting.has_value());
  if (!key) return fail(std::move(key.error()));

  // The key file is already on disk at this point. If the program stops before this write, the
  // next start finds the key and goes on; the reverse order would leave a store whose key is
  // missing.
  if (!store_exists) {
    if (auto ok = write_new_store_file(store_file, kEmptyStore); !ok) return fail(std::move(ok.error()));
  }
  if (auto ok = check_plain_file(store_file, kMaxStoreFileBytes); !ok) return fail(std::move(ok.error()));
  auto text = read_whole_file(store_file, kMaxStoreFileBytes + 1);
  if (!text) return fail(std::move(text.error()));
  auto map = parse_store_text(*text);
  if (!map) return fail(AppError::other(std::string(kCorruptStoreText)));
  if (map->size() > kMaxStoreEntries) return fail(AppError::other(std::string(kTooManyEntriesText)));
  // Every entry must open with this key before the store is used at all: a wrong key file must
  // never lead to a store that is then rewritten under the wrong key.
  for (const auto& [name, envelope] : map->items()) {
    auto value = decrypt_credential(*key, name, envelope);
    if (!value) return fail(std::move(value.error()));
    // The plain text served only to prove the key.
    wipe(*value);
  }

  auto impl = std::make_unique<CredentialStore::Impl>();
  impl->store_file = store_file;
  impl->map = std::move(*map);
  impl->key = std::move(*key);
  // The constructor is private and open to this function as a friend; std::make_shared could not
  // call it.
  return std::shared_ptr<CredentialStore>(new CredentialStore(std::move(impl)));
}

}  // namespace vlm::credentials
