/*
 * Serves scripted replies by path over local HTTPS and logs the requests. The constructor
 * registers one catch-all handler and a resolver that sends the platform's host name to this
 * server; start() then opens it. The handler logs first, then copies the reply out of the shared
 * map, so set() may change replies while requests run. One mutex guards log, replies and the stop
 * flag.
 */
#include "fakes/catalog_fake.hpp"

#include <algorithm>
#include <chrono>

#include <httplib.h>

#include "core/url/ip_address.hpp"
#include "web/sources/download_dns.hpp"

namespace vlm::testing {

constexpr std::size_t kPiece = 65536;

CatalogFake::CatalogFake() : https_({"www.marrowick.com"}) {
  https_.server().server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      log_.push_back({req.path, req.get_header_value("Accept"), req.has_header("User-Agent")});
    }
    // Signalled before the reply is chosen, so wait_for_request() also returns for silent and
    // unknown paths.
    arrived_.notify_all();
    // reply_for() locks the mutex itself, so the block above must have released it. It returns a
    // copy, which may be moved from below without emptying the stored reply.
    auto reply = reply_for(req.path);
    if (!reply) {
      res.status = 404;
      return;
    }
    if (reply->silent) {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return stopping_; });
      return;
    }
    res.status = reply->status;
    if (reply->location) res.set_header("Location", *reply->location);
    if (reply->status != 200) return;
    if (!reply->chunked) {
      res.set_content(reply->body, "application/octet-stream");
      return;
    }
    // The provider runs after this handler has returned, so it shares ownership of the body.
    auto body = std::make_shared<std::string>(std::move(reply->body));
    res.set_chunked_content_provider("application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      // A body of 70000 bytes goes out as 65536 and then 4464 bytes; the next call finds the
      // offset at the end and finishes.
      const std::size_t n = std::min(kPiece, body->size() - offset);
      return sink.write(body->data() + offset, n);
    });
  });
  sources::set_test_resolver([this](const std::string& host) -> std::optional<sources::TestResolvedHost> {
    if (host != "www.marrowick.com") return std::nullopt;
    sources::TestResolvedHost out;
    out.addresses.push_back(*url::parse_ip_literal("127.0.0.1"));
    // The port is read at each look-up, not when the resolver is installed.
    out.connect_port = static_cast<std::uint16_t>(https_.port());
    return out;
  });
}

CatalogFake::~CatalogFake() {
  stop();
  // The resolver captures this object and must not outlive it.
  sources::reset_test_network_seams();
}

void CatalogFake::set(const std::string& path, CatalogReply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

void CatalogFake::set_release(const std::string& release_id, std::string adapter_json, std::string skill_markdown) {
  const std::string base = "/api/v1/manager-plugins/releases/" + release_id + "/";
  set(base + "adapter.json", CatalogReply{.body = std::move(adapter_json)});
  set(base + "SKILL.md", CatalogReply{.body = std::move(skill_markdown)});
}

void CatalogFake::start() { https_.server().start(); }

void CatalogFake::stop() {
  {
    std::lock_guard lock(mutex_);
    // Ends the wait of silent replies before the server stops. It is not set back.
    stopping_ = true;
  }
  released_.notify_all();
  https_.server().stop();
}

std::optional<CatalogReply> CatalogFake::reply_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = replies_.find(path);
  if (it == replies_.end()) return std::nullopt;
  return it->second;
}

std::vector<CatalogRequest> CatalogFake::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t CatalogFake::request_count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(log_.begin(), log_.end(), [&](const CatalogRequest& r) { return r.path == path; }));
}

bool CatalogFake::wait_for_request(const std::string& path) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::seconds(30), [&] {
    return std::ranges::any_of(log_, [&](const CatalogRequest& r) { return r.path == path; });
  });
}

}  // namespace vlm::testing
