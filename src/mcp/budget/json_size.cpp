/*
 * Walks a JSON value to measure it without building its text or a copy: one walk adds up estimated
 * heap bytes, the other runs the project's writer into a sink that only counts.
 */
#include "mcp/budget/json_size.hpp"

#include <nlohmann/json.hpp>

#include "core/json/detail/writer.hpp"

namespace vlm::mcp {
namespace {

constexpr std::uint64_t kArraySlotBytes = 32;
constexpr std::uint64_t kObjectEntryBytes = 224;

struct LimitPassed {};

// Counts the bytes the writer produces and stops it once they pass the limit.
class CountingSink final : public json::detail::Sink {
 public:
  explicit CountingSink(std::uint64_t limit) : limit_(limit) {}
  void append(std::string_view bytes) override {
    count_ += bytes.size();
    // append returns nothing, so an exception is what ends the writer early. A total equal to the
    // limit passes: with limit 10, pieces of 6 and 4 fit, one more byte throws.
    if (count_ > limit_) throw LimitPassed{};
  }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t limit_;
  std::uint64_t count_ = 0;
};

}  // namespace

std::uint64_t json_value_heap_size(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: return value.get_ref<const std::string&>().capacity();
    case nlohmann::json::value_t::array: {
      const auto& array = value.get_ref<const nlohmann::json::array_t&>();
      // Allocated slots count even when unused: capacity 4 with two numbers inside gives 4 x 32 =
      // 128.
      std::uint64_t size = kArraySlotBytes * array.capacity();
      for (const auto& element : array) size += json_value_heap_size(element);
      return size;
    }
    case nlohmann::json::value_t::object: {
      std::uint64_t size = 0;
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        size += key.capacity() + json_value_heap_size(member) + kObjectEntryBytes;
      }
      return size;
    }
    default: return 0;
  }
}

std::optional<std::uint64_t> bounded_json_length(const nlohmann::json& value, std::uint64_t limit) {
  CountingSink sink(limit);
  json::detail::Writer writer(sink);
  try {
    writer.json(value);
  } catch (const LimitPassed&) {
    return std::nullopt;
  }
  return sink.count();
}

}  // namespace vlm::mcp
