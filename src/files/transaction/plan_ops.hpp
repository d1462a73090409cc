// Small readings of a `FileOp`: its tag, its target and its source. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/file_plan.hpp"

namespace vlm::transaction {

// "copy", "move", "mkdir", "write_text", "compress" or "extract".
std::string_view operation_name(const records::FileOp& op);
// The destination: the single path of mkdir and write_text, the second path of the others.
const std::string& operation_target(const records::FileOp& op);
// The source of copy, move, compress and extract; none for mkdir and write_text.
std::optional<std::string> operation_source(const records::FileOp& op);
bool is_archive_op(const records::FileOp& op);
// Rewrites every path of the operation with `rewrite`.
template <typename F>
void rewrite_operation_paths(records::FileOp& op, F&& rewrite) {
  std::visit(
      [&](auto& variant) {
        if constexpr (requires { variant.src; }) variant.src = rewrite(variant.src);
        variant.dst = rewrite(variant.dst);
      },
      op);
}

}  // namespace vlm::transaction
