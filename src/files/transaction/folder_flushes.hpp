// The folders whose names a transaction changed and has not flushed yet. The renames of an apply
// or an undo are made durable together: each touched folder is flushed once, just before the
// record that ends the attempt, instead of both folders after every rename. A rename that has not
// reached the disk when the machine stops is one that recovery finds not done, and passes over.
// Blocking (the flush); no lock of its own: one transaction uses it, under the file-transaction
// lock.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::transaction {

class FolderFlushes {
 public:
  // Notes the folders that hold `from` and `to`.
  void note_rename(std::string_view from, std::string_view to);
  // Flushes `folder` now when it is waiting, so that it may be moved away; no-op otherwise.
  Status flush_folder_now(std::string_view folder);
  // Flushes every waiting folder once, several at a time, and forgets them. A folder that no
  // longer exists at its path is passed over (it was moved, and the folder it went to is in the
  // set). The first other failure is returned once every folder was tried.
  Status flush_all();

  bool empty() const { return folders_.empty(); }

 private:
  std::set<std::string> folders_;
};

}  // namespace vlm::transaction
