// The maker platform's catalog over real HTTPS on 127.0.0.1: the games list and the two files of
// each release, served from fixture texts, with a scriptable status, Content-Length or chunked
// body, redirect and silence per path, and a log of the requests it saw. While it lives the
// platform's fixed host name reaches it (test resolver seam) and our client trusts its CA.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/https_setup.hpp"

namespace vlm::testing {

struct CatalogReply {
  int status = 200;
  std::string body;
  // Sent without Content-Length, in pieces of at most 64 KiB.
  bool chunked = false;
  // The Location header of a redirect.
  std::optional<std::string> location;
  // Holds the request open without answering until the fake stops.
  bool silent = false;
};

struct CatalogRequest {
  std::string path;
  std::string accept;
  bool has_user_agent = false;
};

class CatalogFake {
 public:
  CatalogFake();
  ~CatalogFake();

  // Answers `path` ("/api/v1/manager-plugins/games", ".../releases/<id>/adapter.json"...).
  void set(const std::string& path, CatalogReply reply);
  void set_games(std::string body) { set("/api/v1/manager-plugins/games", CatalogReply{.body = std::move(body)}); }
  void set_release(const std::string& release_id, std::string adapter_json, std::string skill_markdown);
  // Everything else is 404.
  void start();
  void stop();

  // Where a program started apart from the test reaches the fake: the loopback port, and the CA
  // bundle that program has to trust.
  int port() { return https_.port(); }
  std::string ca_bundle() { return https_.ca().bundle().string(); }

  std::vector<CatalogRequest> requests() const;
  std::size_t request_count(const std::string& path) const;
  // Returns once a request for `path` has arrived (false after 30 seconds).
  bool wait_for_request(const std::string& path) const;

 private:
  std::optional<CatalogReply> reply_for(const std::string& path) const;

  HttpsSetup https_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  mutable std::condition_variable arrived_;
  bool stopping_ = false;
  std::map<std::string, CatalogReply> replies_;
  std::vector<CatalogRequest> log_;
};

}  // namespace vlm::testing
