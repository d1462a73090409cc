// The write-ahead journal of a file transaction: one `JournalEntry` per planned entry with the
// places reserved for backups and parked objects, the folders it creates, its state and every
// `JournalRename` it performs; and the `ActiveJournal` count that `journal_json` holds while the
// transaction is unresolved. Keys a record does not declare are skipped on reading. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "records/file_identity_record.hpp"
#include "records/file_plan.hpp"

namespace vlm::records {

// The states of one journal entry, in the order the engine moves it.
inline constexpr std::string_view kEntryPending = "pending";
inline constexpr std::string_view kEntryIntent = "intent";
inline constexpr std::string_view kEntryDone = "done";
inline constexpr std::string_view kEntryUndone = "undone";

struct JournalRename {
  std::string from;
  std::string to;
  // The identity of the object moved, read before the rename.
  FileIdentityRecord identity;
  // Where undo puts the object instead of `from`; undo also looks for it there.
  std::optional<std::string> retain_at;
  // A folder the transaction created: undo never carries content added to it later.
  bool empty_dir_only = false;
  // What the object must still hold at `to` for undo to move it.
  std::optional<Fingerprint> expected_content;

  bool operator==(const JournalRename&) const = default;
};

struct JournalEntry {
  PlannedEntry entry;
  std::string backup;
  std::string undo;
  std::optional<std::string> source_park;
  std::optional<std::string> overwrite_park;
  // Missing ancestor folders of the target, nearest first.
  std::vector<std::string> created_dirs;
  std::string state;
  // None only in journals of an older program version, which cannot be undone automatically.
  std::optional<std::vector<JournalRename>> renames;

  bool operator==(const JournalEntry&) const = default;
};

struct ActiveJournal {
  std::uint64_t entry_count = 0;
};

// The compact text of one entry, as stored in `entry_json`.
std::string write_journal_entry(const JournalEntry& entry);
// The compact array of all entries, as stored in `journal_json` of a finished transaction.
std::string write_journal_entries(const std::vector<JournalEntry>& entries);
// {"entry_count":N}
std::string write_active_journal(std::uint64_t entry_count);

// Json errors; a rename whose identity is malformed fails the whole entry.
Result<JournalEntry> read_journal_entry(std::string_view text);
Result<std::vector<JournalEntry>> read_journal_entries_text(std::string_view text);
Result<ActiveJournal> read_active_journal(std::string_view text);

}  // namespace vlm::records

template <>
struct vlm::json::Record<vlm::records::JournalRename> {
  using T = vlm::records::JournalRename;
  static constexpr std::string_view name = "JournalRename";
  static constexpr auto fields = std::tuple{field("from", &T::from),
                                            field("to", &T::to),
                                            field("identity", &T::identity),
                                            field("retain_at", &T::retain_at),
                                            field("empty_dir_only", &T::empty_dir_only),
                                            field("expected_content", &T::expected_content)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::JournalEntry> {
  using T = vlm::records::JournalEntry;
  static constexpr std::string_view name = "JournalEntry";
  static constexpr auto fields = std::tuple{field("entry", &T::entry),
                                            field("backup", &T::backup),
                                            field("undo", &T::undo),
                                            field("source_park", &T::source_park),
                                            field("overwrite_park", &T::overwrite_park),
                                            field("created_dirs", &T::created_dirs),
                                            field("state", &T::state),
                                            field("renames", &T::renames).default_if_absent()};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::ActiveJournal> {
  using T = vlm::records::ActiveJournal;
  static constexpr std::string_view name = "ActiveJournal";
  static constexpr auto fields = std::tuple{field("entry_count", &T::entry_count)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};
