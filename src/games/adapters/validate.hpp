// The checks every adapter manifest passes before the program trusts it, and the syntax rules
// other parts reuse on their own: slugs (also skill names, install-root, mod-type and tool ids),
// versions, public HTTPS addresses and paths inside a package or a game folder. Pure.
#pragma once

#include <span>
#include <string_view>

#include "core/error/app_error.hpp"
#include "records/adapter.hpp"

namespace vlm::adapters {

inline constexpr std::size_t kMaxSlugBytes = 64;
inline constexpr std::size_t kMaxVersionBytes = 128;
inline constexpr std::size_t kMaxRelativePathBytes = 1024;
inline constexpr std::size_t kMaxAdapterNameBytes = 256;
inline constexpr std::size_t kMinHttpsUrlBytes = 8;
inline constexpr std::size_t kMaxHttpsUrlBytes = 2048;

// 1 to 64 of a-z, 0-9 and "-", no "-" at either end, no "--", no device name (con, prn, aux,
// nul, com1-9, lpt1-9). Invalid "无效或保留的适配包 slug: <text>".
Status validate_adapter_slug(std::string_view slug);

// Semantic Versioning 2.0.0, at most 128 bytes. Invalid "适配包版本必须符合 SemVer: <text>".
Status validate_adapter_version(std::string_view version);

// A fixed relative path with "/" separators and safe components; "." too when `allow_root`.
// PathEscape "不是固定相对路径: <text>" or "路径含不安全组件: <text>".
Status validate_package_relative_path(std::string_view path, bool allow_root);

// Not empty, no repeats, nothing outside `allowed`. Invalid
// "platforms 不能为空、重复或超出适配包支持范围".
Status validate_platform_subset(std::span<const records::Platform> platforms, std::span<const records::Platform> allowed);

// A public https address of a domain name, without credentials, port or fragment.
bool validate_https_url(std::string_view text);

// The manifest rules in their order; the first refusal.
Status validate_adapter_manifest(const records::GameAdapter& adapter);

}  // namespace vlm::adapters
