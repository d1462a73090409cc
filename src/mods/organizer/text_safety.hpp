// Which texts may be shown to the model at all, and which display names are trustworthy enough to
// store or keep: a name must say something about the mod and must not look like a credential, a
// path, a web address or an identifier. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vlm::mod_organizer {

inline constexpr std::size_t kNameCharLimit = 200;
inline constexpr std::size_t kPathComponentCharLimit = 160;
inline constexpr std::size_t kTagCharLimit = 48;

// The text trimmed of White_Space when it is not empty, has at most `max_chars` characters and no
// control character; none otherwise.
std::optional<std::string> fits_char_limit(std::string_view text, std::size_t max_chars);

// fits_char_limit, and none for texts holding / = ? @ \, starting like a credential (a bearer
// token, "password:", "token:", "api key:", common key prefixes) or ending with a colon.
std::optional<std::string> model_safe_text(std::string_view text, std::size_t max_chars);
bool is_trusted_display_name(std::string_view text);
bool has_meaningful_name_words(std::string_view text);
std::optional<std::string> file_name_of_path(std::string_view text);
bool path_has_meaningful_part(std::string_view text);
// Some naming evidence in an organiser input object.
bool organizer_input_has_evidence(const nlohmann::json& input);

}  // namespace vlm::mod_organizer
