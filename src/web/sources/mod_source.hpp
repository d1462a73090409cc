// The five mod sources behind one interface. A registry holds Modrinth, Thunderstore, CurseForge,
// Nexus Mods and Oruvo in this fixed order, sharing one source HTTP client, each with the state
// of its API key; it lives for one operation and reads the keys anew each time. Above the
// providers sit the search fan-out (every selected source asked at once, a failing one reported
// as unavailable), the checked version list, resolve and Modrinth dependency graph. Touches the
// network through `send_source_request`.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "records/dependency.hpp"
#include "records/source.hpp"
#include "web/sources/resolution_store.hpp"
#include "web/sources/source_client.hpp"

namespace vlm::credentials {
class SecretService;
}

namespace vlm::sources {

inline constexpr std::string_view kSourceIds[] = {"modrinth", "thunderstore", "curseforge", "nexus", "oruvo"};

inline constexpr std::string_view kSourceKeyFormatText = "来源密钥格式无效";
inline constexpr std::string_view kUnknownSourceText = "未知 Mod 来源";
inline constexpr std::string_view kSearchLimitText = "搜索分页大小必须为 1..100";
inline constexpr std::string_view kVersionLimitText = "版本列表分页大小必须为 1..50";
inline constexpr std::string_view kFilterFormatText = "游戏版本或加载器筛选格式无效";
inline constexpr std::string_view kGraphFilterText = "依赖图需要明确的 Minecraft 版本和加载器";
inline constexpr std::string_view kNoGraphText = "此来源不支持依赖图";

inline constexpr std::string_view kAvailableText = "来源已启用";
inline constexpr std::string_view kInvalidKeyText = "来源密钥格式无效；已隔离此来源，不影响其他来源";
inline constexpr std::string_view kMissingKeyText = "未配置来源 API Key；已降级，不发送请求";
inline constexpr std::string_view kOruvoLimitedText = "Oruvo API v3 已启用；网盘、多文件及版本兼容性需人工核对";
inline constexpr std::string_view kNexusLimitedText = "支持按游戏搜索 Mod 名称或数字 ID；直接下载受账户权限限制";
inline constexpr std::string_view kSourceFailedText = "源请求失败；请检查网络、密钥权限或稍后重试";
inline constexpr std::string_view kUnknownSourceStatusText = "未知来源";

// A stored key checked for use as a header value: none when missing (absent, or white space
// only), the key's bytes unchanged when usable; Invalid "来源密钥格式无效" for a control byte other
// than tab.
Result<std::optional<std::string>> parse_source_key_header(std::optional<std::string> stored);
SourceKey classify_source_key(std::optional<std::string> stored);

// The outcome of a resolve, its file still with the download address.
struct ModResolution {
  std::optional<ResolvedFile> file;
  records::SourceStatus status;
  std::optional<std::string> homepage_url;
  std::optional<std::vector<records::ModDependency>> dependencies;
};

class ModSource {
 public:
  virtual ~ModSource() = default;
  virtual std::string_view id() const = 0;
  virtual records::SourceStatus status() const = 0;
  virtual Result<records::ModSearchResult> search(const records::SearchQuery& query, std::stop_token stop) const = 0;
  virtual Result<ModResolution> resolve(const records::ResolveRequest& request, std::stop_token stop) const = 0;
  virtual Result<records::ModVersionList> list_versions(const records::VersionListRequest& request,
                                                        std::stop_token stop) const = 0;
  virtual Result<records::DependencyGraph> dependency_graph(const records::DependencyGraphRequest& request,
                                                            std::stop_token stop) const = 0;
};

// The one implementation: its id decides how each operation behaves.
class SourceProvider final : public ModSource {
 public:
  SourceProvider(std::string_view id, std::shared_ptr<const SourceHttpClient> client, SourceKey key);

  std::string_view id() const override { return id_; }
  records::SourceStatus status() const override;
  Result<records::ModSearchResult> search(const records::SearchQuery& query, std::stop_token stop) const override;
  Result<ModResolution> resolve(const records::ResolveRequest& request, std::stop_token stop) const override;
  Result<records::ModVersionList> list_versions(const records::VersionListRequest& request,
                                                std::stop_token stop) const override;
  Result<records::DependencyGraph> dependency_graph(const records::DependencyGraphRequest& request,
                                                    std::stop_token stop) const override;

  // A degraded source sends nothing: an invalid key, or a missing key where one is needed.
  bool degraded() const;
  const SourceKey& key() const { return key_; }
  const SourceHttpClient& client() const { return *client_; }
  // A request of this source with its key headers, sent through the shared client.
  Result<nlohmann::json> get(std::string url, std::stop_token stop) const;
  Result<nlohmann::json> post_json(std::string url, std::string body, std::stop_token stop) const;

 private:
  std::string id_;
  std::shared_ptr<const SourceHttpClient> client_;
  SourceKey key_;
};

using ModSourceRegistry = std::vector<std::shared_ptr<const SourceProvider>>;

records::SourceStatus source_status(std::string_view source_id, records::SourceState state, std::string_view message);

// The three keys: CurseForge, Nexus Mods, Oruvo. Fails only when the client cannot be built.
Result<ModSourceRegistry> build_mod_source_registry(std::optional<std::string> curseforge, std::optional<std::string> nexus,
                                                    std::optional<std::string> oruvo);
// Reads "sources.curseforge", "sources.nexus" and "sources.oruvo" in this order (the first error
// ends the call) and builds the registry with them. Touches the database and the key store.
Result<ModSourceRegistry> load_source_credentials(const credentials::SecretService& secrets);
// Unsupported "未知 Mod 来源" when no provider has exactly this id.
Result<std::shared_ptr<const SourceProvider>> find_mod_source_by_id(const ModSourceRegistry& registry, std::string_view id);

// The fan-out: limit 1..100, the selected sources searched at once, merged in registry order,
// failures as unavailable statuses, then one unsupported status per unknown id.
Result<records::ModSearchResult> search_mod_sources(const ModSourceRegistry& registry, const records::SearchQuery& query,
                                                    std::stop_token stop = {});
Result<records::ModVersionList> list_mod_versions_checked(const ModSourceRegistry& registry,
                                                          const records::VersionListRequest& request,
                                                          std::stop_token stop = {});
Result<ModResolution> resolve_mod_checked(const ModSourceRegistry& registry, const records::ResolveRequest& request,
                                          std::stop_token stop = {});
Result<records::DependencyGraph> run_modrinth_dependency_graph(const ModSourceRegistry& registry,
                                                               const records::DependencyGraphRequest& request,
                                                               std::stop_token stop);

// Records a found file under a new id (no file: nothing stored) and answers the public view.
Result<records::ModResolutionView> record_download_resolution(DownloadResolutionStore& store,
                                                              std::optional<std::string> owner, ModResolution resolution);
records::DownloadResolution build_download_resolution(const ResolvedFile& file, std::string resolution_id);
// The entry's public view without taking it.
Result<records::DownloadResolution> peek_download_resolution(DownloadResolutionStore& store, std::string_view id,
                                                             const std::optional<std::string>& owner);
// Takes the entry, download address included; an id serves one download.
Result<ResolvedFile> take_download_resolution(DownloadResolutionStore& store, std::string_view id,
                                              const std::optional<std::string>& owner);

}  // namespace vlm::sources
