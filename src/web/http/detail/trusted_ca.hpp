// The certificate store every TLS connection of the client verifies against, loaded once for the
// whole process rather than parsed again for each connection (the system bundle holds well over
// a hundred certificates, which took longer to read than a whole request on a kept connection).
// It is read again only when its file changes. Private to the HTTP client. Touches the disk (the
// bundle file); thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

typedef struct x509_store_st X509_STORE;

namespace vlm::http::detail {

struct TrustedCa {
  // Shared by every connection made under it; each TLS context holds its own reference.
  std::shared_ptr<X509_STORE> store;
  // Counts the loads: connections made under another generation trusted other certificates.
  std::uint64_t generation = 0;
};

// The store for the bundle at `bundle` (empty: libcurl's own default bundle), with libcurl's
// default certificate folder for lookups beside it, as libcurl itself would trust. Loads the file
// when it was not loaded yet or changed since (another inode, size or modification time).
// Nothing when the file cannot be read as a bundle: the caller then leaves the loading, and the
// report of its failure, to libcurl.
std::optional<TrustedCa> trusted_ca(const std::string& bundle);

// libcurl's own default bundle path (empty when it was built without one).
const std::string& default_ca_bundle();

}  // namespace vlm::http::detail
