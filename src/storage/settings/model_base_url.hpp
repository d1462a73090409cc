// The check of the model service's base address: an absolute HTTP(S) address with a host and
// without user name, password, query or fragment. Pure; touches nothing.
#pragma once

#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::settings {

inline constexpr std::string_view kInvalidModelBaseUrlText = "无效的模型 base_url";
inline constexpr std::string_view kModelBaseUrlRefusedText = "base_url 仅支持无认证信息的 HTTP(S) 地址";

// Parses `text` the way a browser parses an absolute URL. A text that is no URL fails with Invalid
// "无效的模型 base_url"; any URL other than a credential-free HTTP(S) address with a host and
// without query or fragment fails with Invalid "base_url 仅支持无认证信息的 HTTP(S) 地址".
Status validate_model_base_url(std::string_view text);

}  // namespace vlm::settings
