/*
 * Sets up a TCP listener whose accept queue is taken up by a connection nobody accepts, so that
 * later connects hang. The constructor parses the address, binds, listens, reads back the port and
 * then fills the queue; both descriptors stay open until the destructor.
 */
#include "fakes/full_queue.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vlm::testing {
namespace {

// The address and length of `address`:`port`.
socklen_t socket_address(const std::string& address, int port, sockaddr_storage& out) {
  out = {};
  // A colon occurs in IPv6 text but not in IPv4 text. A result of 0 tells the caller that the text
  // is no numeric address; a host name such as "localhost" gives 0 too.
  if (address.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) return 0;
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) return 0;
  return sizeof *a;
}

}  // namespace

int fill_accept_queue(int listener) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // The bound address is both the filler's target and the source of its address family.
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return -1;
  // With a backlog of 0 the queue holds one connection; the system drops every SYN after it.
  if (::listen(listener, 0) != 0) return -1;
  const int filler = ::socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (filler < 0) return -1;
  // The handshake completes in the kernel, so this returns at once.
  if (::connect(filler, reinterpret_cast<sockaddr*>(&bound), length) != 0) {
    ::close(filler);
    return -1;
  }
  return filler;
}

FullQueueListener::FullQueueListener(const std::string& address, int port) {
  sockaddr_storage bound{};
  const socklen_t length = socket_address(address, port, bound);
  if (length == 0) throw std::runtime_error("full queue: bad address " + address);
  listener_ = ::socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&bound), length) != 0 || ::listen(listener_, 0) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor is closed by hand
    // here and again below.
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("full queue: cannot listen on " + address + ":" + std::to_string(port));
  }
  sockaddr_storage actual{};
  socklen_t actual_length = sizeof actual;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&actual), &actual_length);
  // Read back from the socket, since a requested port of 0 is replaced by one the system picks.
  port_ = actual.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&actual)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&actual)->sin_port);
  filler_ = fill_accept_queue(listener_);
  if (filler_ < 0) {
    ::close(listener_);
    throw std::runtime_error("full queue: cannot fill the accept queue");
  }
}

FullQueueListener::~FullQueueListener() {
  ::close(filler_);
  ::close(listener_);
}

}  // namespace vlm::testing
