// The few texts the back end shows the user itself (turn states and desktop notifications of the
// agent), in each supported locale. Constant data; touches nothing.
#pragma once

#include <string_view>

namespace vlm::app_locale {

struct AgentStatusTexts {
  std::string_view cancelled;
  std::string_view reply_cancelled;
  std::string_view app_restarted;
  std::string_view task_completed;
  std::string_view awaiting_answer;
  std::string_view awaiting_approval;
};

// The texts of `locale` (an effective locale code, compared exactly); any other code, "en"
// included, gives the English texts.
const AgentStatusTexts& agent_status_texts(std::string_view locale);

}  // namespace vlm::app_locale
