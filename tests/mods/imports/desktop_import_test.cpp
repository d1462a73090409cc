// The program's end during the import of a local archive, on a real data root and manager.db: the
// copy into scratch stops at its next chunk and keeps what it wrote, as a cancelled import keeps
// its scratch, and no transaction is planned.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/platform/io_events.hpp"
#include "core/util/program_stop.hpp"
#include "files/transaction/engine_fixture.hpp"
#include "mods/imports/desktop_import.hpp"

namespace vlm::imports {
namespace {

namespace fs = std::filesystem;
using transaction::testing::Engine;

// Raises the program's end as the scratch copy of an import is created, before its first chunk.
void stop_at_scratch_file(void*, platform::IoChange change, std::string_view path, std::string_view) {
  if (change == platform::IoChange::Create && path.find("/import-scratch/") != std::string_view::npos) {
    util::request_program_stop();
  }
}

class DesktopImportStop : public ::testing::Test {
 protected:
  void SetUp() override { util::reset_program_stop(); }
  void TearDown() override {
    platform::set_io_change_watcher(nullptr, nullptr);
    util::reset_program_stop();
  }

  std::int64_t count(std::string_view table) const {
    return engine_.ctx().db.lock()->query_scalar<std::int64_t>("SELECT count(*) FROM " + std::string(table)).value();
  }

  Engine engine_;
};

TEST_F(DesktopImportStop, ACopyStoppedByTheProgramsEndKeepsItsScratchAndPlansNothing) {
  constexpr std::size_t kArchiveBytes = 1 << 20;
  const fs::path picked = engine_.temp() / "picked" / "Large Mod.zip";
  vlm::testing::write_file(picked, "PK\x03\x04" + std::string(kArchiveBytes - 4, 'z'));

  platform::set_io_change_watcher(stop_at_scratch_file, nullptr);
  auto planned = plan_desktop_archive_import(engine_.ctx(), picked.native());
  platform::set_io_change_watcher(nullptr, nullptr);
  util::reset_program_stop();

  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().kind(), ErrorKind::Cancelled);
  const fs::path scratch_root = engine_.ctx().paths.staging_dir() / "import-scratch";
  std::vector<fs::path> kept;
  for (const auto& folder : fs::directory_iterator(scratch_root)) kept.push_back(folder.path() / "Large Mod.zip");
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_TRUE(fs::is_regular_file(kept.front()));
  EXPECT_LT(fs::file_size(kept.front()), kArchiveBytes);
  EXPECT_FALSE(fs::exists(engine_.ctx().paths.staging_dir() / "imports"));
  EXPECT_EQ(count("file_transactions"), 0);
  EXPECT_EQ(count("desktop_archive_imports"), 0);
}

}  // namespace
}  // namespace vlm::imports
