/*
 * Reads an operation's name and paths straight from the variant, without disk or database access.
 */
#include "files/transaction/plan_ops.hpp"

namespace vlm::transaction {

std::string_view operation_name(const records::FileOp& op) {
  // Must follow the order of the variant's alternatives, because index() picks the name.
  static constexpr std::string_view kNames[] = {"copy", "move", "mkdir", "write_text", "compress", "extract"};
  return kNames[op.index()];
}

const std::string& operation_target(const records::FileOp& op) {
  // The reference points into op and must not outlive it.
  return std::visit([](const auto& variant) -> const std::string& { return variant.dst; }, op);
}

std::optional<std::string> operation_source(const records::FileOp& op) {
  return std::visit(
      [](const auto& variant) -> std::optional<std::string> {
        if constexpr (requires { variant.src; }) {
          return variant.src;
        } else {
          return std::nullopt;
        }
      },
      op);
}

bool is_archive_op(const records::FileOp& op) {
  return std::holds_alternative<records::CompressOp>(op) || std::holds_alternative<records::ExtractOp>(op);
}

}  // namespace vlm::transaction
