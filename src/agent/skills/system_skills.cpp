/*
 * Keeps the built-in skills as compile-time texts and turns them, on first use, into one table of
 * complete SKILL.md documents. Each body gets its link filled in, then its front matter, and last
 * its CR LF line ends. Lookups answer pointers and views into that table, which is never changed
 * after it is built, so they stay valid until static objects are destroyed at exit.
 */
#include "agent/skills/system_skills.hpp"

#include <array>

#include <fmt/format.h>

#include "util/unicode_text.hpp"

namespace vlm::agent {
namespace {

// Views of string literals, which lets the whole source table be constexpr.
struct SkillSource {
  std::string_view name;
  std::string_view description;
  std::string_view body;  // line feeds; written out with CR LF
};

// The text starts right after the opening parenthesis, so the body has no blank first line. In
// these raw literals a closing parenthesis followed directly by a double quote would end the text
// early.
constexpr std::string_view kAdapterAuthoringBody = R"(# 编写游戏适配包

## 先找现有包
- 用 list_plugin_packages 列出已安装和草稿中的适配包，用 read_plugin_package 读取内容。更新现有包时保持 slug 不变。

## 云端插件
1. 用 search_cloud_plugins 查找：优先按 Steam App ID，其次按游戏名称、别名或 slug；结果有 nextOffset 时继续翻页。
2. 用 preview_cloud_plugin（pluginId、releaseId）核对内容。
3. 用 import_cloud_plugin 导入，再用 validate_plugin 校验返回的 draftId。

## 研究安装规则
- 通过已连接的平台 MCP，为每种安装方式选一个有代表性的 Mod 及其具体版本文件作为样本。
- 用 extract_preview 检查归档内路径（按 limit 和 next_offset 翻页）。禁止安装样本。
- 把映射、依据和未核实项写进该游戏的 SKILL.md，并在 sources 中记录 title、url 和 checkedAt。

## 编写与部署
- adapter.json 与 SKILL.md 的 slug、frontmatter name 和草稿 slug 必须一致。
- 写明 installRoots、modTypes 和 archiveRules；布局只用 single_file、mod_directory、strip_prefix 和 manual。
- 可选 mcpServers 条目含 id、name、transport：streamable_http 使用 url 和 bearerToken；stdio 使用 command、args 和 envSecrets（名称以 _API_KEY 或 _TOKEN 结尾）；可附 credentialUrl。
- 依次调用 write_plugin_draft、validate_plugin、install_plugin，再用 set_game_adapter 绑定；仅当用户指明游戏时才传 game_name。
- 发布时用 publish_plugin，传 draft_id 或已安装包的 slug。
)";

// Refers to system-mod-download by name; renaming that entry in kSources means changing this text
// too.
constexpr std::string_view kWebSearchBody = R"(# 网页搜索

- 查找 Mod 时先读 system-mod-download，优先使用来源 MCP（含 marrowick_http）；只有来源没有结果或需要文档时才用 web_search。
- web_search 在内置浏览器中打开 Bing，不需要 API 密钥，也不需要 Playwright。
- 查询只含公开的名称和版本号；不得发送本地路径、日志、凭据或个人信息。
- 记录页面地址、发布者和适用版本；搜索摘要本身不能作为证据。
- 尚未识别的游戏先用 preview_game_identity 和 search_game_identity。
- 浏览器、网络或验证码失败时如实报告，不要绕过。
)";

// Ends by sending the reader to system-mod-install, so that name has to stay in step with kSources
// as well.
constexpr std::string_view kModDownloadBody = R"(# 下载 Mod

## 核对
- 先确认游戏、版本、加载器和平台；只有确实存在歧义时才用 ask_user 询问。

## 来源 MCP（按服务 ID 和上游工具名匹配）
- marrowick_http：list_works、list_work_files，再用 work_id 和 file_id 调用 get_work_file_download。每次签名都计一次下载，链接 5 分钟内有效：立即核对托管归档回执，禁止重复签名。
- marrowick_oruvo：get-game-list、get-mod-list、get-mod-detail，再从 mods_resource 取资源 ID、版本和入口；Minecraft 分区用 get-minecraft-mod-list 和 get-minecraft-mod-detail。
- modio：search_games、search_mods、get_mod，list_mod_files 或 get_mod_file，get_mod_dependencies，download_file。
- curseforge：list_games，按加载器筛选时 search_mods 带上游戏版本，get_mod，list_mod_files 或 get_mod_file，get_file_dependencies，download_file；get_file_download_url 只给出链接。
- gamebanana：search_games、search_mods、get_mod，list_files 或 get_file，get_requirements，download_file。
- nexusmods：find_games 取 domainName，find_mods 或 get_mod，list_files 或 get_file，get_file_requirements，按账户权限 download_file。
- 链接或未完成的传输都不算已保存的文件。其他来源保存到 list_mod_receipt_folders 给出的 incoming 目录。

## Playwright
- 只有来源无法提供文件时（包括 marrowick_http 已记录的 DNS 失败情形）才使用已连接的 Playwright MCP，且只在核实过的官方页面上操作，绝不使用签名链接；只有完成的浏览器下载并核实本地路径才算成功。

## 入库
- 用 file_received_mod（gameId 或 gameName）把结果归入该游戏的 Mods 库；retry_mod_library_download 可重新归档已保存的下载。
- 安装请读 system-mod-install。
)";

// The {url} mark is filled by a plain text search in body_text, not by fmt, so it must be spelled
// exactly like this.
constexpr std::string_view kModCommissionBody = R"(# Mod 委托

- 只有玩家想要定制 Mod，或一次成功的查找确实没有找到合适作品时，才给出委托入口；超时或访问失败不算找不到。
- 给出可点击的创建委托页面链接：{url}
- 附上一段可直接粘贴的需求说明：游戏、版本、想要的效果，以及如何验证。
- 预算和截止时间由玩家自己决定；平台在委托发布时冻结赏金。
)";

constexpr std::string_view kModInstallBody = R"(# 安装 Mod

1. 选定库条目：list_mod_library，必要时 bind_mod_library_entry。
2. 用 match_mod_install（game_id、artifact_id）匹配适配规则、README 和 FOMOD。
3. 条目已有 activeInstallId 时先用 inspect_install 检查现有安装。
4. 调用 install_library_mod：
   - mode 为 adapter 时给出 modType；FOMOD 选择可确定时 fomodSelection 用 automatic；
   - 或 mode 为 approvedMappings：sourceKind 为 archive（归档成员到安装根下路径的映射）或 singleFile。
5. 只有本地依据不足时，才通过来源 MCP 或 Playwright 查阅作者的发布说明。Minecraft 需核对 Modrinth 依赖。
6. 只在事务提交后报告结果。

## 修复
- 用 rollback_transaction 或 uninstall_mod；共享路径冲突时用 ask_user 询问用户。
)";

// The braces of the JSON samples come out unchanged, because skill_text passes the body to fmt as
// an argument and not as part of the format string.
constexpr std::string_view kModOrganizeBody = R"(你为已安装的 Mod 整理展示名和分类标签。只依据给出的证据，用目标语言给出一个展示名和一到三个标签。
只输出一个 JSON 对象：{"displayName":"…","tags":["…"]}。displayName 为 1 到 200 个字符；tags 互不重复，每个最多 48 个字符。
证据不足以判断时，只输出 {"insufficientEvidence":true}。
)";

constexpr std::string_view kModUninstallBody = R"(# 卸载 Mod

1. 使用给出的 game_id 和 install_id，或用 list_installs 查找。
2. 调用 inspect_install，按 reconciliation.recommendedAction 处理：
   - safe_uninstall：uninstall_mod；
   - rollback_install 和 rollback_replacement：用报告的 transaction_id 调用 rollback_transaction；
   - forget_missing_files：仅当用户要求删除或移除记录时才用 forget_uninstalled_mod；
   - 其他情况交给用户决定。
3. 批量操作时，每成功一项后重新检查。
4. 报告前用 list_installs 核实。
)";

// This order is the order of system_skills() and so of the head of the agent's list. The size is
// repeated in table(), so both change together. An entry too few would still compile and leave an
// empty skill in the last slot.
constexpr std::array<SkillSource, 7> kSources{{
    {"system-adapter-authoring",
     "创建或更新游戏适配包。通过已连接的平台 MCP 取样分析不同类型 Mod 的安装规则，验证草稿并按需部署和绑定。",
     kAdapterAuthoringBody},
    {"system-web-search", "用公开关键词查找游戏、模组和加载器资料，核对搜索证据与适用版本。", kWebSearchBody},
    {"system-mod-download",
     "优先通过对应来源 MCP 查找并下载指定 Mod，仅在来源无法取得选定文件时用 Playwright MCP 从官方页面下载。",
     kModDownloadBody},
    {"system-mod-commission",
     "玩家想定制或求做 Mod、明确表示没有现成作品，或检索后仍找不到满足需求的 Mod 时，引导玩家到 Marrowick创建委托。",
     kModCommissionBody},
    {"system-mod-install",
     "从 Mods 游戏分类库安装或重装指定 Mod。先匹配适配规则、README 和 FOMOD，本地依据不足时查作者发布说明，再生成逐文件复制计划。",
     kModInstallBody},
    {"system-mod-organize", "安装成功后由管理器自动整理 Mod 展示名与分类标签。", kModOrganizeBody},
    {"system-mod-uninstall",
     "卸载或从管理列表移除已登记的 Mod，逐文件核对归属，按检查结果卸载、回滚或仅移除管理记录。", kModUninstallBody},
}};

// Expects bare line feeds: "a\nb" grows from 3 to 4 bytes, while a text already in CR LF would get
// a second CR on each line. The reserve allows one line feed per 16 bytes, 1700 for a text of
// 1600; more line feeds just make the string grow.
std::string with_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string body_text(const SkillSource& source) {
  std::string body(source.body);
  const auto placeholder = body.find("{url}");
  // 5 is the length of {url}. Only the first mark is replaced, and a body without one passes
  // through untouched.
  if (placeholder != std::string::npos) body.replace(placeholder, 5, kCommissionPageUrl);
  return body;
}

// The description goes in as a JSON string literal; none of them needs an escape.
std::string skill_text(const SkillSource& source) {
  // The conversion wraps the whole document, so the front matter gets CR LF like the body. Nothing
  // is escaped here: a new description with a double quote or backslash would break its quoted
  // line.
  return with_crlf(fmt::format("---\nname: {}\ndescription: \"{}\"\n---\n\n{}", source.name, source.description,
                               body_text(source)));
}

const std::array<SystemSkill, 7>& table() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together.
  static const std::array<SystemSkill, 7> skills = [] {
    std::array<SystemSkill, 7> out;
    for (std::size_t i = 0; i < kSources.size(); ++i) {
      // The location is derived from the name, as in plugins/skills/system-web-search/SKILL.md.
      out[i] = SystemSkill{kSources[i].name, kSources[i].description, skill_text(kSources[i]),
                           fmt::format("plugins/skills/{}/SKILL.md", kSources[i].name)};
    }
    return out;
  }();
  return skills;
}

}  // namespace

std::span<const SystemSkill> system_skills() { return table(); }

// Compares exact bytes, so a name in other letter case is not a system skill. Callers take null as
// the sign to go on to the stored skills.
const SystemSkill* match_system_skill_name(std::string_view name) {
  for (const auto& skill : table()) {
    if (skill.name == name) return &skill;
  }
  return nullptr;
}

// The answer is a view into skill.text and must not outlive the skill.
std::string_view system_skill_body(const SystemSkill& skill) {
  const std::string_view text = skill.text;
  // The front matter is the opening line, the two key lines and the closing line.
  std::size_t pos = 0;
  // Each pass moves just behind the next line feed. For system-web-search the opening line ends at
  // 5 and the name line, 23 characters plus CR LF, at 30; after four passes `pos` stands on the
  // blank line, which the trim removes.
  for (int line = 0; line < 4 && pos != std::string_view::npos; ++line) {
    pos = text.find('\n', pos);
    if (pos != std::string_view::npos) ++pos;
  }
  // A text with fewer than four line feeds has no complete front matter and gives an empty view.
  return pos == std::string_view::npos ? std::string_view{} : util::trim_white_space(text.substr(pos));
}

}  // namespace vlm::agent
