// The main of every test binary: GoogleTest's own, with the process's own environment taken before
// the first test and a check after each test.
//
// Before the first test the process takes the environment its tests start from in place of the
// shell's (take_own_environment): its own home, XDG and temporary folders, no proxy, the locale
// C.UTF-8 and no language, so that a developer's shell (a proxy, another language, a ~/.curlrc)
// gives the verdict a clean machine gives. The folders go with everything in them after the last
// test, so that a run leaves nothing in the shell's TMPDIR or HOME.
//
// A test that ends with the program's stop raised fails, and the stop is lowered again, so that no
// later test of the same process inherits it: with the stop raised, every long job it starts ends
// at its first step as cancelled.
#include <gtest/gtest.h>

#include <memory>

#include "core/util/program_stop.hpp"
#include "fakes/started_environment.hpp"
#include "fakes/temp_dir.hpp"

namespace {

class ProgramStopLeftRaised final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& /*test*/) override {
    if (!vlm::util::program_stopping()) return;
    ADD_FAILURE() << "the test ended with the program's stop raised; its fixture must lower it "
                     "(vlm::util::reset_program_stop) before the next test runs";
    vlm::util::reset_program_stop();
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any test environment is set up (the binary's own register as it loads), so that they
  // too find the process's own folders.
  auto folder = std::make_unique<vlm::testing::TempDir>();
  vlm::testing::take_own_environment(folder->path());
  // Ahead of the result printer for a test's end (listeners hear of it in reverse order), so the
  // failure is printed with the test.
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProgramStopLeftRaised);
  const int status = RUN_ALL_TESTS();
  folder.reset();
  return status;
}
