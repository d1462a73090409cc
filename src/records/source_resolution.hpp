// What resolving one mod at a mod source yields: the source's verdict, the download it offers (if
// any), the project's page and the declared dependencies. An outcome without a download is a
// successful answer that tells the user to fetch the file on the source's own page. Written
// only; `resolve_mod` writes it in this member order. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/describe.hpp"
#include "records/dependency.hpp"
#include "records/download.hpp"

namespace vlm::records {

enum class SourceState : std::uint8_t {
  Available,
  MissingKey,
  InvalidKey,
  Unsupported,
  NeedsConfiguration,
  ManualDownload,
  Limited,
  Unavailable,
};

struct SourceStatus {
  std::string source_id;
  SourceState state = SourceState::Available;
  std::string message;

  bool operator==(const SourceStatus&) const = default;
};

struct SourceResolution {
  SourceStatus status;
  std::optional<ResolvedDownload> download;
  std::optional<std::string> homepage_url;
  std::optional<std::vector<ModDependency>> dependencies;

  bool operator==(const SourceResolution&) const = default;
};

}  // namespace vlm::records

template <>
struct vlm::json::Enum<vlm::records::SourceState> {
  static constexpr std::string_view names[] = {"available", "missing_key",         "invalid_key",     "unsupported",
                                               "needs_configuration", "manual_download", "limited", "unavailable"};
};

template <>
struct vlm::json::Record<vlm::records::SourceStatus> {
  using T = vlm::records::SourceStatus;
  static constexpr std::string_view name = "SourceStatus";
  static constexpr auto fields =
      std::tuple{field("source_id", &T::source_id), field("state", &T::state), field("message", &T::message)};
};

template <>
struct vlm::json::Record<vlm::records::SourceResolution> {
  using T = vlm::records::SourceResolution;
  static constexpr std::string_view name = "SourceResolution";
  static constexpr auto fields = std::tuple{field("status", &T::status), field("download", &T::download),
                                            field("homepage_url", &T::homepage_url),
                                            field("dependencies", &T::dependencies)};
};
