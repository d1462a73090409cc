/*
 * Answers GET requests from files a test describes, with the faults it asks for: busy statuses,
 * cut bodies, stalls and forced ranges. Each registration adds a handler to the borrowed server;
 * the handler records the request, then builds its reply. One mutex guards the request log and the
 * stored files, because handlers run on server threads while the test reads the log. Fault
 * counters live in the stored file and are used up request by request.
 */
#include "fakes/file_server_fake.hpp"

#include <httplib.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "core/util/ascii_text.hpp"

namespace vlm::testing {
namespace {

// Clients differ in the case of header names, and lookups such as "range" need one form. If a
// header is repeated, the last value stays.
std::map<std::string, std::string> lower_headers(const httplib::Request& req) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : req.headers) out[util::ascii_lowercase(name)] = value;
  return out;
}

// "bytes=L-" or "bytes=L-E"; anything else is treated as no range.
std::optional<std::pair<std::size_t, std::size_t>> requested_range(const std::string& value, std::size_t size) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  const auto dash = value.find('-', 6);
  if (dash == std::string::npos) return std::nullopt;
  const std::size_t start = std::stoull(value.substr(6, dash - 6));
  // Both ends are inclusive. With a size of 1000, "bytes=200-" gives 200 to 999, and
  // "bytes=200-5000" is clamped to the same pair.
  std::size_t end = size == 0 ? 0 : size - 1;
  if (dash + 1 < value.size()) end = std::min(end, static_cast<std::size_t>(std::stoull(value.substr(dash + 1))));
  return std::pair{start, end};
}

}  // namespace

FileServerFake::FileServerFake(HttpFake& server) : server_(server) {}

// Stopping joins the server's thread, so the handlers are finished before the log, the files and
// the mutex go. The server is held by reference and must outlive this object.
FileServerFake::~FileServerFake() { server_.stop(); }

void FileServerFake::record(const SeenRequest& request) {
  std::lock_guard lock(mutex_);
  seen_.push_back(request);
}

std::vector<SeenRequest> FileServerFake::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<SeenRequest> FileServerFake::seen(const std::string& path) const {
  std::vector<SeenRequest> out;
  for (auto& r : seen()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FileServerFake::redirect(const std::string& path, const std::string& location, int status) {
  server_.server().Get(path, [this, location, status](const httplib::Request& req, httplib::Response& res) {
    record({req.method, req.path, lower_headers(req)});
    res.status = status;
    res.set_header("Location", location);
  });
}

void FileServerFake::json(const std::string& path, int status, std::string body,
                          std::map<std::string, std::string> headers) {
  server_.server().Get(path, [this, status, body, headers](const httplib::Request& req, httplib::Response& res) {
    record({req.method, req.path, lower_headers(req)});
    res.status = status;
    for (const auto& [name, value] : headers) res.set_header(name, value);
    res.set_content(body, "application/json");
  });
}

void FileServerFake::serve(const std::string& path, ServedFile file) {
  {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(file);
  }
  server_.server().Get(path, [this, path](const httplib::Request& req, httplib::Response& res) {
    const auto headers = lower_headers(req);
    // Comes before the lock below: record() takes the same non-recursive mutex and would deadlock
    // under it.
    record({req.method, req.path, headers});
    std::unique_lock lock(mutex_);
    ServedFile& f = files_[path];
    if (!f.leading_statuses.empty()) {
      res.status = f.leading_statuses.front();
      // With {503, 503} two requests get a busy reply and the third gets the file. A busy reply
      // leaves cut_requests untouched.
      f.leading_statuses.erase(f.leading_statuses.begin());
      if (!f.retry_after.empty()) res.set_header("Retry-After", f.retry_after);
      res.set_content("busy", "text/plain");
      return;
    }
    const bool cut = f.cut_requests > 0;
    if (cut) --f.cut_requests;
    // The copy lets the rest run unlocked, so that a large body does not hold up other requests or
    // seen().
    const ServedFile served = f;
    lock.unlock();

    std::size_t start = 0;
    std::size_t end = served.body.empty() ? 0 : served.body.size() - 1;
    bool partial = false;
    if (auto range = headers.find("range"); range != headers.end()) {
      auto if_range = headers.find("if-range");
      // Without If-Range the range is honoured. With one, it must equal a non-empty ETag;
      // otherwise the request falls through to the 200 branch.
      const bool validator_ok = if_range == headers.end() || (!served.etag.empty() && if_range->second == served.etag);
      if (auto r = requested_range(range->second, served.body.size()); r && validator_ok) {
        std::tie(start, end) = *r;
        partial = true;
      }
    }
    if (!served.etag.empty()) res.set_header("ETag", served.etag);
    if (!served.content_encoding.empty()) res.set_header("Content-Encoding", served.content_encoding);
    for (const auto& [name, value] : served.extra_headers) res.set_header(name, value);
    res.set_header("Accept-Ranges", "bytes");

    const std::string slice = served.body.empty() ? std::string() : served.body.substr(start, end - start + 1);
    // Counted from the start of the slice, not of the file: with cut_after 1000, a long range from
    // 5000 stops after byte 5999.
    const std::size_t send_limit = cut ? std::min(served.cut_after, slice.size()) : slice.size();
    // The providers run after this handler has returned, so they share ownership of the bytes.
    auto shared = std::make_shared<std::string>(slice);
    auto stall_after = served.stall_after;
    auto stall_for = served.stall_for;
    // Writes the body in pieces; stops (closing the connection) at the cut point.
    auto provide = [shared, send_limit, stall_after, stall_for](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      constexpr std::size_t kPiece = 64 * 1024;
      // At the end of a whole body, done() and true finish the reply; at a cut, false makes the
      // library drop the connection.
      if (offset >= send_limit) return offset >= shared->size() ? (sink.done(), true) : false;
      std::size_t n = std::min(kPiece, send_limit - offset);
      // Trims the piece to end exactly at the stall point, so that the equality below is met: a
      // stall at 100000 gives pieces of 65536 and 34464, then the sleep.
      if (stall_after && offset < *stall_after) n = std::min(n, *stall_after - offset);
      if (stall_after && offset == *stall_after) std::this_thread::sleep_for(stall_for);
      return sink.write(shared->data() + offset, n);
    };
    if (partial) {
      // A range reply is written by hand (chunked), so the library does not re-slice it.
      res.status = 206;
      res.set_header("Content-Range", served.forced_content_range.empty()
                                          ? "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                                std::to_string(served.body.size())
                                          : served.forced_content_range);
      auto offset = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider("application/octet-stream",
                                       [offset, shared, send_limit](std::size_t, httplib::DataSink& sink) {
                                         if (*offset >= send_limit) {
                                           if (*offset >= shared->size()) {
                                             sink.done();
                                             return true;
                                           }
                                           // Ends without the closing chunk, which is how the
                                           // client can tell that the body was cut.
                                           return false;
                                         }
                                         const std::size_t before = *offset;
                                         constexpr std::size_t kPiece = 64 * 1024;
                                         const std::size_t n = std::min(kPiece, send_limit - before);
                                         *offset += n;
                                         return sink.write(shared->data() + before, n);
                                       });
      return;
    }
    res.status = 200;
    // Announces the full length even for a cut reply, so the client receives fewer bytes than
    // promised.
    res.set_content_provider(slice.size(), "application/octet-stream", provide);
  });
}

}  // namespace vlm::testing
