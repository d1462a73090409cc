// The arguments the game tools receive from the model, read strictly: each record refuses a key it
// does not declare and takes either an object or the array of its values in field order. The
// readers check presence and JSON types only; limits, sessions and paths are the tools' checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "core/json/read_error.hpp"

namespace vlm::agent {

struct PageArgs {
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};

struct TargetArgs {
  std::optional<std::string> game_id;
};

struct UpdateArgs {
  std::optional<std::string> game_id;
  std::optional<std::string> name;
  // Absent and null read alike here; the tool tells them apart from the arguments object.
  std::optional<std::string> launch_path;
};

struct RegisterArgs {
  std::string directory;
};

struct BindingArgs {
  std::string slug;
  std::optional<std::string> game_id;
  std::optional<std::string> game_name;
};

struct PreviewArgs {
  std::string directory;
};

struct SearchArgs {
  std::string directory;
  std::string public_query;

  bool operator==(const SearchArgs&) const = default;
};

// The search tool's approval: the provider, the fixed destination, the call's arguments as read,
// the folder's fingerprint at preview time and the mark that what comes back is untrusted.
struct SearchApproval {
  std::string provider;
  std::string destination;
  SearchArgs arguments;
  std::string fingerprint;
  bool untrusted_results = true;
};

// One record from a JSON value; the reader's error on refusal.
template <class T>
std::expected<T, json::ReadError> read_tool_args(const nlohmann::json& value);

}  // namespace vlm::agent

template <>
struct vlm::json::Record<vlm::agent::PageArgs> {
  using T = vlm::agent::PageArgs;
  static constexpr std::string_view name = "PageArgs";
  static constexpr auto fields = std::tuple{field("offset", &T::offset), field("limit", &T::limit)};
};

template <>
struct vlm::json::Record<vlm::agent::TargetArgs> {
  using T = vlm::agent::TargetArgs;
  static constexpr std::string_view name = "TargetArgs";
  static constexpr auto fields = std::tuple{field("game_id", &T::game_id)};
};

template <>
struct vlm::json::Record<vlm::agent::UpdateArgs> {
  using T = vlm::agent::UpdateArgs;
  static constexpr std::string_view name = "UpdateArgs";
  static constexpr auto fields = std::tuple{field("game_id", &T::game_id), field("name", &T::name),
                                            field("launch_path", &T::launch_path)};
};

template <>
struct vlm::json::Record<vlm::agent::RegisterArgs> {
  using T = vlm::agent::RegisterArgs;
  static constexpr std::string_view name = "RegisterArgs";
  static constexpr auto fields = std::tuple{field("directory", &T::directory)};
};

template <>
struct vlm::json::Record<vlm::agent::BindingArgs> {
  using T = vlm::agent::BindingArgs;
  static constexpr std::string_view name = "BindingArgs";
  static constexpr auto fields = std::tuple{field("slug", &T::slug), field("game_id", &T::game_id),
                                            field("game_name", &T::game_name)};
};

template <>
struct vlm::json::Record<vlm::agent::PreviewArgs> {
  using T = vlm::agent::PreviewArgs;
  static constexpr std::string_view name = "PreviewArgs";
  static constexpr auto fields = std::tuple{field("directory", &T::directory)};
};

template <>
struct vlm::json::Record<vlm::agent::SearchArgs> {
  using T = vlm::agent::SearchArgs;
  static constexpr std::string_view name = "SearchArgs";
  static constexpr auto fields = std::tuple{field("directory", &T::directory), field("public_query", &T::public_query)};
};

template <>
struct vlm::json::Record<vlm::agent::SearchApproval> {
  using T = vlm::agent::SearchApproval;
  static constexpr std::string_view name = "SearchApproval";
  static constexpr auto fields = std::tuple{field("provider", &T::provider), field("destination", &T::destination),
                                            field("arguments", &T::arguments), field("fingerprint", &T::fingerprint),
                                            field("untrustedResults", &T::untrusted_results)};
};
