// The one answer for a maker platform request whose effect is not known: it may have reached the
// platform. Such a request is never sent again on its own; the user checks the publication record
// and reconciles it. Pure.
#pragma once

#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::plugin_publish {

inline constexpr std::string_view kUncertainRequestText =
    "Marrowick请求失败或结果不确定，请核对发布记录后继续；不会自动重发";

// Other "Marrowick请求失败或结果不确定，请核对发布记录后继续；不会自动重发".
AppError platform_request_uncertain_error();

// A cancellation stays what it is; every other failure of a remote call becomes the uncertain
// request error, whatever it said.
AppError uncertain_unless_cancelled(const AppError& error);

}  // namespace vlm::plugin_publish
