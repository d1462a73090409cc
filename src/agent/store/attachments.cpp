#include "agent/store/attachments.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "core/util/base64.hpp"
#include "core/util/text_checks.hpp"
#include "core/util/unicode_text.hpp"

namespace vlm::agent {
namespace {

struct ImageFormat {
  std::string_view head;
  bool (*signature)(std::span<const std::uint8_t> bytes);
  std::size_t signature_size;
};

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t offset = 0) {
  return bytes.size() >= offset + prefix.size() && std::memcmp(bytes.data() + offset, prefix.data(), prefix.size()) == 0;
}

constexpr std::array kImageFormats = {
    ImageFormat{"data:image/png;base64", [](std::span<const std::uint8_t> b) { return starts_with(b, "\x89PNG\r\n\x1a\n"); },
                8},
    ImageFormat{"data:image/jpeg;base64", [](std::span<const std::uint8_t> b) { return starts_with(b, "\xff\xd8\xff"); }, 3},
    ImageFormat{"data:image/gif;base64",
                [](std::span<const std::uint8_t> b) { return starts_with(b, "GIF87a") || starts_with(b, "GIF89a"); }, 6},
    ImageFormat{"data:image/webp;base64",
                [](std::span<const std::uint8_t> b) { return starts_with(b, "RIFF") && starts_with(b, "WEBP", 8); }, 12},
};

std::size_t estimated_decoded_size(std::string_view payload) {
  std::size_t padding = payload.ends_with("==") ? 2 : payload.ends_with("=") ? 1 : 0;
  const std::size_t whole = payload.size() / 4 * 3;
  return whole > padding ? whole - padding : 0;
}

// Decodes the payload as a stream, holding only the first twelve bytes for the signature.
bool image_data_matches(std::string_view payload, const ImageFormat& format) {
  const std::size_t wanted = std::min<std::size_t>(12, estimated_decoded_size(payload));
  std::array<std::uint8_t, 12> head{};
  std::size_t held = 0;
  util::Base64StreamDecoder decoder([&](std::span<const std::uint8_t> bytes) {
    const std::size_t take = std::min(bytes.size(), wanted - std::min(wanted, held));
    std::memcpy(head.data() + held, bytes.data(), take);
    held += take;
    return true;
  });
  if (!decoder.feed(payload) || !decoder.finish()) return false;
  if (held < format.signature_size) return false;
  return format.signature(std::span<const std::uint8_t>(head.data(), held));
}

std::string json_quoted(std::string_view text) {
  std::string out;
  json::write_compact(nlohmann::json(std::string(text)), out);
  return out;
}

std::size_t attachment_bytes(const Attachment& attachment) {
  return std::visit(
      [](const auto& a) {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, ImageAttachment>) {
          return a.name.size() + a.data_url.size();
        } else {
          return a.name.size() + a.markdown.size();
        }
      },
      attachment);
}

}  // namespace

Status validate_attachments(std::string_view text, const std::vector<Attachment>& attachments) {
  if (attachments.empty()) {
    if (util::trim_white_space(text).empty()) return fail(AppError::invalid(std::string(kEmptyMessageText)));
    return {};
  }
  // Bounded before any decoding, so a flood of attachments cannot hold the turn start for long.
  std::size_t total = 0;
  for (const auto& attachment : attachments) total += attachment_bytes(attachment);
  if (attachments.size() > kMaxAttachments || total > kMaxAttachmentBytes) {
    return fail(AppError::invalid(std::string(kAttachmentLimitText)));
  }
  for (const auto& attachment : attachments) {
    const std::string& name = attachment.name();
    if (util::trim_white_space(name).empty() || util::character_count(name) > kMaxAttachmentNameCharacters ||
        util::contains_control_character(name)) {
      return fail(AppError::invalid(std::string(kAttachmentNameText)));
    }
    if (const auto* image = std::get_if<ImageAttachment>(&attachment)) {
      const auto comma = image->data_url.find(',');
      const ImageFormat* format = nullptr;
      if (comma != std::string::npos) {
        const std::string_view head = std::string_view(image->data_url).substr(0, comma);
        for (const auto& f : kImageFormats) {
          if (f.head == head) format = &f;
        }
      }
      if (!format) {
        return fail(AppError::invalid(std::string("图片「") + std::string(name) +
                                      "」必须是 PNG、JPEG、WebP 或 GIF 的 Base64 数据，请转换并重新添加图片"));
      }
      if (!image_data_matches(std::string_view(image->data_url).substr(comma + 1), *format)) {
        return fail(
            AppError::invalid(std::string("图片「") + std::string(name) + "」的数据无效或与格式不符，请重新导出并添加图片"));
      }
    } else {
      const auto& document = std::get<DocumentAttachment>(attachment);
      if (util::trim_white_space(document.markdown).empty()) {
        return fail(AppError::invalid(std::string("文档「") + std::string(name) + "」的 Markdown 为空"));
      }
    }
  }
  return {};
}

nlohmann::json render_user_content(std::string_view text, const std::vector<Attachment>& attachments) {
  if (attachments.empty()) return std::string(text);
  nlohmann::json parts = nlohmann::json::array();
  if (!text.empty()) parts.push_back({{"type", "text"}, {"text", std::string(text)}});
  for (const auto& attachment : attachments) {
    if (const auto* document = std::get_if<DocumentAttachment>(&attachment)) {
      parts.push_back({{"type", "text"},
                       {"text", std::string(kDocumentLabel) + json_quoted(document->name) + "\n\n" + document->markdown}});
    } else {
      const auto& image = std::get<ImageAttachment>(attachment);
      parts.push_back({{"type", "text"}, {"text", std::string(kImageLabel) + json_quoted(image.name)}});
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", image.data_url}}}});
    }
  }
  return parts;
}

}  // namespace vlm::agent
