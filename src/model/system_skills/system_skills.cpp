/*
 * Holds the table of built-in skills and answers questions about it: lookup by name, whether a
 * skill is enabled, and the text below its front matter. The skill texts are constants of the
 * program, while the enabled state comes from the manager database. `organize_skill_body` joins
 * the three, and the views handed out point into texts that live as long as the program.
 */
#include "model/system_skills/system_skills.hpp"

#include <array>
#include <string>

#include "core/util/unicode_text.hpp"

namespace vlm::agent {

// The SKILL.md files of src/model/system_skills/skills, compiled in by the build.
extern const std::string_view kSystemAdapterAuthoringSkill;
extern const std::string_view kSystemWebSearchSkill;
extern const std::string_view kSystemModDownloadSkill;
extern const std::string_view kSystemModCommissionTemplate;  // names the page as @VLM_COMMISSION_PAGE_URL@
extern const std::string_view kSystemModInstallSkill;
extern const std::string_view kSystemModOrganizeSkill;
extern const std::string_view kSystemModUninstallSkill;

namespace {

constexpr std::string_view kCommissionPagePlaceholder = "@VLM_COMMISSION_PAGE_URL@";

// The commission skill with this build's commission page in place of its placeholder.
std::string_view commission_skill_text() {
  // Filled once, on the first call. Being static, the string outlives the table entry that keeps a
  // view of it; a local string would leave that view dangling.
  static const std::string text = [] {
    std::string filled(kSystemModCommissionTemplate);
    for (auto at = filled.find(kCommissionPagePlaceholder); at != std::string::npos;
         at = filled.find(kCommissionPagePlaceholder, at)) {
      filled.replace(at, kCommissionPagePlaceholder.size(), VLM_COMMISSION_PAGE_URL);
    }
    return filled;
  }();
  return text;
}

// The organize entry takes its name from the same constant that `organize_skill_body` looks up, so
// the two cannot drift apart.
const std::array kSystemSkills{
    SystemSkill{"system-adapter-authoring",
                "创建或更新游戏适配包。通过已连接的平台 MCP 取样分析不同类型 Mod 的安装规则，验证草稿并按需部署和绑定。",
                "plugins/skills/system-adapter-authoring/SKILL.md", kSystemAdapterAuthoringSkill},
    SystemSkill{"system-web-search", "用公开关键词查找游戏、模组和加载器资料，核对搜索证据与适用版本。",
                "plugins/skills/system-web-search/SKILL.md", kSystemWebSearchSkill},
    SystemSkill{"system-mod-download",
                "优先通过对应来源 MCP 查找并下载指定 Mod，仅在来源无法取得选定文件时用 Playwright MCP 从官方页面下载。",
                "plugins/skills/system-mod-download/SKILL.md", kSystemModDownloadSkill},
    SystemSkill{
        "system-mod-commission",
        "玩家想定制或求做 Mod、明确表示没有现成作品，或检索后仍找不到满足需求的 Mod 时，引导玩家到 Marrowick创建委托。",
        "plugins/skills/system-mod-commission/SKILL.md", commission_skill_text()},
    SystemSkill{
        "system-mod-install",
        "从 Mods 游戏分类库安装或重装指定 Mod。先匹配适配规则、README 和 FOMOD，本地依据不足时查作者发布说明，再生成逐文件复制计划。",
        "plugins/skills/system-mod-install/SKILL.md", kSystemModInstallSkill},
    SystemSkill{kOrganizeSkillName, "安装成功后由管理器自动整理 Mod 展示名与分类标签。",
                "plugins/skills/system-mod-organize/SKILL.md", kSystemModOrganizeSkill},
    SystemSkill{"system-mod-uninstall",
                "卸载或从管理列表移除已登记的 Mod，逐文件核对归属，按检查结果卸载、回滚或仅移除管理记录。",
                "plugins/skills/system-mod-uninstall/SKILL.md", kSystemModUninstallSkill},
};

// Answers the offset behind the delimiter, not its start: for `a\n---\nb` the match is at 1 and
// the answer is 6.
std::optional<std::size_t> find_delimiter(std::string_view text, std::string_view delimiter) {
  const auto at = text.find(delimiter);
  if (at == std::string_view::npos) return std::nullopt;
  return at + delimiter.size();
}

}  // namespace

std::span<const SystemSkill> system_skills() { return kSystemSkills; }

// Compares the exact name, case included. The pointer refers to the static table, so the caller
// must not free it; an unknown name gives null.
const SystemSkill* match_system_skill_name(std::string_view name) {
  for (const auto& skill : kSystemSkills) {
    if (skill.name == name) return &skill;
  }
  return nullptr;
}

// A skill without a stored row counts as enabled, so only an explicit choice turns one off. The
// name is not checked against the table, and a failed query is an error instead of a default.
Result<bool> is_system_skill_enabled(const db::ManagerDb& db, std::string_view name) {
  auto locked = db.lock();
  auto stored = locked.conn().query_optional("SELECT enabled FROM system_skill_preferences WHERE name=?1",
                                             {std::string(name)}, [](const db::Row& row) { return row.get<bool>(0); });
  if (!stored) return fail(std::move(stored.error()));
  return stored->value_or(true);
}

// The opening `---` on the first line has no newline before it, so the first match is the closing
// line. CRLF text needs the second try, because there a carriage return follows the dashes. The
// result is a view into `text`.
Result<std::string_view> system_skill_body(std::string_view text) {
  auto end = find_delimiter(text, "\n---\n");
  if (!end) end = find_delimiter(text, "\r\n---\r\n");
  if (!end) return fail(AppError::invalid(std::string(kOrganizeSkillBodyMissingText)));
  return util::trim_white_space(text.substr(*end));
}

Result<std::optional<std::string_view>> organize_skill_body(const db::ManagerDb& db) {
  auto enabled = is_system_skill_enabled(db, kOrganizeSkillName);
  if (!enabled) return fail(std::move(enabled.error()));
  // Disabled is a success with an empty optional, which callers have to tell apart from an error.
  if (!*enabled) return std::optional<std::string_view>{};
  // The lookup is dereferenced without a null check, which relies on the table keeping its
  // `kOrganizeSkillName` entry.
  auto body = system_skill_body(match_system_skill_name(kOrganizeSkillName)->text);
  if (!body) return fail(std::move(body.error()));
  return std::optional<std::string_view>{*body};
}

}  // namespace vlm::agent
