/*
 * Estimates request sizes by counting word runs and single characters, then raising the count by a
 * family factor. The family taken from the model id sets both the run divisor and that factor.
 * JSON values are priced by their compact text and images at a flat amount, and the sums stop at
 * the 64-bit maximum instead of wrapping. The pressure check combines these estimates with decoded
 * image sizes and a cached earlier total, while the shrinking step prices text parts in the same
 * units. No state is kept between calls.
 */
#include "model/client/token_estimate.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "core/util/ascii_text.hpp"

namespace vlm::agent {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kImagePartTokens = 2048;

// Saturates at kMax, because a wrapped sum would look like a tiny request and slip under the
// budget.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return (b != 0 && a > kMax / b) ? kMax : a * b; }

bool word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// A smaller divisor gives a higher count: a run of 12 letters costs 3, 4 or 6 tokens for the three
// families in order.
std::uint64_t divisor(TokenFamily family) {
  switch (family) {
    case TokenFamily::OpenAiLike: return 4;
    case TokenFamily::ClaudeLike: return 3;
    case TokenFamily::Other: return 2;
  }
  return 2;
}

std::uint64_t json_tokens(TokenFamily family, const nlohmann::json& value) {
  return estimate_text_tokens(family, json::compact_text(value));
}

// The text of a document part's name: between the header and the first blank line.
std::optional<std::string> document_part_name(std::string_view text) {
  // A header with no blank line after it yields no name, and the caller then uses the general
  // placeholder.
  if (!text.starts_with(kDocumentPartHeader)) return std::nullopt;
  const std::string_view rest = text.substr(kDocumentPartHeader.size());
  const auto blank = rest.find("\n\n");
  if (blank == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, blank));
}

}  // namespace

TokenFamily model_token_family(std::string_view model_id) {
  const std::string id = util::ascii_lowercase(model_id);
  // Tested first, so an id that also contains "gpt-" still lands here.
  if (id.find("claude") != std::string::npos || id.find("anthropic") != std::string::npos) return TokenFamily::ClaudeLike;
  // "gpt-" matches anywhere, but the short prefixes only at the start: "vendor/gpt-x" is
  // OpenAiLike, while "vendor/o3-x" falls through to Other, which has the smallest divisor and the
  // largest factor.
  if (id.find("gpt-") != std::string::npos || (id.size() >= 3 && id.starts_with("gpt")) || id.starts_with("o1") ||
      id.starts_with("o3") || id.starts_with("o4")) {
    return TokenFamily::OpenAiLike;
  }
  return TokenFamily::Other;
}

std::uint64_t estimate_text_tokens(TokenFamily family, std::string_view text) {
  const std::uint64_t per_run = divisor(family);
  std::uint64_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (word_char(text[i])) {
      std::size_t run = 0;
      while (i < text.size() && word_char(text[i])) {
        ++run;
        ++i;
      }
      // Rounds up per run: "hello_world" has 11 characters, so a divisor of 4 gives (11 + 3) / 4 =
      // 3.
      count = add(count, (run + per_run - 1) / per_run);
      continue;
    }
    // One character: its UTF-8 sequence.
    std::size_t length = 1;
    // The lead byte alone decides the length. A stray continuation byte (0x80 to 0xBF) keeps
    // length 1, so malformed text still moves forward.
    if (c >= 0xF0) {
      length = 4;
    } else if (c >= 0xE0) {
      length = 3;
    } else if (c >= 0xC0) {
      length = 2;
    }
    // The clamp keeps a sequence cut off at the end of the text from pushing the index past it.
    i = std::min(text.size(), i + length);
    count = add(count, (family == TokenFamily::Other && c >= 0x80) ? 2 : 1);
  }
  return count;
}

std::uint64_t apply_safety_factor(TokenFamily family, std::uint64_t raw) {
  // ceil(raw * p / q) without overflowing before the division.
  auto scaled = [raw](std::uint64_t p, std::uint64_t q) {
    // Dividing first keeps the product small. For raw 10 at 5/4, whole is 2 * 5 = 10 and part is
    // (2 * 5 + 3) / 4 = 3, giving 13, the ceiling of 12.5.
    const std::uint64_t whole = mul(raw / q, p);
    const std::uint64_t part = (raw % q * p + q - 1) / q;
    return add(whole, part);
  };
  switch (family) {
    case TokenFamily::OpenAiLike: return scaled(5, 4);
    case TokenFamily::ClaudeLike: return scaled(4, 3);
    case TokenFamily::Other: return scaled(3, 2);
  }
  return raw;
}

std::uint64_t estimate_tokens(TokenFamily family, const nlohmann::json& messages, const nlohmann::json& tools) {
  const std::uint64_t count = messages.is_array() ? messages.size() : 0;
  // Framing overhead: 4 per message plus 8 for the request, before any content is counted.
  std::uint64_t raw = add(mul(4, count), 8);
  if (messages.is_array()) {
    for (const auto& message : messages) {
      const auto content = message.is_object() ? message.find("content") : message.end();
      if (message.is_object() && content != message.end() && content->is_array()) {
        // A message with a content array is priced part by part so that images can be told apart;
        // a missing role is counted as the text "null".
        raw = add(raw, add(json_tokens(family, message.value("role", nlohmann::json())), 12));
        for (const auto& part : *content) {
          // The flat amount keeps an image's Base64 text from being counted as words.
          const bool image = part.is_object() && part.contains("type") && part["type"] == "image_url";
          raw = add(raw, image ? kImagePartTokens : json_tokens(family, part));
        }
      } else {
        raw = add(raw, json_tokens(family, message));
      }
    }
  }
  if (tools.is_array() && !tools.empty()) {
    for (const auto& tool : tools) raw = add(raw, json_tokens(family, tool));
    raw = add(raw, add(mul(8, tools.size()), 16));
  }
  return std::max<std::uint64_t>(1, apply_safety_factor(family, raw));
}

std::uint64_t image_part_bytes(const nlohmann::json& part) {
  // The contains test must come first, since operator[] on a const JSON object requires the key to
  // exist.
  if (!part.is_object() || !part.contains("type") || part["type"] != "image_url") return 0;
  const auto image = part.find("image_url");
  if (image == part.end() || !image->is_object()) return 0;
  const auto url = image->find("url");
  if (url == image->end() || !url->is_string()) return 0;
  const std::string& text = url->get_ref<const std::string&>();
  const auto comma = text.find(',');
  if (comma == std::string::npos) return 0;
  std::string_view data = std::string_view(text).substr(comma + 1);
  std::size_t padding = 0;
  while (!data.empty() && data.back() == '=' && padding < 2) {
    data.remove_suffix(1);
    ++padding;
  }
  // Whole groups of four characters give three bytes, and a remainder of 2 or 3 gives 1 or 2.
  // "QQ==" is stripped to two characters and yields 0 + 1 = 1 byte.
  return data.size() / 4 * 3 + (data.size() % 4 == 0 ? 0 : data.size() % 4 - 1);
}

bool context_pressure_reached(TokenFamily family, std::optional<std::uint64_t> context_budget,
                              const nlohmann::json& messages, const nlohmann::json& tools,
                              const std::optional<EstimateCache>& cache) {
  if (!messages.is_array()) return false;
  std::optional<std::size_t> last_user;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto& message = messages[i];
    if (message.is_object() && message.contains("role") && message["role"] == "user") {
      last_user = i;
      break;
    }
  }
  if (last_user) {
    std::uint64_t earlier = 0;
    std::uint64_t current = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& message = messages[i];
      if (!message.is_object() || !message.contains("content") || !message["content"].is_array()) continue;
      for (const auto& part : message["content"]) {
        // The last user message and everything after it count as current, including images in
        // later messages of the same turn.
        if (i < *last_user) {
          earlier = add(earlier, image_part_bytes(part));
        } else {
          current = add(current, image_part_bytes(part));
        }
      }
    }
    // Clamped to 0, because the unsigned subtraction would wrap. With 15728640 current bytes the
    // room is 5242880. Once the current images alone pass the limit, a single earlier image byte
    // is enough to report pressure, but without earlier images this test stays false.
    const std::uint64_t room = current > kImageBytesBeforeCompaction ? 0 : kImageBytesBeforeCompaction - current;
    if (earlier > room) return true;
  }
  if (!context_budget) return false;
  std::uint64_t estimate = 0;
  // The cached total is used as it stands when the count matches, and extended when messages were
  // appended. A cache covering more messages than now exist is ignored and everything is estimated
  // again.
  if (cache && cache->messages == messages.size()) {
    estimate = cache->tokens;
  } else if (cache && cache->messages < messages.size()) {
    nlohmann::json rest = nlohmann::json::array();
    for (std::size_t i = cache->messages; i < messages.size(); ++i) rest.push_back(messages[i]);
    // The tools are not counted here, so the total includes them only if the cached figure does.
    estimate = add(cache->tokens, estimate_tokens(family, rest, nlohmann::json::array()));
  } else {
    estimate = estimate_tokens(family, messages, tools);
  }
  // Subtracting a fifth avoids a multiplication that could overflow: a budget of 100000 gives a
  // threshold of 80000.
  return estimate >= *context_budget - *context_budget / 5;
}

std::optional<nlohmann::json> shrink_user_message(const nlohmann::json& message, TokenFamily family, std::uint64_t budget) {
  if (!message.is_object() || !message.contains("content")) return std::nullopt;
  const auto& content = message["content"];
  if (content.is_string()) {
    if (budget >= apply_safety_factor(family, estimate_text_tokens(family, content.get_ref<const std::string&>()))) {
      return std::nullopt;
    }
    return nlohmann::json{{"role", "user"}, {"content", kRetainedUserText}};
  }
  if (!content.is_array()) return std::nullopt;
  nlohmann::json replaced = message;
  std::uint64_t remaining = budget;
  bool marked = false;
  // Parts claim the budget in order, and one that does not fit takes nothing from it, so a smaller
  // later part can still stay. With budget 100 and costs 60, 50 and 30, the first and third are
  // kept and the second is replaced.
  for (auto& part : replaced["content"]) {
    if (!part.is_object() || !part.contains("text") || !part["text"].is_string()) continue;
    const std::string& text = part["text"].get_ref<const std::string&>();
    const std::uint64_t cost = apply_safety_factor(family, estimate_text_tokens(family, text));
    if (remaining >= cost) {
      remaining -= cost;
      continue;
    }
    marked = true;
    // The name is an owned copy, which matters because the assignment below overwrites the string
    // that `text` refers to.
    if (auto name = document_part_name(text)) {
      part["text"] = "[Document attachment " + *name + " is covered by the summary above.]";
    } else {
      part["text"] = kRetainedUserText;
    }
  }
  if (!marked) return std::nullopt;
  return replaced;
}

}  // namespace vlm::agent
