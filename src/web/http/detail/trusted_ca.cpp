#include "web/http/detail/trusted_ca.hpp"

#include <curl/curl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <mutex>

namespace vlm::http::detail {
namespace {

struct DefaultPaths {
  std::string bundle;
  std::string folder;
};

// What libcurl was built to trust when a transfer names no CA of its own. Like the loaded store
// below, never destroyed: a transfer still running at exit must not meet it gone.
const DefaultPaths& default_paths() {
  static const auto* paths = new DefaultPaths([] {
    DefaultPaths out;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return out;
    char* text = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &text) == CURLE_OK && text) out.bundle = text;
    text = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_CAPATH, &text) == CURLE_OK && text) out.folder = text;
    return out;
  }());
  return *paths;
}

// The file as it stood when it was read: a replaced or rewritten bundle differs in one of these.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

std::shared_ptr<X509_STORE> load_store(const std::string& bundle, const std::string& folder) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), &X509_STORE_free);
  if (!store || X509_STORE_load_file(store.get(), bundle.c_str()) != 1) return nullptr;
  // The folder is only looked into when a chain needs a certificate that the bundle lacks, as
  // libcurl does with it; a folder that cannot be used leaves the bundle alone in force.
  if (!folder.empty()) (void)X509_STORE_load_path(store.get(), folder.c_str());
  // libcurl's own default: an intermediate certificate in the store is a trust anchor too.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

struct Loaded {
  std::mutex mutex;
  std::string path;
  FileStamp stamp;
  TrustedCa ca;
};

Loaded& loaded() {
  static auto* state = new Loaded;
  return *state;
}

}  // namespace

const std::string& default_ca_bundle() { return default_paths().bundle; }

std::optional<TrustedCa> trusted_ca(const std::string& bundle) {
  const std::string& path = bundle.empty() ? default_paths().bundle : bundle;
  if (path.empty()) return std::nullopt;
  const auto stamp = stamp_of(path);
  if (!stamp) return std::nullopt;
  Loaded& state = loaded();
  // Held while a changed bundle is read, so that it is read once, not by every waiting transfer.
  std::lock_guard lock(state.mutex);
  if (state.ca.store && state.path == path && state.stamp == *stamp) return state.ca;
  auto store = load_store(path, default_paths().folder);
  if (!store) return std::nullopt;
  state.path = path;
  state.stamp = *stamp;
  state.ca = TrustedCa{std::move(store), state.ca.generation + 1};
  return state.ca;
}

}  // namespace vlm::http::detail
