// A DNS-over-HTTPS resolver answering GET /dns-query?name=..&type=A|AAAA with
// "application/dns-json" bodies the test sets per name and type. Counts the queries it saw.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fakes/http_fake.hpp"

namespace vlm::testing {

class DohFake {
 public:
  explicit DohFake(HttpFake& server);
  // Releases what is held and stops the server: its handler uses this fake, and a query the
  // look-up left behind may still be in it.
  ~DohFake();
  DohFake(const DohFake&) = delete;
  DohFake& operator=(const DohFake&) = delete;

  // The JSON body answered for (name, "A" or "AAAA"); unknown pairs get an empty answer for the
  // question asked.
  void answer(const std::string& name, const std::string& type, std::string json_body);
  // A plain A-record answer for `name` with the addresses.
  void answer_a(const std::string& name, const std::vector<std::string>& addresses);
  int queries() const;
  // Queries for (name, type) are held unanswered until release() (at most 10 seconds, so a fault
  // cannot hang the fake's shutdown).
  void hold(const std::string& name, const std::string& type);
  void release();
  // Whether a held query has been answered.
  bool answered_held() const;

 private:
  HttpFake& server_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> answers_;
  int queries_ = 0;
  std::set<std::pair<std::string, std::string>> held_;
  bool released_ = false;
  bool answered_held_ = false;
  std::condition_variable changed_;
};

}  // namespace vlm::testing
