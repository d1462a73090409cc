// The rules a search text must pass before it may leave the machine: no control or direction
// characters, bounded size, no local path and no local or credential-bearing web address. The two
// patterns are compiled once and shared by the whole program. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::web_search {

inline constexpr std::string_view kQueryEmptyOrControlText = "搜索词不能为空或包含控制字符，结果数量须为正整数";
inline constexpr std::string_view kQueryTooLargeText = "搜索词超过浏览器传输大小限制";
inline constexpr std::string_view kQueryPrivatePathText = "搜索词中不能包含本地路径或私人文件内容";
inline constexpr std::string_view kQueryLocalUrlText = "搜索词中不能包含本地或带凭据的网址";
inline constexpr std::size_t kMaxQueryBytes = 262016;

// Whether the text names a local file (a file URL, a drive path, a UNC path, a home or absolute
// path); web addresses are set aside first.
bool contains_private_path(std::string_view text);

// The query unchanged, or the first rule it breaks.
Result<std::string> validate_public_search_query(std::string_view query, std::uint64_t count);

}  // namespace vlm::web_search
