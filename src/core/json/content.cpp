/*
 * Converts between nlohmann::json and the Content tree, and reads such a tree through the Source
 * interface. A TreeSource keeps the node to read next in current_ and a stack of open containers
 * in frames_: a begin call pushes a frame, next_element and next_key move current_ along it, and
 * end pops it and refuses leftover members. A Buffer keeps a copied value or a set of members put
 * aside, and hands them out as new, independent TreeSources. read_tagged likewise splits a tag
 * from its value and wraps the rest in a source of its own.
 */
#include "core/json/detail/content.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/detail/messages.hpp"

namespace vlm::json::detail {
namespace {

// "1 element in sequence", "3 elements in map".
std::string count_in(std::size_t count, std::string_view container) {
  if (count == 1) return fmt::format("1 element in {}", container);
  return fmt::format("{} elements in {}", count, container);
}

}  // namespace

std::string describe_unexpected(const Content& value) {
  switch (value.kind) {
    case Content::Kind::Null: return std::string(unexpected::kNull);
    case Content::Kind::Bool: return unexpected_bool(value.boolean);
    case Content::Kind::Unsigned:
    case Content::Kind::Signed:
    case Content::Kind::Float: return unexpected_number(value.number);
    case Content::Kind::String: return unexpected_string(value.text);
    case Content::Kind::Seq: return std::string(unexpected::kSequence);
    case Content::Kind::Map: break;
  }
  // Maps leave the switch to end here, so the function has a return value on every path.
  return std::string(unexpected::kMap);
}

void content_to_json(const Content& content, nlohmann::json& out) {
  switch (content.kind) {
    case Content::Kind::Null: out = nullptr; return;
    case Content::Kind::Bool: out = content.boolean; return;
    case Content::Kind::Unsigned: out = content.number.u; return;
    case Content::Kind::Signed: out = content.number.i; return;
    case Content::Kind::Float: out = content.number.f; return;
    case Content::Kind::String: out = content.text; return;
    case Content::Kind::Seq:
      out = nlohmann::json::array();
      // emplace_back adds a null and returns a reference to it. The item is filled completely
      // before the next one is added, so growth of the array cannot invalidate a reference in use.
      for (const Content& item : content.items) content_to_json(item, out.emplace_back());
      return;
    case Content::Kind::Map:
      out = nlohmann::json::object();
      // A repeated key reaches the same slot again, so the later value replaces the earlier one.
      for (const ContentEntry& entry : content.entries) content_to_json(entry.value, out[entry.key]);
      return;
  }
}

// Copies the value into a tree that shares nothing with it, one call per nesting level. Only the
// number member that matches the kind carries the value: 5 becomes {Unsigned, 5, 0, 0.0} and -5
// becomes {Signed, 0, -5, 0.0}. Null leaves the Content as constructed.
Content json_to_content(const nlohmann::json& value) {
  Content out;
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      out.kind = Content::Kind::Bool;
      out.boolean = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer: {
      const auto n = value.get<std::int64_t>();
      // A non-negative integer is unsigned, whichever way the value stores it.
      if (n >= 0) {
        out.kind = Content::Kind::Unsigned;
        out.number = Number{Number::Kind::Unsigned, static_cast<std::uint64_t>(n), 0, 0.0};
      } else {
        out.kind = Content::Kind::Signed;
        out.number = Number{Number::Kind::Signed, 0, n, 0.0};
      }
      break;
    }
    case nlohmann::json::value_t::number_unsigned:
      out.kind = Content::Kind::Unsigned;
      out.number = Number{Number::Kind::Unsigned, value.get<std::uint64_t>(), 0, 0.0};
      break;
    case nlohmann::json::value_t::number_float:
      out.kind = Content::Kind::Float;
      out.number = Number{Number::Kind::Float, 0, 0, value.get<double>()};
      break;
    case nlohmann::json::value_t::string:
      out.kind = Content::Kind::String;
      out.text = value.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      out.kind = Content::Kind::Seq;
      out.items.reserve(value.size());
      for (const auto& item : value) out.items.push_back(json_to_content(item));
      break;
    case nlohmann::json::value_t::object:
      out.kind = Content::Kind::Map;
      out.entries.reserve(value.size());
      for (const auto& [key, item] : value.items()) out.entries.push_back(ContentEntry{key, json_to_content(item)});
      break;
    default:  // null, and the binary and discarded kinds that no JSON text produces
      break;
  }
  return out;
}

// current_ points into this object's own root_, so the address of the source matters: a memberwise
// copy or move would leave the pointer aimed at the old object.
TreeSource::TreeSource(Content root, TreeFlavor flavor) : root_(std::move(root)), flavor_(flavor), current_(&root_) {}

Status TreeSource::read_bool(bool& out) {
  if (current_->kind != Content::Kind::Bool) {
    return std::unexpected(invalid_type(describe_unexpected(*current_), expecting::kBoolean));
  }
  out = current_->boolean;
  return {};
}

Status TreeSource::read_string(std::string& out) {
  if (current_->kind != Content::Kind::String) {
    return std::unexpected(invalid_type(describe_unexpected(*current_), expecting::kString));
  }
  out = current_->text;
  return {};
}

// Only the kind is checked here. Whether the number fits the target type is decided by the caller,
// as read_integer does with its limits.
Expected<Number> TreeSource::read_number(std::string_view expecting) {
  switch (current_->kind) {
    case Content::Kind::Unsigned:
    case Content::Kind::Signed:
    case Content::Kind::Float: return current_->number;
    default: return std::unexpected(invalid_type(describe_unexpected(*current_), expecting));
  }
}

// Only a question: current_ stays put, so an optional that is not null can go on to read the same
// node.
Expected<bool> TreeSource::read_null() { return current_->kind == Content::Kind::Null; }

Status TreeSource::read_any(nlohmann::json& out) {
  content_to_json(*current_, out);
  return {};
}

// Nothing to pass over: the next position is kept in the enclosing frame, not in the value.
Status TreeSource::skip() { return {}; }

Status TreeSource::begin(Content::Kind kind, std::string_view expecting) {
  // The kind is checked before the push, so a failed begin leaves no frame behind and must not be
  // followed by end.
  if (current_->kind != kind) return std::unexpected(invalid_type(describe_unexpected(*current_), expecting));
  frames_.push_back(Frame{current_, 0});
  return {};
}

// Accepts both shapes and reports which one it found; the caller picks the matching reader and
// passes the same form back to end.
Expected<Form> TreeSource::begin_struct(std::string_view expecting) {
  switch (current_->kind) {
    case Content::Kind::Map: frames_.push_back(Frame{current_, 0}); return Form::Map;
    case Content::Kind::Seq: frames_.push_back(Frame{current_, 0}); return Form::Seq;
    default: return std::unexpected(invalid_type(describe_unexpected(*current_), expecting));
  }
}

Status TreeSource::begin_seq() { return begin(Content::Kind::Seq, expecting::kSequence); }

Status TreeSource::begin_map_as(std::string_view expecting) { return begin(Content::Kind::Map, expecting); }

// Needs an open sequence frame. Each frame has its own position, so after the inner array of [[1,
// 2], 3] is closed, the outer one continues at 3. At the end, current_ is left where it was.
Expected<bool> TreeSource::next_element() {
  Frame& frame = frames_.back();
  if (frame.position >= frame.node->items.size()) return false;
  current_ = &frame.node->items[frame.position++];
  return true;
}

Expected<bool> TreeSource::next_key(std::string& key) {
  Frame& frame = frames_.back();
  if (frame.position >= frame.node->entries.size()) return false;
  const ContentEntry& entry = frame.node->entries[frame.position++];
  key = entry.key;
  // Key and value are selected together, which is why begin_value has nothing left to do.
  current_ = &entry.value;
  return true;
}

Status TreeSource::begin_value() { return {}; }

Status TreeSource::end(Form form, Status inner) {
  // Copied because the pop destroys the original. The pop happens even when inner failed, which
  // keeps the stack matched to the open containers, and the inner error takes priority over
  // leftovers.
  const Frame frame = frames_.back();
  frames_.pop_back();
  if (!inner) return inner;
  const bool seq = form == Form::Seq;
  const std::size_t total = seq ? frame.node->items.size() : frame.node->entries.size();
  // Position never passes the total, so a difference means unread members. Reading [1, 2, 3] as
  // two values gives total 3 and position 2: the Value flavor expects "fewer elements in array",
  // the Content flavor "2 elements in sequence".
  if (frame.position == total) return {};
  // Members left over after the reader stopped taking them.
  if (flavor_ == TreeFlavor::Value) {
    return std::unexpected(invalid_length(total, seq ? "fewer elements in array" : "fewer elements in map"));
  }
  return std::unexpected(invalid_length(total, count_in(frame.position, seq ? "sequence" : "map")));
}

// Pushes no frame. "copy" yields the name with object_form false; {"copy": null} yields the same
// name with true and remembers the null in enum_value_ for end_enum.
Expected<EnumToken> TreeSource::begin_enum() {
  if (current_->kind == Content::Kind::String) return EnumToken{current_->text, false};
  if (current_->kind != Content::Kind::Map) {
    return std::unexpected(invalid_type(describe_unexpected(*current_), expecting::kStringOrMap));
  }
  if (current_->entries.size() != 1) {
    return std::unexpected(invalid_value(unexpected::kMap, expecting::kMapWithSingleKey));
  }
  enum_value_ = &current_->entries.front().value;
  return EnumToken{current_->entries.front().key, true};
}

Status TreeSource::end_enum(const EnumToken& token) {
  // object_form must be tested first, because the string form does not set enum_value_.
  if (!token.object_form || enum_value_->kind == Content::Kind::Null) return {};
  // Set-aside members also accept an empty object where a unit belongs.
  if (flavor_ == TreeFlavor::Content && enum_value_->kind == Content::Kind::Map && enum_value_->entries.empty()) {
    return {};
  }
  return std::unexpected(invalid_type(describe_unexpected(*enum_value_), expecting::kUnit));
}

Status TreeSource::buffer_value(Buffer& out) {
  // Copies the whole subtree; the tree being read stays as it is.
  out.impl().content = *current_;
  return {};
}

Expected<TaggedContent> TreeSource::read_tagged(std::string_view tag, std::string_view expecting,
                                                std::span<const std::string_view> names, bool array_form) {
  // Finds the tag's text in names; the index returned is also the index of the alternative the
  // caller will build.
  auto identify = [&](const Content& value) -> Expected<std::size_t> {
    if (value.kind != Content::Kind::String) {
      return std::unexpected(invalid_type(describe_unexpected(value), expecting::kVariantIdentifier));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == value.text) return i;
    }
    return std::unexpected(unknown_variant_error(value.text, names));
  };

  Content rest;
  std::optional<std::size_t> index;
  if (current_->kind == Content::Kind::Map) {
    rest.kind = Content::Kind::Map;
    // The tag may stand at any place among the keys. With tag "op" and names copy, move, {"src":
    // "a", "op": "move"} gives index 1 and the rest {"src": "a"}.
    for (const ContentEntry& entry : current_->entries) {
      if (entry.key != tag) {
        rest.entries.push_back(entry);
        continue;
      }
      // Tested before the second tag's value is looked at, so a repeated tag is always reported as
      // a duplicate, even with the same text.
      if (index) return std::unexpected(duplicate_field_error(tag));
      auto found = identify(entry.value);
      if (!found) return std::unexpected(std::move(found.error()));
      index = *found;
    }
  } else if (current_->kind == Content::Kind::Seq && array_form) {
    // The array form: the tag first, then the alternative's values.
    rest.kind = Content::Kind::Seq;
    // An empty array leaves index unset and ends as a missing tag below. ["copy", "a", "b"] gives
    // index 0 and the rest ["a", "b"].
    if (!current_->items.empty()) {
      auto found = identify(current_->items.front());
      if (!found) return std::unexpected(std::move(found.error()));
      index = *found;
      rest.items.assign(current_->items.begin() + 1, current_->items.end());
    }
  } else {
    return std::unexpected(invalid_type(describe_unexpected(*current_), expecting));
  }
  if (!index) return std::unexpected(missing_field_error(tag));
  // The new source owns the rest, so it does not depend on this one staying alive.
  return TaggedContent{*index, std::make_unique<TreeSource>(std::move(rest), TreeFlavor::Content)};
}

ReadError TreeSource::fix(ReadError error) { return error; }

Buffer::Buffer() : impl_(std::make_unique<Impl>()) {}
// Defined where Impl is a complete type, as unique_ptr needs that to delete it.
Buffer::~Buffer() = default;
// A moved-from Buffer has a null impl_: it may be assigned to or destroyed, but its other methods
// would dereference the null pointer.
Buffer::Buffer(Buffer&&) noexcept = default;
Buffer& Buffer::operator=(Buffer&&) noexcept = default;

std::unique_ptr<Source> Buffer::value_reader() const {
  // Reads from a copy, so each call starts afresh; read_untagged relies on this to try one
  // alternative after another on the same value.
  return std::make_unique<TreeSource>(impl_->content, TreeFlavor::Content);
}

void Buffer::append_member(std::string key, Buffer value) {
  impl_->content.kind = Content::Kind::Map;
  impl_->content.entries.push_back(ContentEntry{std::move(key), std::move(value.impl_->content)});
  // taken runs parallel to entries, one flag per member at the same index, so both must grow
  // together.
  impl_->taken.push_back(false);
}

std::unique_ptr<Source> Buffer::take_members(std::span<const std::string_view> keys) {
  Content picked;
  // Set even if nothing is picked: the flattened record then sees an empty object and can report
  // its missing fields.
  picked.kind = Content::Kind::Map;
  for (std::size_t i = 0; i < impl_->content.entries.size(); ++i) {
    // Members taken earlier are passed over, so a key goes to the first flattened record that
    // claims it. Entries are flagged and not erased, which keeps the indexes valid.
    if (impl_->taken[i]) continue;
    const ContentEntry& entry = impl_->content.entries[i];
    for (std::string_view key : keys) {
      if (entry.key != key) continue;
      // Repeated keys are all picked, leaving it to the record's reader to refuse the duplicate.
      picked.entries.push_back(entry);
      impl_->taken[i] = true;
      break;
    }
  }
  return std::make_unique<TreeSource>(std::move(picked), TreeFlavor::Content);
}

std::unique_ptr<Source> Buffer::remaining_members() const {
  Content rest;
  rest.kind = Content::Kind::Map;
  for (std::size_t i = 0; i < impl_->content.entries.size(); ++i) {
    // Nothing is marked as taken, so a second call returns the same members. After b is taken from
    // a, b, c, this yields a and c in their original order.
    if (!impl_->taken[i]) rest.entries.push_back(impl_->content.entries[i]);
  }
  return std::make_unique<TreeSource>(std::move(rest), TreeFlavor::Content);
}

}  // namespace vlm::json::detail
