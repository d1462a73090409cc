// The adapter of the game the install benchmarks register: its "data" mod type installs what an
// archive holds below "Data" into the game folder.
#pragma once

#include <string_view>

namespace vlm::bench {

inline constexpr std::string_view kBenchGameAdapter = R"({
  "schemaVersion": 1, "slug": "bench-game", "name": "Bench Game Adapter", "version": "1.0.0",
  "platforms": ["windows"],
  "markers": [{"path": "Game.exe", "kind": "file", "required": true, "platforms": ["windows"]}],
  "steamAppId": null,
  "installRoots": [{"id": "game-root", "kind": "game", "relativePath": ".", "platforms": ["windows"],
                    "discoveryHints": [], "notes": ""}],
  "modTypes": [{"id": "data", "name": "Data mod", "root": "game-root", "extensions": ["esp"], "notes": ""}],
  "archiveRules": [{"modType": "data", "layout": "strip_prefix", "sourcePrefix": "Data", "requiredFiles": [],
                    "notes": ""}],
  "loadOrder": {"kind": "none", "paths": [], "notes": ""},
  "savePaths": [], "logPaths": [], "uninstallNotes": ["Remove the files the mod added."],
  "sources": [{"title": "Modding guide", "url": "https://example.org/guide", "checkedAt": "2026-03-01"}],
  "gameName": "Bench Game"
})";

}  // namespace vlm::bench
