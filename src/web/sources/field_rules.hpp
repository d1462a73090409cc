// The field rules every mod-site reader shares: the source identifier and positive id rules for
// texts from requests, the Modrinth id rule, and the readers of reply members (required text,
// required number as decimal text, optional text, optional checked address, optional count).
// A required member is read with the required readers only, so a missing one never falls through
// to a default. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"

namespace vlm::sources {

inline constexpr std::string_view kSourceIdentifierText = "来源标识符无效";
inline constexpr std::string_view kPositiveIdText = "需要来源的正整数 ID";
inline constexpr std::string_view kModrinthIdText = "Modrinth 项目和版本须使用来源 ID";
inline constexpr std::string_view kListFormatText = "来源列表格式无效";
inline constexpr std::string_view kMissingFieldPrefix = "来源缺少字段 ";
inline constexpr std::string_view kMissingNumberPrefix = "来源缺少数字字段 ";

// 1..128 bytes of ASCII letters, digits, "-", "." and "_", and neither "." nor "..".
Result<std::string> check_source_identifier(std::string_view text);
// ASCII digits only, value 1..2^64-1; leading zeros allowed. The text is returned unchanged.
Result<std::string> check_positive_source_id(std::string_view text);
// The same value written without leading zeros.
Result<std::string> positive_source_id_decimal(std::string_view text);
// 1..32 bytes of ASCII letters and digits.
bool is_modrinth_id(std::string_view text);
Result<std::string> validate_source_id(std::string_view text);
// 1..64 bytes of ASCII letters, digits, "+", "-", "." and "_".
bool is_filter_text(std::string_view text);

// The member `name` of an object (nullptr for a missing member or a non-object).
const nlohmann::json* member(const nlohmann::json& object, std::string_view name);
// A JSON string (the empty one too). Other "来源缺少字段 <name>".
Result<std::string> required_text(const nlohmann::json& object, std::string_view name);
// A JSON unsigned integer as decimal text. Other "来源缺少数字字段 <name>".
Result<std::string> required_number(const nlohmann::json& object, std::string_view name);
// A non-empty JSON string; anything else is none.
std::optional<std::string> optional_text(const nlohmann::json& object, std::string_view name);
// A non-empty string passing the source URL check, in its normalised form; anything else is none.
std::optional<std::string> optional_url(const nlohmann::json& object, std::string_view name);
// A JSON unsigned integer; anything else is none.
std::optional<std::uint64_t> optional_count(const nlohmann::json& object, std::string_view name);
// The array member `name`. Other "来源列表格式无效" otherwise.
Result<const nlohmann::json*> required_array(const nlohmann::json& object, std::string_view name);

}  // namespace vlm::sources
