// Entry points shared by the record templates and the plain-value functions.
#include <cassert>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/detail/codec.hpp"
#include "core/json/detail/content.hpp"
#include "core/json/detail/messages.hpp"
#include "core/json/detail/text_source.hpp"
#include "core/json/detail/writer.hpp"
#include "core/json/value.hpp"

namespace vlm::json {
namespace detail {

// The body's error is returned at once; finish runs only after a successful body, and its result
// then decides the outcome.
Status read_text(std::string_view text, Status (*body)(Source&, void*), void* context) {
  TextSource source(text);
  if (auto status = body(source, context); !status) return status;
  return source.finish();
}

namespace {

// Values handed in from elsewhere (command arguments parsed by the shell) may nest arbitrarily;
// the tree reader recurses, so the nesting is measured first, without recursion.
bool nests_too_deep(const nlohmann::json& value) {
  // Pairs of a node and the number of containers around it, used as an explicit stack. Only arrays
  // and objects count: with a limit of 3, [[1]] passes (depths 0 and 1), while [[[]]] is refused
  // because its innermost array gives 2 + 1 >= 3.
  std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 >= kRecursionLimit) return true;
    for (const auto& item : *node) pending.emplace_back(&item, depth + 1);
  }
  return false;
}

}  // namespace

Status read_tree(const nlohmann::json& value, Status (*body)(Source&, void*), void* context) {
  // This must come before json_to_content, which calls itself for each nested container. The
  // refusal is reported at place 0, 0, as there is no text to point into.
  if (nests_too_deep(value)) return std::unexpected(ReadError{std::string(msg::kRecursionLimitExceeded), 0, 0});
  TreeSource source(json_to_content(value), TreeFlavor::Value);
  return body(source, context);
}

Status read_raw(Source& src, RawJson& out) {
  nlohmann::json value;
  if (auto status = src.read_any(value); !status) return status;
  // A new RawJson already holds "null", so the old text is dropped before writing. A failed read
  // returns earlier and leaves it untouched.
  out.text.clear();
  write_compact(value, out.text);
  return {};
}

void compact_to_value(std::string_view text, nlohmann::json& out) {
  // Our own output, so it is well-formed; its nesting is whatever the record's is.
  TextSource source(text, /*depth_limited=*/false);
  // The status is used only by the assert, which disappears when NDEBUG is defined; hence the
  // attribute.
  [[maybe_unused]] auto status = source.read_any(out);
  assert(status && "the compact writer produced text its own reader refuses");
}

}  // namespace detail

std::expected<nlohmann::json, ReadError> read_json_value(std::string_view text) {
  nlohmann::json out;
  detail::TextSource source(text);
  if (auto status = source.read_any(out); !status) return std::unexpected(std::move(status.error()));
  // The value is handed over only if finish succeeds as well.
  if (auto status = source.finish(); !status) return std::unexpected(std::move(status.error()));
  return out;
}

std::expected<MemberTexts, ReadError> read_object_member_texts(std::string_view text) {
  detail::TextSource source(text);
  MemberTexts members;
  if (auto status = source.begin_map(); !status) return std::unexpected(std::move(status.error()));
  auto members_read = [&]() -> detail::Status {
    for (;;) {
      std::string key;
      auto more = source.next_key(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto status = source.begin_value(); !status) return status;
      // The member's text is cut out of the input between two positions, so its inner spacing and
      // number spelling survive unchanged. Leading whitespace is trimmed afterwards: a slice " 1"
      // becomes "1".
      const std::size_t start = source.position();
      if (auto status = source.skip(); !status) return status;
      std::string_view value = text.substr(start, source.position() - start);
      while (!value.empty() && detail::is_json_whitespace(static_cast<unsigned char>(value.front()))) {
        value.remove_prefix(1);
      }
      members.emplace_back(std::move(key), value);
    }
  };
  // end is called even when reading a member failed; it receives that status and so can close the
  // object either way.
  if (auto status = source.end(detail::Form::Map, members_read()); !status) {
    return std::unexpected(std::move(status.error()));
  }
  if (auto status = source.finish(); !status) return std::unexpected(std::move(status.error()));
  return members;
}

void write_compact(const nlohmann::json& value, std::string& out) {
  detail::StringSink sink(out);
  detail::Writer writer(sink);
  writer.json(value);
}

std::string compact_text(const nlohmann::json& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
  using Type = nlohmann::json::value_t;
  const auto kind = [](const nlohmann::json& v) {
    // Signed and unsigned integers are one kind: both are integers.
    return v.type() == Type::number_unsigned ? Type::number_integer : v.type();
  };
  // Needed before the final ==, because nlohmann treats 1 and 1.0 as equal. Here they differ,
  // being integer and float, while a signed 1 and an unsigned 1 pass as one kind.
  if (kind(a) != kind(b)) return false;
  switch (a.type()) {
    case Type::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Type::object: {
      // With equal sizes and unique keys, finding each key of a in b proves that both have the
      // same keys, so no second pass from b is needed.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_values_equal(*it, *other)) return false;
      }
      return true;
    }
    default:
      // Same kind: nlohmann compares integers across signedness and floats as floats.
      return a == b;
  }
}

}  // namespace vlm::json
