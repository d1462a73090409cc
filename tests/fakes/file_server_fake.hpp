// Serves files the way download hosts do: Range requests answered with 206 and Content-Range,
// strong ETags checked against If-Range, redirects, 429 with Retry-After, 503, bodies cut off
// mid-way and bodies that stall. Records every request it saw.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_fake.hpp"

namespace vlm::testing {

struct ServedFile {
  std::string body;
  std::string etag;  // sent as given (quotes included); empty: none
  // Statuses answered, one per request, before the file is served (e.g. 503 three times).
  std::vector<int> leading_statuses;
  std::string retry_after;  // sent with 429 and 503 when not empty
  // The first `cut_requests` requests announce the full length but close after `cut_after` bytes.
  std::size_t cut_after = 0;
  int cut_requests = 0;
  // Every request sends `stall_after` bytes, then waits `stall_for` before the rest.
  std::optional<std::size_t> stall_after;
  std::chrono::milliseconds stall_for{0};
  // Replaces the Content-Range of a 206 (to serve a range other than the one asked for).
  std::string forced_content_range;
  std::string content_encoding;
  std::map<std::string, std::string> extra_headers;
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
};

class FileServerFake {
 public:
  explicit FileServerFake(HttpFake& server);
  // Stops the server: its handlers use this fake, and a request may still be in one of them.
  ~FileServerFake();
  FileServerFake(const FileServerFake&) = delete;
  FileServerFake& operator=(const FileServerFake&) = delete;

  void serve(const std::string& path, ServedFile file);
  // Answers `path` with `status` and a Location header.
  void redirect(const std::string& path, const std::string& location, int status = 302);
  // Answers `path` with a JSON body and extra headers (for source-client tests).
  void json(const std::string& path, int status, std::string body, std::map<std::string, std::string> headers = {});

  std::vector<SeenRequest> seen() const;
  std::vector<SeenRequest> seen(const std::string& path) const;

 private:
  void record(const SeenRequest& request);

  HttpFake& server_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  std::map<std::string, ServedFile> files_;
};

}  // namespace vlm::testing
