/*
 * Converts journal records to and from JSON text. Writers serialise what they are given without
 * checking it, while the entry readers parse first and then test each rename's identity, so a text
 * can be well-formed JSON and still be refused.
 */
#include "records/journal.hpp"

#include "core/json/record.hpp"

namespace vlm::records {

namespace {

// The identity lists are checked here, so a journal never yields an identity it cannot compare.
Status check_identities(const JournalEntry& entry) {
  // An entry without a rename list passes, as there is nothing to compare.
  if (!entry.renames) return {};
  for (const auto& rename : *entry.renames) {
    // The converted identity is dropped; only whether the conversion succeeds matters here.
    if (auto identity = from_identity_record(rename.identity); !identity) return fail(std::move(identity.error()));
  }
  return {};
}

}  // namespace

std::string write_journal_entry(const JournalEntry& entry) { return json::write(entry); }

std::string write_journal_entries(const std::vector<JournalEntry>& entries) { return json::write(entries); }

std::string write_active_journal(std::uint64_t entry_count) { return json::write(ActiveJournal{entry_count}); }

Result<JournalEntry> read_journal_entry(std::string_view text) {
  auto entry = json::read_record<JournalEntry>(text);
  if (!entry) return fail(std::move(entry.error()));
  if (auto ok = check_identities(*entry); !ok) return fail(std::move(ok.error()));
  return entry;
}

Result<std::vector<JournalEntry>> read_journal_entries_text(std::string_view text) {
  auto entries = json::read_record<std::vector<JournalEntry>>(text);
  if (!entries) return fail(std::move(entries.error()));
  for (const auto& entry : *entries) {
    // One malformed identity refuses the whole list, so callers never get a partial journal.
    if (auto ok = check_identities(entry); !ok) return fail(std::move(ok.error()));
  }
  return entries;
}

Result<ActiveJournal> read_active_journal(std::string_view text) { return json::read_record<ActiveJournal>(text); }

}  // namespace vlm::records
