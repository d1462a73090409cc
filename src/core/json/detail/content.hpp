// Internal to the json module: a parsed JSON value that keeps every member in text order,
// duplicates included, and the tree reader over it.
//
// A tagged object must be read whole before its tag can choose the alternative, so its other
// members are set aside as Content and the alternative is read from there. In-memory values
// (from_value) are read the same way. The deserializer we match reads these two kinds of tree
// with slightly different texts in two places, so the tree reader has a flavour for each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json/detail/source.hpp"

namespace vlm::json::detail {

struct ContentEntry;

struct Content {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Seq, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  Number number;
  std::string text;
  std::vector<Content> items;
  std::vector<ContentEntry> entries;
};

struct ContentEntry {
  std::string key;
  Content value;
};

// How the unexpected value is named in "invalid type" texts.
std::string describe_unexpected(const Content& value);

// A key given twice: the last one wins, as in any plain JSON value.
void content_to_json(const Content& content, nlohmann::json& out);
Content json_to_content(const nlohmann::json& value);

struct Buffer::Impl {
  Content content;          // the kept value, or the object of kept members
  std::vector<bool> taken;  // per member of the kept object
};

enum class TreeFlavor : std::uint8_t {
  Value,    // an in-memory value passed to from_value
  Content,  // the members of a tagged object set aside while reading
};

class TreeSource final : public Source {
 public:
  TreeSource(Content root, TreeFlavor flavor);
  // The reader points into its own tree.
  TreeSource(const TreeSource&) = delete;
  TreeSource& operator=(const TreeSource&) = delete;

  Status read_bool(bool& out) override;
  Status read_string(std::string& out) override;
  Expected<Number> read_number(std::string_view expecting) override;
  Expected<bool> read_null() override;
  Status read_any(nlohmann::json& out) override;
  Status skip() override;
  Expected<Form> begin_struct(std::string_view expecting) override;
  Status begin_seq() override;
  Status begin_map_as(std::string_view expecting) override;
  Expected<bool> next_element() override;
  Expected<bool> next_key(std::string& key) override;
  Status begin_value() override;
  Status end(Form form, Status inner) override;
  Expected<EnumToken> begin_enum() override;
  Status end_enum(const EnumToken& token) override;
  Status buffer_value(Buffer& out) override;
  Expected<TaggedContent> read_tagged(std::string_view tag, std::string_view expecting,
                                      std::span<const std::string_view> names, bool array_form) override;
  ReadError fix(ReadError error) override;

 private:
  struct Frame {
    const Content* node;
    std::size_t position;
  };

  Status begin(Content::Kind kind, std::string_view expecting);

  Content root_;
  TreeFlavor flavor_;
  const Content* current_;
  std::vector<Frame> frames_;
  const Content* enum_value_ = nullptr;
};

}  // namespace vlm::json::detail
