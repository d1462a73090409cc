/*
 * Reads catalog texts over HTTPS and turns transport, status, size and encoding failures into
 * AppErrors. Both public fetches go through one bounded GET, which collects the body in memory and
 * checks it once complete. The games fetch hands its text to the catalog parser. The release fetch
 * runs two GETs at once, one on a helper thread and one on the calling thread, joined by a shared
 * stop source and a mutex-guarded first failure.
 */
#include "model/manager_catalog/catalog_client.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/logging/guarded.hpp"
#include "core/util/utf8.hpp"
#include "records/catalog.hpp"

#ifdef VLM_TEST_BUILD
#include "web/sources/download_dns.hpp"
#endif

namespace vlm::manager_catalog {
namespace {

constexpr std::string_view kCatalogHost = "www.marrowick.com";
constexpr std::uint16_t kCatalogPort = 443;

#ifdef VLM_TEST_BUILD
// Atomic because the two reads of a release load it from different threads.
std::atomic<std::uint16_t> test_catalog_port{0};
#endif

std::string release_path(std::string_view release_id, std::string_view file_name) {
  return fmt::format("{}{}/{}", kReleasesPath, release_id, file_name);
}

}  // namespace

Result<CatalogClient> build_catalog_http_client() {
  CatalogClient client;
  client.options.connect_timeout = std::chrono::milliseconds(6000);
  client.options.total_timeout = std::chrono::milliseconds(20000);
  client.options.proxy = http::ProxyMode::Environment;
  return client;
}

Result<std::string> fetch_catalog_text(const CatalogClient& client, std::string_view path, std::string_view accept,
                                       std::size_t limit, std::stop_token stop) {
  http::Request request;
  request.url = fmt::format("{}{}", kCatalogBaseAddress, path);
  request.headers.add("Accept", std::string(accept));
  std::string body;
  http::ResponseHandler handler;
  handler.on_head = [&](const http::ResponseHead& head) -> Status {
    if (head.status == 404 || head.status == 410) {
      return fail(AppError::not_found("云端插件目录或指定版本的文件不存在，可能已下架"));
    }
    if (head.status != 200) return fail(AppError::other(fmt::format("读取云端插件失败，HTTP {}", head.status)));
    // A declared length allows refusal before any body is collected; a reply that declares none is
    // left to the count in on_body.
    if (head.content_length && *head.content_length > limit) return fail(AppError::invalid(std::string(kTooLarge)));
    return {};
  };
  handler.on_body = [&](std::string_view chunk) -> Status {
    // Counts the bytes actually received, so the limit holds even when the declared length is
    // absent or too low. The check precedes the append, and `body` never grows past `limit`.
    if (body.size() + chunk.size() > limit) return fail(AppError::invalid(std::string(kTooLarge)));
    body.append(chunk);
    return {};
  };
  const http::ClientOptions* options = &client.options;
#ifdef VLM_TEST_BUILD
  // Tests send the platform's fixed host to their loopback fake.
  http::ClientOptions redirected = client.options;
  sources::add_test_redirect(std::string(kCatalogHost), kCatalogPort, redirected);
  if (const auto port = test_catalog_port.load(); port != 0) {
    sources::add_test_loopback_redirect(std::string(kCatalogHost), kCatalogPort, port, redirected);
  }
  options = &redirected;
#endif
  auto done = http::perform(*options, request, handler, stop);
  if (!done) {
    const auto& error = done.error();
    // An AppError carried by the refusal is passed on unchanged, so its kind and text survive.
    // Without one, the failure is reported as Net.
    if (error.failure == http::TransferFailure::Refused && error.refusal) return fail(*error.refusal);
    if (error.failure == http::TransferFailure::Cancelled) return fail(AppError::cancelled());
    return fail(AppError::net(error.detail));
  }
  // Checked on the whole body, because a chunk may end in the middle of a character.
  if (!util::is_valid_utf8(body)) return fail(AppError::invalid("云端目录或插件文件必须是有效的 UTF-8"));
  return body;
}

#ifdef VLM_TEST_BUILD
void set_test_catalog_port(std::uint16_t port) { test_catalog_port.store(port); }
#endif

Result<CatalogGamesRead> fetch_catalog_games(const CatalogClient& client, std::stop_token stop) {
  auto body = fetch_catalog_text(client, kGamesPath, "application/json", kGamesLimit, stop);
  if (!body) return fail(std::move(body.error()));
  return parse_catalog_games(*body);
}

Result<ReleaseTexts> fetch_catalog_release_files(const CatalogClient& client, std::string_view release_id,
                                                 std::stop_token stop) {
  // The id becomes a path segment of both URLs, so it is checked before either path is built.
  if (!records::is_catalog_id_text(release_id)) return fail(AppError::invalid("云插件版本 ID 必须是正整数"));
  const std::string adapter_path = release_path(release_id, "adapter.json");
  const std::string skill_path = release_path(release_id, "SKILL.md");

  // Both requests share one stop source; the first failure stops the other, and that failure
  // (never the other's cancellation) is the answer.
  std::stop_source both;
  // If `stop` has already fired, the callback runs during construction and both reads start with a
  // stopped token.
  std::stop_callback forward(stop, [&both] { both.request_stop(); });
  std::mutex mutex;
  std::optional<AppError> first_failure;
  auto run = [&](const std::string& path, std::string_view accept, std::size_t limit, std::string& out) {
    auto text = fetch_catalog_text(client, path, accept, limit, both.get_token());
    if (text) {
      out = std::move(*text);
      return;
    }
    // The failure is stored before the stop is requested. In the reverse order the other read
    // could record its cancellation first and hide the real cause.
    std::lock_guard lock(mutex);
    if (!first_failure) first_failure = std::move(text.error());
    both.request_stop();
  };
  // Each thread writes a different member, so the texts need no lock; the mutex covers
  // `first_failure`.
  ReleaseTexts texts;
  {
    auto adapter = threads::start_jthread("catalog release", [&] {
      // A read that ends abnormally fails the release like any other failed read.
      auto read = run_guarded("catalog adapter read", [&]() -> Status {
        run(adapter_path, "application/json, text/plain", kAdapterLimit, texts.adapter_json);
        return {};
      });
      if (read) return;
      std::lock_guard lock(mutex);
      if (!first_failure) first_failure = std::move(read.error());
      both.request_stop();
    });
    // The second read uses the calling thread. Leaving the block joins the helper, so the failure
    // and the texts are examined only after both reads have ended.
    run(skill_path, "text/markdown, text/plain", kSkillLimit, texts.skill_markdown);
  }
  if (first_failure) return fail(std::move(*first_failure));
  return texts;
}

}  // namespace vlm::manager_catalog
