// The time one request body may take to arrive. The HTTP library bounds every single read of a
// connection, not the whole body, so a body dripped in a byte at a time would hold its worker for
// ever. A watch thread per server start answers 408 on a connection whose body is not in by its
// deadline and shuts the connection: its worker's blocked read returns at once. Touches the
// process's own sockets only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace vlm::local_mcp {

// How long the whole body of one request may take, from the moment reading it begins.
inline constexpr std::chrono::seconds kBodyReadTime{10};

// kBodyReadTime, unless a test build shortened it.
std::chrono::steady_clock::duration body_read_time();
#ifdef VLM_TEST_BUILD
void set_body_read_time_for_tests(std::chrono::steady_clock::duration time);
#endif

class BodyDeadlines {
 public:
  // `local_port` is the listener's port; connections are found by it and their peer's address.
  explicit BodyDeadlines(int local_port);
  ~BodyDeadlines();
  BodyDeadlines(const BodyDeadlines&) = delete;
  BodyDeadlines& operator=(const BodyDeadlines&) = delete;

  // Starts the deadline of the body that the connection from `peer_address`:`peer_port` sends now.
  std::uint64_t arm(std::string peer_address, int peer_port, std::chrono::steady_clock::time_point deadline);
  // Takes the deadline away once the body is read or its read failed; true when the deadline had
  // passed first (the connection was then answered 408 and shut).
  bool disarm(std::uint64_t ticket);

 private:
  struct Entry {
    std::string peer_address;
    int peer_port = 0;
    std::chrono::steady_clock::time_point deadline;
    bool passed = false;
  };
  void watch();

  const int local_port_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ticket_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vlm::local_mcp
