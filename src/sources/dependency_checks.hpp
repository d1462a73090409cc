// The running dependency checks of the process: each Modrinth dependency graph started with an
// operation id is registered here with its own stop source, so that a second call can cancel it
// and no two runs share one id. A registration lasts exactly as long as its run: dropping it fires
// the stop source and frees the id. One mutex held for short map work only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace vlm::sources {

inline constexpr std::string_view kDependencyCheckIdInUseText = "依赖核对请求 ID 正在使用";

class DependencyChecks : public std::enable_shared_from_this<DependencyChecks> {
 public:
  // One running check. Move-only; its destructor fires the stop source and removes the id.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

    std::stop_token token() const { return stop_->get_token(); }

   private:
    friend class DependencyChecks;
    void release();
    std::shared_ptr<DependencyChecks> owner_;
    std::optional<std::string> id_;
    std::shared_ptr<std::stop_source> stop_ = std::make_shared<std::stop_source>();
  };

  // A new stop source; with an id, registered under it. Conflict "依赖核对请求 ID 正在使用" when
  // the id is registered already.
  Result<Registration> register_check(std::optional<std::string> id);
  // Fires the stop source registered under `id`; false when none is.
  bool cancel(std::string_view id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::stop_source>, std::less<>> running_;
};

}  // namespace vlm::sources
