#include "web/download_tasks/version_order.hpp"

#include <nlohmann/json.hpp>

#include "core/util/text_checks.hpp"
#include "core/util/utf8.hpp"
#include "storage/credentials/envelope.hpp"

namespace vlm::download_tasks {
namespace {

constexpr std::string_view kReadOnlyText = "发布连接使用只读凭据";

// The identifiers of a dot-separated list, one at a time.
class Identifiers {
 public:
  explicit Identifiers(std::string_view text) : rest_(text), done_(false) {}
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    const auto dot = rest_.find('.');
    if (dot == std::string_view::npos) {
      done_ = true;
      return rest_;
    }
    auto id = rest_.substr(0, dot);
    rest_.remove_prefix(dot + 1);
    return id;
  }

 private:
  std::string_view rest_;
  bool done_;
};

bool is_numeric(std::string_view id) {
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Numeric order of digit strings: longer is greater, then byte order. Leading zeros are not
// stripped, as in the catalog's published versions.
std::strong_ordering by_length_then_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// A missing core identifier counts as "0": an empty text compares as equal to a zero.
std::strong_ordering compare_core(std::string_view a, std::string_view b) {
  Identifiers left(a);
  Identifiers right(b);
  while (true) {
    auto l = left.next();
    auto r = right.next();
    if (!l && !r) return std::strong_ordering::equal;
    const std::string_view lv = l ? *l : std::string_view("0");
    const std::string_view rv = r ? *r : std::string_view("0");
    if (auto order = by_length_then_bytes(lv, rv); order != 0) return order;
  }
}

std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
  Identifiers left(a);
  Identifiers right(b);
  while (true) {
    auto l = left.next();
    auto r = right.next();
    if (!l || !r) return l.has_value() <=> r.has_value();
    const bool ln = is_numeric(*l);
    const bool rn = is_numeric(*r);
    std::strong_ordering order = std::strong_ordering::equal;
    if (ln && rn) {
      order = by_length_then_bytes(*l, *r);
    } else if (ln != rn) {
      order = ln ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = l->compare(*r) <=> 0;
    }
    if (order != 0) return order;
  }
}

}  // namespace

VersionParts split_version(std::string_view version) {
  version = version.substr(0, version.find('+'));
  const auto dash = version.find('-');
  if (dash == std::string_view::npos) return {version, std::nullopt};
  return {version.substr(0, dash), version.substr(dash + 1)};
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto left = split_version(a);
  const auto right = split_version(b);
  if (auto order = compare_core(left.core, right.core); order != 0) return order;
  if (!left.pre_release || !right.pre_release) {
    // A release ranks above any of its pre-releases.
    return right.pre_release.has_value() <=> left.pre_release.has_value();
  }
  return compare_pre_release(*left.pre_release, *right.pre_release);
}

bool json_contains_text(const nlohmann::json& value, std::string_view text) {
  // An empty text would be "found" in every string; a value is never said to carry nothing.
  if (text.empty()) return false;
  if (value.is_string()) return value.get_ref<const std::string&>().find(text) != std::string::npos;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key.find(text) != std::string::npos || json_contains_text(member, text)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (json_contains_text(element, text)) return true;
    }
  }
  return false;
}

ReadOnlyPlatformCredentials::~ReadOnlyPlatformCredentials() { credentials::wipe(api_key_); }

Result<std::optional<std::string>> ReadOnlyPlatformCredentials::load_secret_value(std::string_view name) const {
  if (name != kPlatformApiKeyRef) return std::optional<std::string>{};
  return std::optional<std::string>{api_key_};
}

Status ReadOnlyPlatformCredentials::store_secret(std::string_view, std::string_view) {
  return fail(AppError::denied(std::string(kReadOnlyText)));
}

bool is_usable_platform_api_key(std::string_view key) {
  return !key.empty() && key.size() <= kMaxPlatformApiKeyBytes && util::is_valid_utf8(key) &&
         !util::contains_control_character(key);
}

}  // namespace vlm::download_tasks
