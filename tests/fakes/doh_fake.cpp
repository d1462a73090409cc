/*
 * Answers DNS queries in JSON from a map keyed by name and type, on a server the caller owns and
 * starts. The handler counts the query, waits if that pair is held, checks the Accept header and
 * then looks up the answer. One mutex guards this state between handler and test.
 */
#include "fakes/doh_fake.hpp"

#include <httplib.h>

#include <nlohmann/json.hpp>

namespace vlm::testing {

DohFake::DohFake(HttpFake& server) : server_(server) {
  server_.server().Get("/dns-query", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.get_param_value("name");
    const std::string type = req.get_param_value("type");
    std::unique_lock lock(mutex_);
    // Counted before the Accept check, so a query refused with 415 counts too.
    ++queries_;
    if (held_.contains({name, type})) {
      // released_ stays true, so a hold() after release() no longer delays anything.
      changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
      answered_held_ = true;
    }
    if (req.get_header_value("Accept") != "application/dns-json") {
      res.status = 415;
      return;
    }
    // Looked up after the wait, so an answer set during a hold is used.
    auto it = answers_.find({name, type});
    if (it != answers_.end()) {
      res.set_content(it->second, "application/dns-json");
      return;
    }
    const nlohmann::json empty = {
        {"Status", 0}, {"TC", false}, {"Question", {{{"name", name}, {"type", type == "A" ? 1 : 28}}}}};
    res.set_content(empty.dump(), "application/dns-json");
  });
}

DohFake::~DohFake() {
  release();
  server_.stop();
}

void DohFake::answer(const std::string& name, const std::string& type, std::string json_body) {
  std::lock_guard lock(mutex_);
  answers_[{name, type}] = std::move(json_body);
}

void DohFake::answer_a(const std::string& name, const std::vector<std::string>& addresses) {
  nlohmann::json records = nlohmann::json::array();
  // Records carry the name with a final dot, but the key passed to answer() stays as the client
  // asks it.
  for (const auto& a : addresses) records.push_back({{"name", name + "."}, {"type", 1}, {"TTL", 60}, {"data", a}});
  const nlohmann::json body = {
      {"Status", 0}, {"TC", false}, {"Question", {{{"name", name + "."}, {"type", 1}}}}, {"Answer", records}};
  answer(name, "A", body.dump());
}

void DohFake::hold(const std::string& name, const std::string& type) {
  std::lock_guard lock(mutex_);
  held_.insert({name, type});
}

void DohFake::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

bool DohFake::answered_held() const {
  std::lock_guard lock(mutex_);
  return answered_held_;
}

int DohFake::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

}  // namespace vlm::testing
