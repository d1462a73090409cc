// The sample game the game pages' window tests share: its adapter package installed through the
// draft commands, and its folder added through the library page's scan. Drives the real window
// and the program's commands; fails the calling test (fatally) when a step does not take.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop_session.hpp"

namespace vlm::e2e {

// The sample adapter's SKILL.md.
extern const std::string kSampleSkill;

// `adapter` (the fixture "adapters/sample-game.json", perhaps extended) written as a draft with
// kSampleSkill, validated and installed, each plan applied.
void install_sample_adapter(DesktopSession& session, const nlohmann::json& adapter);

// Scans `library` from the library page (Chinese texts), adds the listed `game_root` and closes the
// dialog once the notice names Sample Game.
void add_sample_game_by_scan(DesktopSession& session, const std::filesystem::path& library,
                             const std::filesystem::path& game_root);

// Installs `count` mods into the game `game_id` through the commands the page uses (plan_install,
// then apply_plan), each a lone .pak file from the downloads folder, `m<i>.pak` holding `contents(i)`,
// named "Mod <i>" with <i> padded with zeros to `name_width` digits. The last made is the mods
// table's first row.
void install_lone_pak_mods(DesktopSession& session, const std::string& game_id, int count, int name_width,
                           const std::function<std::string(int)>& contents);

}  // namespace vlm::e2e
