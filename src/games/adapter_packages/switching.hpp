// Switching an installed adapter package on or off: a change of its plugins row (and, when it is
// switched off, of its MCP server rows), allowed only for an external package in its own folder.
// Switching on first proves the files are still what a committed deployment put there.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "games/adapters/plugin_list.hpp"
#include "records/deployment.hpp"

namespace vlm::adapter_packages {

// The pre-enable check of an installed package; writes nothing. The row must be validated
// (Denied "适配包未通过完整性校验"); the folder's two files are read and checked as the slug's
// package (those readers' errors come back as they are); their version and manifest must be the
// ones the row registers (Denied "适配包内容与已校验登记不一致", Json when the stored manifest does
// not parse); and a committed deployment of the slug must have put exactly these files there
// (Denied "适配包缺少匹配的已提交部署"; the error of the first committed deployment that fails its
// own check comes back instead). The verified content. Reads the disk; takes the database lock
// per query.
Result<records::Content> verify_and_enable_plugin(const transaction::TransactionContext& ctx,
                                                  const adapters::PluginSummary& row,
                                                  const std::filesystem::path& package_dir);

// The body of set_plugin_enabled: holds the workflow lock and the file-transaction lock, runs the
// reconciliation, then switches the row. The row as listed, with `enabled` the new value. Tells
// the plug-in change listener when MCP server rows were switched off.
Result<adapters::PluginSummary> set_plugin_enabled_state(const transaction::TransactionContext& ctx, std::string_view slug,
                                                         bool enabled);

}  // namespace vlm::adapter_packages
