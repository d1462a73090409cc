/*
 * Serves several mod sites from one local HTTPS server, with a test resolver that sends their host
 * names to it. One handler takes every GET and POST, records the request, and looks up the reply
 * that on() stored for its method and target. Server threads and the test share the replies,
 * routes and recorded requests under mutex_, and arrived_ wakes a test that waits for requests.
 */
#include "fakes/source_sites_fake.hpp"

#include <httplib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/url/ip_address.hpp"
#include "core/util/ascii_text.hpp"
#include "web/sources/download_dns.hpp"

namespace vlm::testing {
namespace {

const std::vector<std::string> kHosts = {"api.modrinth.com",  "modrinth.com",      "thunderstore.io", "api.curseforge.com",
                                         "api.nexusmods.com", "www.nexusmods.com", "www.oruvo.com",   "file.oruvo.com"};

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(VLM_FIXTURES_DIR) + "/sources/" + name, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

SourceSitesFake::SourceSitesFake() : https_(kHosts) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    SiteRequest seen;
    seen.host = req.get_header_value("Host");
    // Drops the port: "modrinth.com:8443" is recorded as "modrinth.com", the form seen_by()
    // compares with.
    if (auto colon = seen.host.find(':'); colon != std::string::npos) seen.host.resize(colon);
    seen.method = req.method;
    seen.target = req.target;
    for (const auto& [name, value] : req.headers) seen.headers[util::ascii_lowercase(name)] = value;
    seen.body = req.body;
    // Stands when nothing was scripted for the request: a 404 with an empty JSON object.
    SiteReply reply{404, "", "{}", {}};
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
      if (auto it = replies_.find(req.method + " " + req.target); it != replies_.end()) reply = it->second;
    }
    // Waiters wake as soon as the request is recorded, before its delay. The sleep runs outside
    // the lock, so a slow reply holds up neither other requests nor the test.
    arrived_.notify_all();
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(reply.fixture.empty() ? reply.body : read_fixture(reply.fixture), "application/json");
  };
  https_.server().server().Get(".*", handler);
  https_.server().server().Post(".*", handler);
  https_.server().start();
  sources::set_test_resolver([this](const std::string& host) -> std::optional<sources::TestResolvedHost> {
    int port = https_.port();
    {
      std::lock_guard lock(mutex_);
      // A route is looked up first, so it can redirect a listed host or add one that is not in
      // kHosts.
      if (auto routed = routes_.find(host); routed != routes_.end()) {
        port = routed->second;
      } else if (std::find(kHosts.begin(), kHosts.end(), host) == kHosts.end()) {
        return std::nullopt;
      }
    }
    sources::TestResolvedHost out;
    out.addresses.push_back(*url::parse_ip_literal("127.0.0.1"));
    out.connect_port = static_cast<std::uint16_t>(port);
    return out;
  });
}

SourceSitesFake::~SourceSitesFake() {
  https_.server().stop();
  sources::reset_test_network_seams();
}

// The target must match exactly, query string included; a second call for the same pair replaces
// the reply.
void SourceSitesFake::on(const std::string& method, const std::string& target, SiteReply reply) {
  std::lock_guard lock(mutex_);
  replies_[method + " " + target] = std::move(reply);
}

void SourceSitesFake::route(const std::string& host, int port) {
  std::lock_guard lock(mutex_);
  routes_[host] = port;
}

// Counts all requests since construction, not since the call, and returns false on timeout.
bool SourceSitesFake::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
}

std::vector<SiteRequest> SourceSitesFake::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<SiteRequest> SourceSitesFake::seen_by(const std::string& host) const {
  std::vector<SiteRequest> out;
  // seen() locks and returns a copy; taking mutex_ here as well would deadlock, as it is not
  // recursive.
  for (auto& r : seen()) {
    if (r.host == host) out.push_back(r);
  }
  return out;
}

}  // namespace vlm::testing
