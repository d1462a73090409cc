// A loopback listener that takes no connection and refuses none: its accept queue is full, so the
// system drops every new connection's SYN and a client's connect waits until its own time-out (a
// server that hangs, or an address that never answers).
#pragma once

#include <string>

namespace vlm::testing {

// Fills the accept queue of the listening socket `listener`: its backlog is set to 0 and one
// connection is made that nobody accepts. Returns the filler's descriptor, which the caller
// closes; -1 when the queue could not be filled.
int fill_accept_queue(int listener);

class FullQueueListener {
 public:
  // On `address` (IPv4 or IPv6 loopback) and `port` (0: one the system picks).
  FullQueueListener(const std::string& address, int port);
  ~FullQueueListener();
  FullQueueListener(const FullQueueListener&) = delete;
  FullQueueListener& operator=(const FullQueueListener&) = delete;

  int port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

}  // namespace vlm::testing
