// A listening TCP socket on 127.0.0.1 with a port the system picked, for the tests' own peers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "core/platform/unique_fd.hpp"

namespace vlm::testing {

inline sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

struct LoopbackListener {
  platform::UniqueFd fd;
  // 0 when the socket could not be made, bound or put to listen.
  int port = 0;
};

inline LoopbackListener listen_on_loopback() {
  LoopbackListener listener{platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), 0};
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  if (!listener.fd || ::bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd.get(), SOMAXCONN) != 0 ||
      ::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {};
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

}  // namespace vlm::testing
