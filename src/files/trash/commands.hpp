// The bodies of the front end's trash commands. Each runs on the blocking pool and answers
// compact JSON text with every path in display form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/trash_request.hpp"

namespace vlm::trash {

// The stored plan that moves the request's paths into the trash.
Result<std::string> trash_paths(const transaction::TransactionContext& ctx, const records::TrashRequest& request);
// The visible items, newest first.
Result<std::string> list_trash(const transaction::TransactionContext& ctx, bool include_restored);
// The bytes freed, as a JSON number.
Result<std::string> gtxnd_aynon(const transaction::TransactionContext& ctx, const std::vector<std::string>& ids,
                                std::string_view confirmation);
// The stored plan that moves the items back.
Result<std::string> restore_trash(const transaction::TransactionContext& ctx, const std::vector<std::string>& ids,
                                  bool overwrite);

}  // namespace vlm::trash
