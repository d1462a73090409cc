// The maker platform's publication side over real HTTPS on 127.0.0.1, with a certificate of a
// fresh test CA: "/api/v1/mcp" is the SDK script tests/interop/maker-platform.mjs (bearer check,
// the six adapter publication tools and the four manager plug-in tools answering what the test
// scripts, in turn where it scripts a sequence, a reply cut mid-way, a request that
// is never answered, a call log), reached through this front; PUT
// "/api/v1/uploads/{n}/multipart/{part}" is answered here and every such request recorded. The
// front keeps connections like the platform's server, and closes the idle ones when the test says,
// as that server's idle limit would (with a TLS close_notify). While it lives the platform's fixed
// host name reaches it (test resolver seam) and our client trusts its CA.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/child_process.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_ca.hpp"

namespace vlm::testing {

class WireFake;
struct WireRequest;
struct WireAnswer;

struct UploadPut {
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string content_length;
  std::string body;
};

// One tools/call as the platform saw it: its tool, its arguments and Authorization (JSON texts).
struct PlatformCall {
  std::string tool;
  std::string arguments_json;
  std::string authorization;
};

class MakerPlatformFake {
 public:
  // Accepts only the bearer token `api_key`.
  explicit MakerPlatformFake(std::string api_key);
  ~MakerPlatformFake();
  MakerPlatformFake(const MakerPlatformFake&) = delete;
  MakerPlatformFake& operator=(const MakerPlatformFake&) = delete;

  // What `tool` answers from now on, as the script names it: {"result": ...}, {"raw": ...},
  // {"cut": true} or {"hang": true} (see the script).
  void script(const std::string& tool, const std::string& reply_json);
  // The tool result whose "structuredContent" is `payload_json` (with its text copy).
  void answer(const std::string& tool, const std::string& payload_json);
  // Successive calls of `tool` answer these payloads in turn, the last one repeating.
  void answer_in_turn(const std::string& tool, const std::vector<std::string>& payloads_json);
  // Blocks until a call scripted {"hold": true, ...} has arrived; answers its tool.
  std::string wait_until_held();
  // Lets every held call go on to its scripted result.
  void release_held();
  // The status every upload PUT gets from now on (200 at first); a 3xx carries a Location.
  void set_upload_status(int status);

  std::vector<PlatformCall> calls() const;
  std::vector<UploadPut> uploads() const;
  // Every HTTP request that reached the platform, MCP and uploads alike.
  std::size_t request_count() const;
  // The connections the platform's HTTPS front accepted.
  int connections() const;
  // Closes every connection that waits for its next request, once each client has taken the
  // close in (see WireFake::close_idle_connections); the number closed.
  int close_idle_connections();

  // For a program started by the test: the HTTPS front's port and the PEM file of its CA.
  int port() const;
  std::string ca_bundle() const { return ca_.bundle().string(); }

 private:
  std::string next_line();
  WireAnswer answer_request(const WireRequest& request);
  WireAnswer forward(const WireRequest& request);

  TempDir dir_;
  TestCa ca_;
  std::string api_key_;
  std::filesystem::path script_file_;
  std::filesystem::path call_log_;
  platform::Child node_;
  int node_port_ = 0;
  mutable std::mutex mutex_;
  int upload_status_ = 200;
  std::vector<UploadPut> uploads_;
  std::size_t requests_ = 0;
  std::string script_json_ = "{}";
  // Last: it stops before what its answers use.
  std::unique_ptr<WireFake> front_;
};

}  // namespace vlm::testing
