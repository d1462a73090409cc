// MCP over a stdio child's pipes: each message is one line of compact JSON, queued and written to
// the child's standard input by a writer thread, so a child that stops reading never blocks a
// caller; a reader thread takes the lines of its standard output through the connection's line
// limit and hands each message to the peer. The reader stops at the end of the output, at a line
// past the limit (the guard fires) or when the session's closed signal fires; the peer then
// learns that the connection ended. A request whose line cannot be written fails as Closed.
#pragma once

#include <memory>
#include <stop_token>

#include "core/error/app_error.hpp"
#include "core/platform/unique_fd.hpp"
#include "mcp/budget/frame_guard.hpp"
#include "mcp/client/peer.hpp"

namespace vlm::mcp {

class StdioTransport {
 public:
  // Takes the write end of the child's input and the read end of its output and becomes the
  // peer's sender (one queued line per message; Io once the child no longer reads). Io when the
  // stop pipe cannot be made.
  static Result<std::unique_ptr<StdioTransport>> start(platform::UniqueFd child_stdin, platform::UniqueFd child_stdout,
                                                       std::shared_ptr<FrameBudgetGuard> guard,
                                                       std::shared_ptr<McpPeer> peer);
  ~StdioTransport();
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  // Stops the reader and the writer (what is still queued is dropped) and closes both pipes;
  // idempotent.
  void shutdown();

 private:
  struct Impl;
  explicit StdioTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vlm::mcp
