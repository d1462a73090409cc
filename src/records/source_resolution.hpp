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

#include "core/json/describe.hpp"
#include "records/dependency.hpp"
#include "records/download.hpp"
#include "records/source.hpp"

namespace vlm::records {

struct SourceResolution {
  SourceStatus status;
  std::optional<ResolvedDownload> download;
  std::optional<std::string> homepage_url;
  std::optional<std::vector<ModDependency>> dependencies;

  bool operator==(const SourceResolution&) const = default;
};

}  // namespace vlm::records

template <>
struct vlm::json::Record<vlm::records::SourceResolution> {
  using T = vlm::records::SourceResolution;
  static constexpr std::string_view name = "SourceResolution";
  static constexpr auto fields = std::tuple{field("status", &T::status), field("download", &T::download),
                                            field("homepage_url", &T::homepage_url),
                                            field("dependencies", &T::dependencies)};
};
