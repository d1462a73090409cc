// A loopback HTTP proxy for tunnels (CONNECT), as the environment's https_proxy names one. It
// reads each CONNECT and either refuses it with the status the test set (407 with a
// Proxy-Authenticate challenge, 403, ...), closing the connection, or opens the tunnel to
// 127.0.0.1:<target port>, whatever host the CONNECT named, and relays the bytes both ways until
// one side closes. It counts the CONNECTs it saw.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vlm::testing {

class TunnelProxyFake {
 public:
  // Tunnels to `target_port` until refuse_with() says otherwise (0: refuses from the start with
  // 407, for a proxy that nothing may pass).
  explicit TunnelProxyFake(int target_port = 0);
  ~TunnelProxyFake();
  TunnelProxyFake(const TunnelProxyFake&) = delete;
  TunnelProxyFake& operator=(const TunnelProxyFake&) = delete;

  // Every CONNECT from now on is answered with `status`; 0 tunnels again.
  void refuse_with(int status);
  // Closes every connection of a client, tunnels included, and waits until each client's socket
  // has taken the close in, so that a client's next request needs a new CONNECT.
  void close_tunnels();
  int port() const;
  // "http://127.0.0.1:<port>", for the proxy variables.
  std::string url() const;
  // The targets ("host:port") of the CONNECTs seen so far, in arrival order.
  std::vector<std::string> connects() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vlm::testing
