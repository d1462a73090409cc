// The main of every test binary: GoogleTest's own, with one more check after each test. A test
// that ends with the program's stop raised fails, and the stop is lowered again, so that no later
// test of the same process inherits it: with the stop raised, every long job it starts ends at
// its first step as cancelled.
#include <gtest/gtest.h>

#include "core/util/program_stop.hpp"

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
  // Ahead of the result printer for a test's end (listeners hear of it in reverse order), so the
  // failure is printed with the test.
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProgramStopLeftRaised);
  return RUN_ALL_TESTS();
}
