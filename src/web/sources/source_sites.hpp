// The fixed addresses of the five mod sites: their API hosts, the web sites that hold project
// pages and the file host of Oruvo. Tests reach loopback fakes under the same names.
#pragma once

#include <string_view>

namespace vlm::sources {

inline constexpr std::string_view kModrinthApiHost = "api.modrinth.com";
inline constexpr std::string_view kModrinthSiteHost = "modrinth.com";
inline constexpr std::string_view kThunderstoreHost = "thunderstore.io";
inline constexpr std::string_view kCurseForgeApiHost = "api.curseforge.com";
inline constexpr std::string_view kNexusApiHost = "api.nexusmods.com";
inline constexpr std::string_view kNexusSiteHost = "www.nexusmods.com";
inline constexpr std::string_view kOruvoSiteHost = "www.oruvo.com";
inline constexpr std::string_view kOruvoFileHost = "file.oruvo.com";

}  // namespace vlm::sources
