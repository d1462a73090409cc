// The maker platform's publication side over real HTTPS on 127.0.0.1, with a certificate of a
// fresh test CA: "/api/v1/mcp" is the SDK script tests/interop/maker-platform.mjs (bearer check,
// the six adapter publication tools and the four manager plug-in tools answering what the test
// scripts, in turn where it scripts a sequence, a reply cut mid-way, a request that
// is never answered, a call log), reached through this front; PUT
// "/api/v1/uploads/{n}/multipart/{part}" is answered here and every such request recorded. While
// it lives the platform's fixed host name reaches it (test resolver seam) and our client trusts
// its CA.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/platform/child_process.hpp"
#include "fakes/https_setup.hpp"

namespace vlm::testing {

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
  // The connections and handshakes the platform's HTTPS front saw.
  TlsCounts tls_counts() { return https_.server().tls_counts(); }

  // For a program started by the test: the HTTPS front's port and the PEM file of its CA.
  int port() const { return https_.port(); }
  std::string ca_bundle() { return https_.ca().bundle().string(); }

 private:
  std::string next_line();

  HttpsSetup https_;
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
};

}  // namespace vlm::testing
