// A valid adapter package document for the game of the library fixture: a "data" root below the
// game folder holding plugins, and loose files in the game folder.
#pragma once

#include <string>

namespace vlm::install_library::testing {

inline std::string adapter_text(const std::string& slug, const std::string& version) {
  return R"({"schemaVersion":1,"slug":")" + slug + R"(","name":"Test Game","version":")" + version +
         R"(","platforms":["windows"],)"
         R"("markers":[{"path":"Game.exe","kind":"file","required":true,"platforms":["windows"]}],"steamAppId":null,)"
         R"("installRoots":[)"
         R"({"id":"game","kind":"game","relativePath":".","platforms":["windows"],"discoveryHints":[],"notes":""},)"
         R"({"id":"data","kind":"game","relativePath":"Data","platforms":["windows"],"discoveryHints":[],"notes":""}],)"
         R"("modTypes":[{"id":"plugin","name":"Plugin","root":"data","extensions":["esp"],"notes":""},)"
         R"({"id":"loose","name":"Loose","root":"game","extensions":[],"notes":""}],)"
         R"("archiveRules":[{"modType":"plugin","layout":"manual","sourcePrefix":null,"requiredFiles":[],"notes":""},)"
         R"({"modType":"loose","layout":"manual","sourcePrefix":null,"requiredFiles":[],"notes":""}],)"
         R"("loadOrder":{"kind":"none","paths":[],"notes":""},"savePaths":[],"logPaths":[],)"
         R"("uninstallNotes":["Remove the files."],)"
         R"("sources":[{"title":"Guide","url":"https://example.org/guide","checkedAt":"2026-03-01"}]})";
}

}  // namespace vlm::install_library::testing
