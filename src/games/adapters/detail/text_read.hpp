// The bounded read behind read_adapter_text_file, with a step run between the first look at the
// file and the read itself, so the tests can change the file at exactly that moment.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::adapters::detail {

Result<std::string> read_text_file_checked(std::string_view path, std::optional<std::uint64_t> limit,
                                           const std::function<void()>& before_read);

}  // namespace vlm::adapters::detail
