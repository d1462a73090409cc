// The language of a page's own words: on a page shown in a language written without Han
// characters, no text the program or the page wrote may hold one. A text the page shows is read
// where a user meets it (its text, and the titles, names and placeholders of what is shown, the
// choices of a shown list, the topmost dialog and the notices included); the values the test gave
// (a game's name, a file's) are taken out of it first, and a text marked with a language of its own
// (the language list names each language in itself) or as data not to be translated (a tool's
// arguments and answer as the model met them) is left alone.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "desktop_session.hpp"

namespace vlm::e2e {

// The texts that hold a Han character once the values in `given_values` are taken out:
// [{kind: "not in the page's language", text, where}], empty when none.
nlohmann::json foreign_words(DesktopSession& session, const std::vector<std::string>& given_values);

}  // namespace vlm::e2e
