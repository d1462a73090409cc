// The process-wide registry of running dependency operations (record checks and graph reviews):
// an operation that comes with an id can be cancelled by that id from another command. Each run
// holds a registration; ending it cancels the run's own token and frees the id. Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::install_dependencies {

inline constexpr std::string_view kOperationIdInUseText = "依赖核对请求 ID 正在使用";

class DependencyCheckRegistry;

// One running operation. Move-only; its end (destruction) cancels its token and, when it holds
// an id, removes that id from the registry.
class DependencyCheckRegistration {
 public:
  DependencyCheckRegistration(DependencyCheckRegistration&& other) noexcept = default;
  DependencyCheckRegistration& operator=(DependencyCheckRegistration&&) = delete;
  DependencyCheckRegistration(const DependencyCheckRegistration&) = delete;
  ~DependencyCheckRegistration();

  std::stop_token token() const { return source_.get_token(); }

 private:
  friend class DependencyCheckRegistry;
  DependencyCheckRegistration(std::shared_ptr<DependencyCheckRegistry> registry, std::optional<std::string> id,
                              std::stop_source source)
      : registry_(std::move(registry)), id_(std::move(id)), source_(std::move(source)) {}

  std::shared_ptr<DependencyCheckRegistry> registry_;
  std::optional<std::string> id_;
  std::stop_source source_;
};

class DependencyCheckRegistry : public std::enable_shared_from_this<DependencyCheckRegistry> {
 public:
  static std::shared_ptr<DependencyCheckRegistry> create();

  // A fresh token; with an id, the id and the token are entered in the registry. An id already
  // registered is the Conflict "依赖核对请求 ID 正在使用".
  Result<DependencyCheckRegistration> register_check(std::optional<std::string> operation_id);
  // Cancels the token registered under the id; false when no such id is registered.
  bool cancel(std::string_view operation_id);
  bool contains(std::string_view operation_id) const;

 private:
  friend class DependencyCheckRegistration;
  DependencyCheckRegistry() = default;
  void remove(const std::string& operation_id);

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vlm::install_dependencies
