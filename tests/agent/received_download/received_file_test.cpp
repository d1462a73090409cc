// Verifying a received archive in its receipt folder: the program's end stops the hash before its
// next chunk, as the caller's cancellation does.
#include "agent/received_download/received_file.hpp"

#include <gtest/gtest.h>

#include "core/util/program_stop.hpp"
#include "fakes/temp_dir.hpp"

namespace vlm::agent {
namespace {

class ReceivedFileStop : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { util::reset_program_stop(); }
  void TearDown() override { util::reset_program_stop(); }
};

TEST_P(ReceivedFileStop, EndsTheCheckBeforeItsFirstChunk) {
  vlm::testing::TempDir dir;
  vlm::testing::write_file(dir / "incoming" / "mod.zip", "PK\x03\x04" + std::string(3 * kReceiptChunkBytes, 'r'));
  const ReceiptFolders folders{dir / "incoming", std::nullopt};
  std::stop_source cancel;
  if (GetParam()) {
    util::request_program_stop();
  } else {
    cancel.request_stop();
  }
  auto verified = locate_and_verify_receipt(folders, "mod.zip", sources::WebArchiveKind::Zip, cancel.get_token());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind(), ErrorKind::Cancelled) << verified.error().debug();
}

INSTANTIATE_TEST_SUITE_P(Stops, ReceivedFileStop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AtTheProgramsEnd" : "ByItsCaller"; });

}  // namespace
}  // namespace vlm::agent
