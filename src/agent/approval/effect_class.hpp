// The effect classes: how far a tool call reaches, which with the turn's permission mode decides
// whether the call runs at once, waits for the user's approval or is refused
// (`needs_tool_approval`). A tool declares its class in its definition; its preview reports the
// class of the one call, which may differ (a file plan judges how far it reaches). Definitions,
// previews and records carry the class as its byte; a class above `kQuestionnaireEffectClass` is
// never run.
#pragma once

#include <cstdint>

namespace vlm::agent {

enum EffectClass : std::uint8_t {
  // Reads, lists, searches and plans without applying: runs in every mode.
  kReadOnlyEffect = 0,
  // A file plan whose every change stays inside registered game folders: runs under auto_approve.
  kGameRootsEffect = 1,
  // Changes to game folders, the library or the program's records.
  kLocalChangeEffect = 2,
  // The tools of connected outside MCP servers; a file plan that reaches outside every root.
  kOutsideReachEffect = 3,
  // Starting a game's program.
  kLaunchEffect = 4,
  // Sending data to an outside service.
  kOutboundEffect = 5,
  // Downloads, and the filing of received downloads into the library.
  kDownloadEffect = 6,
  // The questionnaire ask_user: the user answers it, in every mode.
  kQuestionnaireEffectClass = 7,
  // This class and every higher one: never run.
  kForbiddenEffectClass = 8,
};

}  // namespace vlm::agent
