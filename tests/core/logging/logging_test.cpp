/*
 * Tests the file logger from its parts up to the installed whole. An event has to pass the level
 * and target filter, is turned into one line of text, and lands in a file named after the UTC day;
 * a bounded queue in front of the file refuses lines when full. Times are passed in as arguments
 * except in the last test, which goes through the process-wide log() and the real clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/logging/daily_file.hpp"
#include "core/logging/logging.hpp"
#include "core/logging/queued_writer.hpp"
#include "fakes/temp_dir.hpp"

namespace vlm::logging {
namespace {

using namespace std::chrono;
using vlm::testing::read_file;
using vlm::testing::TempDir;

system_clock::time_point utc(int y, unsigned m, unsigned d, int hour) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hour};
}

TEST(LogFileName, IsThePrefixAndTheUtcDate) {
  EXPECT_EQ(log_file_name(utc(2026, 12, 17, 23) + minutes{59}), "manager.log.2026-12-17");
  EXPECT_EQ(log_file_name(utc(2027, 1, 1, 0)), "manager.log.2027-01-01");
}

TEST(LogFilter, KeepsInfoAndAboveAndSilencesTheNoisyLibrariesWithTheirSubTargets) {
  EXPECT_TRUE(enabled(Level::Info, "velmora_lib::app"));
  EXPECT_TRUE(enabled(Level::Error, "velmora_lib::app"));
  EXPECT_FALSE(enabled(Level::Debug, "velmora_lib::app"));
  for (std::string_view target : kSilencedTargets) {
    EXPECT_FALSE(enabled(Level::Error, target)) << target;
    EXPECT_FALSE(enabled(Level::Warn, std::string(target) + "::pool")) << target;
  }
  // Starts with http_client but goes on without "::", so a plain prefix comparison would silence
  // it wrongly.
  EXPECT_TRUE(enabled(Level::Warn, "http_clientele"));
}

TEST(LogFormat, WritesLevelTargetMessageAndFieldsOnOneLine) {
  // The level is padded to five places, hence the leading space of " WARN", and the line break in
  // a field becomes a backslash and an n so that the event stays on one line.
  EXPECT_EQ(format_event(Level::Warn, "velmora_lib::app", "plugin reconciliation",
                         {{"code", "recovery_required"}, {"message", "two\nlines"}}),
            " WARN velmora_lib::app: plugin reconciliation code=recovery_required message=two\\nlines");
}

TEST(DailyUtcFile, ADayChangeStartsANewFileAndKeepsTheOld) {
  TempDir dir;
  DailyUtcFile file(dir.path(), "manager.log");
  ASSERT_TRUE(file.write(utc(2026, 12, 17, 23), "late\n"));
  ASSERT_TRUE(file.write(utc(2026, 12, 18, 0), "early\n"));
  ASSERT_TRUE(file.flush());
  EXPECT_EQ(read_file(dir / "manager.log.2026-12-17"), "late\n");
  EXPECT_EQ(read_file(dir / "manager.log.2026-12-18"), "early\n");

  DailyUtcFile again(dir.path(), "manager.log");  // a later start appends
  ASSERT_TRUE(again.write(utc(2026, 12, 18, 5), "more\n"));
  ASSERT_TRUE(again.flush());
  EXPECT_EQ(read_file(dir / "manager.log.2026-12-18"), "early\nmore\n");
}

TEST(QueuedWriter, DropsTheNewLineWhenTheQueueIsFullAndNeverWaits) {
  TempDir dir;
  // Paused, the writer takes nothing off the queue, so two pushes fill it for certain and the
  // third is refused and counted.
  auto writer = QueuedWriter::start(DailyUtcFile(dir.path(), "manager.log"),
                                    QueuedWriter::Options{.capacity = 2, .start_paused = true});
  ASSERT_TRUE(writer);
  const auto when = utc(2026, 12, 17, 8);
  EXPECT_TRUE((*writer)->push(when, "one\n"));
  EXPECT_TRUE((*writer)->push(when, "two\n"));
  EXPECT_FALSE((*writer)->push(when, "three\n"));
  EXPECT_EQ((*writer)->dropped(), 1u);
  (*writer)->resume();
  (*writer)->flush();
  EXPECT_EQ(read_file(dir / "manager.log.2026-12-17"), "one\ntwo\n");
  EXPECT_TRUE((*writer)->push(when, "four\n"));
  (*writer)->stop();
  // No flush comes before this, so stop() itself has to write out what is still queued.
  EXPECT_EQ(read_file(dir / "manager.log.2026-12-17"), "one\ntwo\nfour\n");
  EXPECT_FALSE((*writer)->push(when, "after stop\n"));
}

// One process, one installed logger: the second installation neither fails nor gets a guard.
TEST(InstallFileLogger, WritesTodaysFileAndASecondInstallationStaysInactive) {
  TempDir dir;
  // Has to be the first installation in the process, or first would hold no guard and the check
  // below would fail.
  auto first = install_file_logger(dir / "logs");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  log(Level::Warn, "velmora_lib::app", "skill reconciliation", {{"name", "demo"}, {"message", "missing"}});
  // Info passes the level check, so the target is what keeps this line out; the Debug line below
  // fails on its level.
  log(Level::Info, "http_client", "never written");
  log(Level::Debug, "velmora_lib::app", "never written");

  TempDir other;
  auto second = install_file_logger(other / "logs");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  EXPECT_TRUE(std::filesystem::is_directory(other / "logs"));

  (*first)->flush();
  const std::string text = read_file(dir / "logs" / log_file_name(system_clock::now()));
  EXPECT_NE(text.find("Z  WARN velmora_lib::app: skill reconciliation name=demo message=missing\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("never written"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);  // no colour codes
}

}  // namespace
}  // namespace vlm::logging
