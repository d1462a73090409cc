#pragma once

#include <string>

#include "engine_fixture.hpp"
#include "fakes/temp_dir.hpp"
#include "files/transaction/plan.hpp"

namespace vlm::transaction::testing {

// Writes the files of, and plans, one entry of every kind: a copy to a new place and one over an
// existing file, a move within the game, a folder move, a move in from the downloads, a new folder
// and a written file.
inline Result<records::FilePlan> plan_every_entry_kind(const Engine& engine, std::string label) {
  using vlm::testing::write_file;
  const auto& game = engine.game();
  write_file(engine.downloads() / "new.dll", "a new library");
  write_file(engine.downloads() / "patch.ini", "patched settings");
  write_file(engine.downloads() / "travel.txt", "moved from downloads");
  write_file(game / "settings.ini", "original settings");
  write_file(game / "old/name.txt", "renamed file");
  write_file(game / "pack/a.txt", "pack a");
  write_file(game / "pack/inner/b.txt", "pack b");
  return create_generic_file_plan(engine.desktop(),
                                  {copy_op(engine.downloads() / "new.dll", game / "bin/plugins/new.dll"),
                                   copy_op(engine.downloads() / "patch.ini", game / "settings.ini"),
                                   move_op(game / "old/name.txt", game / "renamed.txt"),
                                   move_op(game / "pack", game / "data/pack"),
                                   move_op(engine.downloads() / "travel.txt", game / "travel.txt"), mkdir_op(game / "empty"),
                                   write_op(game / "notes.txt", "written by the plan")},
                                  std::move(label));
}

}  // namespace vlm::transaction::testing
