#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "storage/history_categories/categories.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/regex.hpp"
#include "core/util/unicode_text.hpp"

namespace vlm::history_categories {

namespace {

using util::first_characters;
using util::Regex;
using util::trim_white_space;

constexpr std::size_t kMessageCharLimit = 2048;

// A mod (or the Chinese words for mods, archives and install records) as the object of a request.
constexpr std::string_view kModObjectPattern = R"((?i)(?:^|[^a-z])mods?(?:$|[^a-z])|模组|归档|安装记录)";
// Questions, refusals and requests to explain or inspect: none of them asks for a change.
constexpr std::string_view kNotARequestPattern =
    R"((?i)怎么|如何|怎样|为什么|为何|是否|能否|可不可以|可以吗|能不能|会不会|会影响|有什么|是什么|有哪些|[?？]|吗[，,；;\s]*$|不要|不想|别帮|无需|不用|先不|暂不|解释|介绍|区别|教程|原理|步骤|意味着|告诉我|知道|了解|分析|检查|排查|诊断|看看|评价|总结|建议|推荐|安装失败|卸载失败|what\b|how\b|why\b|explain\b|do not\b|don't\b)";
constexpr std::string_view kPolitePrefixPattern = R"((?i)^(?:(?:请|麻烦|帮我|替我|我想要|我想|我要|给我|please\s+)\s*)*)";
constexpr std::string_view kAdapterRequestPattern =
    R"(^(?:(?:为|给)[^，,；;：:]{1,40})?(?:创建|新建|制作|修改|更新|编辑)(?:一个)?(?:游戏)?(?:「[^」]{1,40}」)?适配包(?:[（(，,；;\s]|$)|^(?:把|将)「[^」]{1,40}」适配到管理器[，,；;\s]*$)";
// Things that are not mods even when a mod is named with them (files, logs, folders, lists...).
constexpr std::string_view kOtherObjectPattern =
    R"((?i)文件|日志|目录|文件夹|存档|适配包|驱动|浏览器|管理器|工具|\.log\b|\bfile\b|\bfolder\b|\bdirectory\b|\blogs?\b|列出|列举|列出来|列表|内容|流程|方式|指南|说明|后果|的记录)";
constexpr std::string_view kActionTargetPattern =
    R"((?i)^(?:(?:在|从|根据)?截图(?:中|里|上)?)?(?:(?:下载|查找|搜索)并)?\s*(?P<action>卸载并删除|重新安装|安装|重装|卸载|删除|移除|reinstall\b|install\b|uninstall\b|remove\b|delete\b)\s*(?P<target>[^，,；;：:]{1,64})(?:[，,；;：:].*)?$)";

// The front end's request from a game's details page opens with this text and names the action
// with one of three fixed phrases.
constexpr std::string_view kDetailsPageOpening = "我已在游戏详情中明确选择";
constexpr std::string_view kDetailsPageRemove = "卸载并从管理列表删除";
constexpr std::string_view kDetailsPageUninstall = "卸载并保留在管理中";
constexpr std::string_view kDetailsPageInstall = "为此游戏安装这一项 Mod";

struct Patterns {
  Regex mod_object{kModObjectPattern};
  Regex not_a_request{kNotARequestPattern};
  Regex polite_prefix{kPolitePrefixPattern};
  Regex adapter_request{kAdapterRequestPattern};
  Regex other_object{kOtherObjectPattern};
  Regex action_target{kActionTargetPattern};
  std::size_t action_group = action_target.group_number("action");
  std::size_t target_group = action_target.group_number("target");
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// The text before the first line feed or sentence-ending mark.
std::string_view first_sentence(std::string_view text) {
  std::size_t cut = text.size();
  for (std::string_view mark : {"\n", "!", "！", "。"}) cut = std::min(cut, text.find(mark));
  return text.substr(0, cut);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

ConversationCategory category_of_action(std::string_view action) {
  const std::string lowered = util::ascii_lowercase(action);
  if (lowered == "删除" || lowered == "移除" || lowered == "卸载并删除" || lowered == "remove" || lowered == "delete") {
    return ConversationCategory::Remove;
  }
  if (lowered == "卸载" || lowered == "uninstall") return ConversationCategory::Uninstall;
  return ConversationCategory::Install;
}

}  // namespace

std::string_view category_text(ConversationCategory category) {
  switch (category) {
    case ConversationCategory::Install: return "install";
    case ConversationCategory::Uninstall: return "uninstall";
    case ConversationCategory::Remove: return "remove";
    case ConversationCategory::Adapter: return "adapter";
  }
  return "install";  // every enumerator is handled above
}

std::optional<ConversationCategory> category_from_title_prefix(std::string_view title) {
  static constexpr std::array<std::pair<std::string_view, ConversationCategory>, 7> kPrefixes = {{
      {"重新安装 Mod", ConversationCategory::Install},
      {"安装 Mod", ConversationCategory::Install},
      {"卸载 Mod", ConversationCategory::Uninstall},
      {"删除 Mod", ConversationCategory::Remove},
      {"创建适配包", ConversationCategory::Adapter},
      {"修改适配包", ConversationCategory::Adapter},
      {"更新适配包", ConversationCategory::Adapter},
  }};
  const auto trimmed = trim_white_space(title);
  for (const auto& [prefix, category] : kPrefixes) {
    if (!trimmed.starts_with(prefix)) continue;
    const auto rest = trimmed.substr(prefix.size());
    if (rest.empty() || rest.starts_with(":") || rest.starts_with("：")) return category;
  }
  return std::nullopt;
}

std::optional<ConversationCategory> category_from_message(std::string_view text) {
  const auto& p = patterns();
  const auto sentence = trim_white_space(first_sentence(first_characters(trim_white_space(text), kMessageCharLimit)));
  if (p.not_a_request.matches_anywhere(sentence)) return std::nullopt;

  if (sentence.starts_with(kDetailsPageOpening)) {
    if (contains(sentence, kDetailsPageRemove)) return ConversationCategory::Remove;
    if (contains(sentence, kDetailsPageUninstall)) return ConversationCategory::Uninstall;
    if (contains(sentence, kDetailsPageInstall)) return ConversationCategory::Install;
    return std::nullopt;
  }

  auto request = sentence;
  if (auto polite = p.polite_prefix.search(sentence)) request = sentence.substr(polite->end());
  if (p.adapter_request.matches_anywhere(request)) return ConversationCategory::Adapter;

  auto match = p.action_target.search(request);
  if (!match) return std::nullopt;
  const auto action = match->group(p.action_group).value_or("");
  const auto target = trim_white_space(match->group(p.target_group).value_or(""));
  // "安装后…", "卸载过…": the action word is part of a statement about the past, not a request.
  for (std::string_view particle : {"后", "前", "过", "了"}) {
    if (target.starts_with(particle)) return std::nullopt;
  }
  // "安装我的模组的说明", "删除旧的 mod": a possessive or descriptive phrase talks about something of
  // the mod rather than naming one to act on.
  if (contains(target, "的")) return std::nullopt;
  if (p.other_object.matches_anywhere(target)) return std::nullopt;
  if (!p.mod_object.matches_anywhere(target)) return std::nullopt;
  return category_of_action(action);
}

}  // namespace vlm::history_categories
