// Conversation categories: whether the user asked to install, uninstall or remove mods, or to
// create or change a game adapter package. The category is never asked for; it is derived from
// the conversation's title or its first user message with fixed Chinese and English phrase
// patterns. The derivations are pure (the patterns compile once per process and are shared by
// all threads); the one-time back-fill of stored conversations is the schema migration's
// (storage/schema/category_backfill.hpp).
#pragma once

#include <optional>
#include <string_view>

namespace vlm::history_categories {

enum class ConversationCategory { Install, Uninstall, Remove, Adapter };

// The stored text: "install", "uninstall", "remove" or "adapter".
std::string_view category_text(ConversationCategory category);

// The category named by a title that is, or starts with, one of the fixed title prefixes
// ("安装 Mod", "卸载 Mod：…"). Bytes compare exactly, so "安装 mod" names nothing.
std::optional<ConversationCategory> category_from_title_prefix(std::string_view title);

// The category asked for in the first sentence of a message: a plain request to install,
// uninstall or remove a mod, or to create or change an adapter package. Questions, refusals and
// requests about other objects name nothing. Only the first 2048 characters are looked at.
std::optional<ConversationCategory> category_from_message(std::string_view text);

}  // namespace vlm::history_categories
