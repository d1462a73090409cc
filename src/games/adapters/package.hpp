// A whole adapter package: the folder name with its adapter.json and SKILL.md texts checked
// together, the bounded read of a package text file, the comparison of a stored manifest text
// with a parsed one, and the file entries of a publication copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "records/adapter.hpp"
#include "records/publication.hpp"

namespace vlm::adapters {

inline constexpr std::string_view kAdapterFileName = "adapter.json";
inline constexpr std::string_view kSkillFileName = "SKILL.md";

struct AdapterPackage {
  records::GameAdapter adapter;
  std::string skill_name;
  std::string skill_description;
  std::string skill_markdown;
};

// The slug rules for `slug`, the manifest parsed and validated, its slug equal to `slug`
// (Invalid "adapter slug 与目录不一致"), and the SKILL.md of that name. The first refusal. Pure.
Result<AdapterPackage> load_adapter_package(std::string_view slug, std::string_view adapter_json,
                                            std::string_view skill_markdown);

// The whole text of a package file, opened without following links. With a `limit`, a larger
// file is refused (Invalid "文本文件超过读取上限") before any byte is read; a file whose size or
// modification time moved during the read is refused (Conflict "文本文件在读取期间改变"); bytes
// that are not UTF-8 are an Io error. Reads the disk.
Result<std::string> read_adapter_text_file(std::string_view path, std::optional<std::uint64_t> limit);

// Whether the stored manifest text describes exactly `adapter`, value by value (key order and
// spacing do not matter). False without a text; Json when the text does not parse.
Result<bool> parse_adapter_json(const std::optional<std::string>& stored, const records::GameAdapter& adapter);

// The manifest's cover address for a publication: none without one; Invalid
// "适配清单的 coverUrl 不是有效的公网 HTTPS 图片地址" when it is not a public https address.
Result<std::optional<std::string>> validate_publication_cover_url(const records::GameAdapter& adapter);

// The publication entry of one package file: its name, byte length, SHA-256 and text.
records::PublicationFile make_publication_file(std::string_view name, std::string text);

}  // namespace vlm::adapters
