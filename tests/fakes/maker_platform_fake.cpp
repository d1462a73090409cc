/*
 * Plays the platform in two halves: an HTTPS front in this process and a Node child that speaks
 * MCP over plain HTTP. A client's request reaches answer_request, which answers uploads itself and
 * passes MCP POSTs and DELETEs to forward, which repeats them to the child's port. The test steers
 * the child through a JSON file that script rewrites, and reads what it received from a call log.
 * The child's standard output gives its port first and names held calls later. mutex_ guards the
 * script text and the upload and request records.
 */
#include "fakes/maker_platform_fake.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/url/ip_address.hpp"
#include "fakes/wire_fake.hpp"
#include "web/http/client.hpp"
#include "web/sources/download_dns.hpp"

namespace vlm::testing {
namespace {

namespace fs = std::filesystem;

// The certificate is issued for this name and the resolver maps it, so both must use the same one
// for the TLS host check to pass.
constexpr std::string_view kPlatformHost = "www.marrowick.com";
constexpr std::string_view kMcpPath = "/api/v1/mcp";
// The script's own requests are answered at once; one it holds is held until the fake stops.
constexpr auto kForwardReadTimeout = std::chrono::minutes(10);
// Content-Type goes with the body.
constexpr std::array<const char*, 4> kForwardedHeaders = {"Authorization", "Accept", "Mcp-Session-Id",
                                                          "Mcp-Protocol-Version"};

// A sibling of the fixtures folder: /src/tests/fixtures gives /src/tests/interop.
fs::path interop_dir() { return fs::path(VLM_FIXTURES_DIR).parent_path() / "interop"; }

}  // namespace

MakerPlatformFake::MakerPlatformFake(std::string api_key)
    : ca_(dir_.path()),
      api_key_(std::move(api_key)),
      script_file_(dir_.path() / "platform-script.json"),
      call_log_(dir_.path() / "platform-calls.jsonl") {
  write_file(script_file_, script_json_);
  write_file(call_log_, "");

  platform::ChildCommand command;
  command.program = "/usr/bin/node";
  command.args = {(interop_dir() / "maker-platform.mjs").string(),
                  "--key",
                  api_key_,
                  "--script",
                  script_file_.string(),
                  "--call-log",
                  call_log_.string()};
  command.env = platform::minimal_environment();
  command.stdout_mode = platform::ChildOutput::Pipe;
  auto child = platform::spawn_child(command);
  if (!child) throw std::runtime_error(child.error().display());
  node_ = std::move(*child);
  // Blocks until the child prints its first line; "PORT 40123" gives 40123. A child that ends
  // early yields an empty or partial line and the throw below, before any process-wide test seam
  // is set.
  const std::string first = next_line();
  if (!first.starts_with("PORT ")) throw std::runtime_error("maker platform script did not start: " + first);
  node_port_ = std::stoi(first.substr(5));

  front_ = std::make_unique<WireFake>([this](const WireRequest& request) { return answer_request(request); },
                                      ca_.issue({std::string(kPlatformHost)}));
  http::set_test_ca_bundle(ca_.bundle().string());
  sources::set_test_resolver([this](const std::string& host) -> std::optional<sources::TestResolvedHost> {
    if (host != kPlatformHost) return std::nullopt;
    sources::TestResolvedHost out;
    out.addresses.push_back(*url::parse_ip_literal("127.0.0.1"));
    out.connect_port = static_cast<std::uint16_t>(front_->port());
    return out;
  });
}

MakerPlatformFake::~MakerPlatformFake() {
  // The script goes first, so that a request it holds ends and the front can stop; the client's
  // idle connections go before the front, as a client process would close them on exit.
  node_.kill_group();
  http::close_idle_connections_for_tests();
  front_.reset();
  // The resolver lambda captured this object, so it must not stay installed after it.
  sources::reset_test_network_seams();
  http::set_test_ca_bundle("");
}

// The whole target must match, so a query string after the path already means 404. That answer
// comes before the count, so request_count() leaves it out, while a GET on the MCP path is counted
// and then gets 405.
WireAnswer MakerPlatformFake::answer_request(const WireRequest& request) {
  static const std::regex upload_path(R"(/api/v1/uploads/(\d+)/multipart/(\d+))");
  const bool mcp = request.target == kMcpPath;
  const bool upload = request.method == "PUT" && std::regex_match(request.target, upload_path);
  if (!mcp && !upload) return WireAnswer::reply(404, "", "");
  {
    // Released before forward is called: a held call can block there for minutes, and the test
    // must still be able to call script() or uploads() meanwhile.
    std::lock_guard lock(mutex_);
    ++requests_;
    if (upload) {
      uploads_.push_back({request.target, request.header("Authorization").value_or(""),
                          request.header("Content-Type").value_or(""), request.header("Content-Length").value_or(""),
                          request.body});
      std::vector<std::string> lines;
      if (upload_status_ >= 300 && upload_status_ < 400) lines.emplace_back("Location: https://elsewhere.example/upload");
      return WireAnswer::reply(upload_status_, "", "", lines);
    }
  }
  if (request.method == "POST" || request.method == "DELETE") return forward(request);
  // No standing event stream on this endpoint.
  return WireAnswer::reply(405, "", "");
}

// The MCP endpoint: each request goes to the script as it came, and its answer comes back as the
// script gave it; an answer the script broke off is broken off here as well.
WireAnswer MakerPlatformFake::forward(const WireRequest& request) {
  httplib::Client upstream("127.0.0.1", node_port_);
  upstream.set_read_timeout(kForwardReadTimeout);
  httplib::Headers headers;
  for (const char* name : kForwardedHeaders) {
    if (auto value = request.header(name)) headers.emplace(name, *value);
  }
  auto answer = request.method == "DELETE"
                    ? upstream.Delete(request.target, headers)
                    : upstream.Post(request.target, headers, request.body, request.header("Content-Type").value_or(""));
  // No answer means the child broke off or the read timed out. The head promises 4096 bytes, but
  // only the 11 of {"jsonrpc": follow before the close, so the client sees a body cut short.
  if (!answer) {
    return WireAnswer{
        .steps = {{std::chrono::milliseconds(0),
                   wire_head(200, {"Content-Type: application/json", "Content-Length: 4096"}) + "{\"jsonrpc\":"}},
        .close_after = true};
  }
  std::vector<std::string> lines;
  if (answer->has_header("Mcp-Session-Id")) lines.push_back("Mcp-Session-Id: " + answer->get_header_value("Mcp-Session-Id"));
  return WireAnswer::reply(answer->status, answer->get_header_value("Content-Type"), answer->body, lines);
}

// Reads byte by byte so that nothing after the line feed is taken from the pipe and lost to the
// next call. At the end of the pipe it returns what it has, possibly nothing.
std::string MakerPlatformFake::next_line() {
  std::string line;
  char c = 0;
  while (::read(node_.stdout_pipe().get(), &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

void MakerPlatformFake::script(const std::string& tool, const std::string& reply_json) {
  // Held through the rename, because concurrent callers would otherwise lose each other's entries
  // and write the same .next file.
  std::lock_guard lock(mutex_);
  auto script = nlohmann::json::parse(script_json_);
  script[tool] = nlohmann::json::parse(reply_json);
  script_json_ = script.dump();
  // Written aside and renamed, so the script never reads half a file.
  const fs::path next = script_file_.string() + ".next";
  write_file(next, script_json_);
  fs::rename(next, script_file_);
}

void MakerPlatformFake::answer(const std::string& tool, const std::string& payload_json) {
  const auto payload = nlohmann::json::parse(payload_json);
  // The inner braces make "content" an array of one object; its text is the payload serialized, so
  // the same data appears once as a string and once as JSON.
  const nlohmann::json result = {{"content", {{{"type", "text"}, {"text", payload.dump()}}}},
                                 {"structuredContent", payload}};
  script(tool, nlohmann::json{{"result", result}}.dump());
}

// Every payload is parsed before script() runs, so a malformed one throws and leaves the current
// script as it was.
void MakerPlatformFake::answer_in_turn(const std::string& tool, const std::vector<std::string>& payloads_json) {
  nlohmann::json sequence = nlohmann::json::array();
  for (const auto& text : payloads_json) {
    const auto payload = nlohmann::json::parse(text);
    sequence.push_back(
        {{"result", {{"content", {{{"type", "text"}, {"text", payload.dump()}}}}, {"structuredContent", payload}}}});
  }
  script(tool, nlohmann::json{{"sequence", sequence}}.dump());
}

// "HELD publish" gives "publish". It reads the same pipe as the constructor, without a lock, so
// only one thread may wait at a time.
std::string MakerPlatformFake::wait_until_held() {
  const std::string line = next_line();
  return line.starts_with("HELD ") ? line.substr(5) : line;
}

// Goes straight to the child's port, past the front, so it does not add to request_count().
void MakerPlatformFake::release_held() {
  httplib::Client control("127.0.0.1", node_port_);
  control.Post("/release");
}

void MakerPlatformFake::set_upload_status(int status) {
  std::lock_guard lock(mutex_);
  upload_status_ = status;
}

// Reads the log afresh on each call. Missing fields get defaults: an entry without "arguments" is
// reported as the text null.
std::vector<PlatformCall> MakerPlatformFake::calls() const {
  std::vector<PlatformCall> out;
  std::ifstream in(call_log_);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const auto call = nlohmann::json::parse(line);
    out.push_back(
        {call.value("tool", ""), call.value("arguments", nlohmann::json()).dump(), call.value("authorization", "")});
  }
  return out;
}

std::vector<UploadPut> MakerPlatformFake::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

std::size_t MakerPlatformFake::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int MakerPlatformFake::connections() const { return front_->connections(); }

int MakerPlatformFake::close_idle_connections() { return front_->close_idle_connections(); }

int MakerPlatformFake::port() const { return front_->port(); }

}  // namespace vlm::testing
