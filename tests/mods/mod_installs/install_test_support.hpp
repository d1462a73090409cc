// Helpers shared by the install planner's tests and the install commands' tests: archives packed by
// 7-Zip from a tree of files, the receipt a finished download of such an archive leaves, and a
// digest of a folder's files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/util/digest.hpp"
#include "fakes/temp_dir.hpp"
#include "records/file_plan.hpp"
#include "web/download_tasks/receipts.hpp"

namespace vlm::testing {

// Packs everything below `tree` into `archive`, a 7z or a zip by the archive's extension.
inline void pack_tree_with_7zz(const std::filesystem::path& tree, const std::filesystem::path& archive) {
  const std::string type = archive.extension() == ".7z" ? "7z" : "zip";
  const std::string command = "cd '" + tree.native() + "' && 7zz a -t" + type + " '" + archive.native() + "' . >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// The receipt text of a finished download of `archive` recorded under `artifact_id`.
inline std::string finished_download_receipt(const std::filesystem::path& archive, const std::string& artifact_id) {
  download_tasks::DownloadReceipt receipt;
  receipt.artifact.id = artifact_id;
  receipt.artifact.path = archive;
  receipt.artifact.filename = archive.filename().native();
  receipt.artifact.size = std::filesystem::file_size(archive);
  receipt.artifact.sha256 = util::sha256_hex_of_reader_range(read_file(archive));
  auto text = download_tasks::write_download_receipt(receipt);
  EXPECT_TRUE(text) << text.error().debug();
  return text ? *text : std::string();
}

// Relative path -> SHA-256 of every file below `root`. The engine keeps what a rollback undid in its
// retained folder; that folder is not the game's and is left out.
inline std::map<std::string, std::string> digest_tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const auto& entry = *it;
    if (entry.path().filename() == ".vlm-retained") {
      it.disable_recursion_pending();
      continue;
    }
    if (!entry.is_regular_file()) continue;
    out[entry.path().lexically_relative(root).generic_string()] = util::sha256_hex_of_reader_range(read_file(entry.path()));
  }
  return out;
}

// The installer fixture tests/fixtures/fomod/<name>: the automatic choice its expected.json holds.
inline nlohmann::json expected_fomod_choice(const std::filesystem::path& fixture) {
  return nlohmann::json::parse(read_file(fixture / "expected.json"))["preview"]["automaticSelection"];
}

// The plan copies exactly the mappings of an installer's automatic choice: one copy per mapping to
// its destination below `root`, reading the archive member the installer named.
inline void expect_copies_follow_fomod_choice(const std::vector<records::PlannedEntry>& entries,
                                              const std::filesystem::path& root, const nlohmann::json& choice) {
  ASSERT_FALSE(choice["mappings"].empty());
  std::map<std::string, std::string> copies;  // destination below the root -> source
  for (const auto& entry : entries) {
    const auto* copy = std::get_if<records::CopyOp>(&entry.operation);
    ASSERT_NE(copy, nullptr) << "an installer's choice plans copies only";
    copies.emplace(std::filesystem::path(copy->dst).lexically_relative(root).generic_string(),
                   std::filesystem::path(copy->src).generic_string());
  }
  ASSERT_EQ(copies.size(), choice["mappings"].size());
  for (const auto& mapping : choice["mappings"]) {
    const auto found = copies.find(mapping["destination"].get<std::string>());
    ASSERT_NE(found, copies.end()) << mapping.dump();
    EXPECT_TRUE(found->second.ends_with("/" + mapping["source"].get<std::string>())) << found->second;
  }
}

}  // namespace vlm::testing
