// How each supported member type is read from a Source and written to a Writer. Records, enums
// and tagged unions follow their descriptions (core/json/describe.hpp); everything else is fixed here.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>
#include <memory>

#include "core/json/describe.hpp"
#include "core/json/detail/source.hpp"
#include "core/json/detail/writer.hpp"

namespace vlm::json::detail {

template <class T>
Status read_value(Source& src, T& out);
template <class T>
void write_value(Writer& w, const T& value);

template <class T>
inline constexpr bool always_false_v = false;

// The expected-type texts of the integer visitors ("u32", "i64"...).
template <class T>
constexpr std::string_view integer_name() {
  constexpr bool is_signed = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return is_signed ? "i8" : "u8";
    case 2: return is_signed ? "i16" : "u16";
    case 4: return is_signed ? "i32" : "u32";
    default: return is_signed ? "i64" : "u64";
  }
}

// ---------------------------------------------------------------------------------------------
// Records

template <class T>
constexpr auto record_fields() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                    Record<T>::fields);
}

template <class T>
inline constexpr auto kFieldNames = record_fields<T>();

// The second key of each member ("" when it has none).
template <class T>
inline constexpr auto kFieldOtherNames = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.other_name...}; }, Record<T>::fields);

template <class T>
inline constexpr auto kFieldFlattened =
    std::apply([](const auto&... f) { return std::array<bool, sizeof...(f)>{f.flattened...}; }, Record<T>::fields);

template <class T>
constexpr bool has_flattened() {
  for (bool flat : kFieldFlattened<T>) {
    if (flat) return true;
  }
  return false;
}

// Which member a key names: its own key or its second one, never a flattened member.
template <class T>
constexpr std::size_t field_index(std::string_view key) {
  constexpr auto& names = kFieldNames<T>;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (kFieldFlattened<T>[i]) continue;
    if (names[i] == key || (!kFieldOtherNames<T>[i].empty() && kFieldOtherNames<T>[i] == key)) return i;
  }
  return names.size();
}

template <class T>
constexpr UnknownKeys unknown_keys() {
  if constexpr (requires { Record<T>::unknown; }) {
    return Record<T>::unknown;
  } else {
    return UnknownKeys::Refuse;
  }
}

// "struct Name", unless the record names itself otherwise (e.g. "struct variant Op::Copy").
template <class T>
std::string record_expecting() {
  if constexpr (requires { Record<T>::expecting; }) {
    return std::string(Record<T>::expecting);
  } else {
    return "struct " + std::string(Record<T>::name);
  }
}

template <class T, class F>
Status read_field(Source& src, T& out, const F& f) {
  using M = typename F::Member;
  M value{};
  if (auto s = read_value(src, value); !s) return s;
  out.*(f.member) = std::move(value);
  return {};
}

template <class T, std::size_t... I>
Status read_field_at(Source& src, T& out, std::size_t index, std::index_sequence<I...>) {
  Status result;
  (void)((index == I ? (result = read_field(src, out, std::get<I>(Record<T>::fields)), true) : false) || ...);
  return result;
}

// After the object: a field that never came is none (optional), keeps its default (defaulted), or
// ends reading with "missing field", checked in declaration order.
template <class T, std::size_t... I>
Status check_absent(const std::array<bool, sizeof...(I)>& seen, std::index_sequence<I...>) {
  Status result;
  [[maybe_unused]] auto one = [&](std::size_t index, const auto& f) -> bool {
    using M = typename std::decay_t<decltype(f)>::Member;
    if (seen[index] || f.flattened || (is_optional_v<M> && !f.present) || f.defaulted) return true;
    result = std::unexpected(missing_field_error(f.name));
    return false;
  };
  (void)(one(I, std::get<I>(Record<T>::fields)) && ...);
  return result;
}

// The keys a flattened record takes from the members set aside: its own and their second names.
template <class M>
std::vector<std::string_view> flattened_keys() {
  std::vector<std::string_view> keys(kFieldNames<M>.begin(), kFieldNames<M>.end());
  for (std::string_view other : kFieldOtherNames<M>) {
    if (!other.empty()) keys.push_back(other);
  }
  return keys;
}

// A keyed table. Unlike a plain map, our tables refuse a key given twice, as records do; the
// catch-all table of a flattened record instead lets the later of a repeated key win.
enum class RepeatedKey : std::uint8_t { Refuse, LaterWins };

template <class M>
Status read_table(Source& src, M& out, RepeatedKey repeated) {
  if (auto s = src.begin_map(); !s) return s;
  Status inner;
  std::string key;
  for (;;) {
    auto more = src.next_key(key);
    if (!more) {
      inner = std::unexpected(std::move(more.error()));
      break;
    }
    if (!*more) break;
    if (repeated == RepeatedKey::Refuse && out.contains(key)) {
      inner = std::unexpected(duplicate_field_error(key));
      break;
    }
    typename M::mapped_type element{};
    inner = src.begin_value();
    if (inner) inner = read_value(src, element);
    if (!inner) break;
    out.insert_or_assign(key, std::move(element));
  }
  return src.end(Form::Map, std::move(inner));
}

// Flattened members read, in declaration order, from the members the record set aside: a record
// takes its own keys out of them; a tagged union or a keyed table reads all that are left.
template <class T, std::size_t... I>
Status read_flattened(Buffer& set_aside, T& out, std::index_sequence<I...>) {
  Status result;
  [[maybe_unused]] auto one = [&](const auto& f) -> bool {
    using M = typename std::decay_t<decltype(f)>::Member;
    if constexpr (DescribedRecord<M> || DescribedUnion<M> || is_string_map_v<M>) {
      if (!f.flattened) return true;
      if constexpr (DescribedRecord<M>) {
        const auto keys = flattened_keys<M>();
        result = read_field(*set_aside.take_members(keys), out, f);
      } else if constexpr (DescribedUnion<M>) {
        result = read_field(*set_aside.remaining_members(), out, f);
      } else {
        result = read_table(*set_aside.remaining_members(), out.*(f.member), RepeatedKey::LaterWins);
      }
    }
    return result.has_value();
  };
  (void)(one(std::get<I>(Record<T>::fields)) && ...);
  return result;
}

template <class T>
Status read_record_map(Source& src, T& out) {
  constexpr auto& names = kFieldNames<T>;
  constexpr std::size_t count = names.size();
  std::array<bool, count> seen{};
  [[maybe_unused]] Buffer set_aside;
  std::string key;
  for (;;) {
    auto more = src.next_key(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    const std::size_t index = field_index<T>(key);
    if (index == count) {
      if constexpr (has_flattened<T>()) {
        if (auto s = src.begin_value(); !s) return s;
        Buffer value;
        if (auto s = src.buffer_value(value); !s) return s;
        set_aside.append_member(key, std::move(value));
        continue;
      } else if constexpr (unknown_keys<T>() == UnknownKeys::Refuse) {
        return std::unexpected(unknown_field_error(key, names));
      } else {
        if (auto s = src.begin_value(); !s) return s;
        if (auto s = src.skip(); !s) return s;
        continue;
      }
    }
    if (seen[index]) return std::unexpected(duplicate_field_error(names[index]));
    seen[index] = true;
    if (auto s = src.begin_value(); !s) return s;
    if (auto s = read_field_at(src, out, index, std::make_index_sequence<count>{}); !s) return s;
  }
  if (auto s = check_absent<T>(seen, std::make_index_sequence<count>{}); !s) return s;
  if constexpr (has_flattened<T>()) return read_flattened(set_aside, out, std::make_index_sequence<count>{});
  return {};
}

// The array form: values in declaration order. A defaulted field may be missing at the end; any
// other missing value is "invalid length"; a surplus value is refused by the reader's closing.
template <class T, std::size_t... I>
Status read_record_seq(Source& src, T& out, std::index_sequence<I...>) {
  Status result;
  [[maybe_unused]] auto one = [&](std::size_t index, const auto& f) -> bool {
    auto more = src.next_element();
    if (!more) {
      result = std::unexpected(std::move(more.error()));
      return false;
    }
    if (!*more) {
      if (f.defaulted) return true;
      result = std::unexpected(record_length_error(index, record_expecting<T>(), sizeof...(I)));
      return false;
    }
    result = read_field(src, out, f);
    return result.has_value();
  };
  (void)(one(I, std::get<I>(Record<T>::fields)) && ...);
  return result;
}

template <class T>
Status read_record(Source& src, T& out) {
  if constexpr (has_flattened<T>()) {
    // Its members are not in one fixed order, so there is no array form.
    if (auto s = src.begin_map_as(record_expecting<T>()); !s) return s;
    return src.end(Form::Map, read_record_map(src, out));
  }
  auto form = src.begin_struct(record_expecting<T>());
  if (!form) return std::unexpected(std::move(form.error()));
  constexpr std::size_t count = kFieldNames<T>.size();
  Status inner = *form == Form::Map ? read_record_map(src, out)
                                    : read_record_seq(src, out, std::make_index_sequence<count>{});
  return src.end(*form, std::move(inner));
}

// The members of a value written inside an enclosing object (a flattened member).
template <class T>
void write_members(Writer& w, const T& value);

template <class T, class F>
void write_field(Writer& w, const T& record, const F& f) {
  using M = typename F::Member;
  const M& value = record.*(f.member);
  if constexpr (is_optional_v<M>) {
    if (f.write == WritePolicy::OmitIfNone && !value) return;
  }
  if constexpr (requires { value.empty(); }) {
    if (f.write == WritePolicy::OmitIfEmpty && value.empty()) return;
  }
  if constexpr (DescribedRecord<M> || DescribedUnion<M> || is_string_map_v<M>) {
    if (f.flattened) {
      write_members(w, value);
      return;
    }
  }
  w.key(f.name);
  write_value(w, value);
}

template <class T>
void write_record_fields(Writer& w, const T& record) {
  std::apply([&](const auto&... f) { (write_field(w, record, f), ...); }, Record<T>::fields);
}

// ---------------------------------------------------------------------------------------------
// Enums: the enumerators are 0..N-1 in the order of Enum<T>::names.

template <class T>
std::span<const std::string_view> enum_names() {
  return std::span<const std::string_view>(Enum<T>::names);
}

template <class T>
Status read_enum(Source& src, T& out) {
  auto token = src.begin_enum();
  if (!token) return std::unexpected(std::move(token.error()));
  const auto names = enum_names<T>();
  std::size_t index = 0;
  while (index < names.size() && names[index] != token->name) ++index;
  if (index == names.size()) return std::unexpected(src.fix(unknown_variant_error(token->name, names)));
  out = static_cast<T>(index);
  return src.end_enum(*token);
}

template <class T>
std::string_view enum_text(T value) {
  const auto names = enum_names<T>();
  const auto index = static_cast<std::size_t>(value);
  // An enumerator missing from its Enum<> description is a defect of the program, and writing
  // some other text in its place would corrupt stored records, so stop here.
  if (index >= names.size()) std::abort();
  return names[index];
}

// ---------------------------------------------------------------------------------------------
// Tagged unions: std::variant<A, B...> (or a type derived from one) whose alternatives are records.

template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);
template <class U>
using VariantOf = decltype(variant_base(std::declval<const U&>()));

template <class U, std::size_t... I>
Status read_alternative(Source& rest, std::size_t index, U& out, std::index_sequence<I...>) {
  using V = VariantOf<U>;
  Status result;
  auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    std::variant_alternative_t<J, V> alternative{};
    result = read_record(rest, alternative);
    if (result) static_cast<V&>(out).template emplace<J>(std::move(alternative));
  };
  (void)((index == I ? (one(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
  return result;
}

template <class U>
constexpr bool union_array_form() {
  if constexpr (requires { TaggedUnion<U>::array_form; }) {
    return TaggedUnion<U>::array_form;
  } else {
    return true;
  }
}

template <class U>
Status read_union(Source& src, U& out) {
  using Desc = TaggedUnion<U>;
  constexpr std::size_t count = std::variant_size_v<VariantOf<U>>;
  static_assert(std::size(Desc::names) == count, "one tag text per alternative");
  const std::string expecting = "internally tagged enum " + std::string(Desc::name);
  auto tagged = src.read_tagged(Desc::tag, expecting, std::span<const std::string_view>(Desc::names), union_array_form<U>());
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_alternative(*tagged->rest, tagged->index, out, std::make_index_sequence<count>{});
}

// The tag comes first, then the alternative's own keys.
template <class U>
void write_union(Writer& w, const U& value) {
  w.begin_object();
  write_members(w, value);
  w.end_object();
}

template <class T>
void write_members(Writer& w, const T& value) {
  if constexpr (DescribedRecord<T>) {
    write_record_fields(w, value);
  } else if constexpr (DescribedUnion<T>) {
    using Desc = TaggedUnion<T>;
    std::visit(
        [&](const auto& alternative) {
          w.key(Desc::tag);
          w.string(Desc::names[static_cast<const VariantOf<T>&>(value).index()]);
          write_record_fields(w, alternative);
        },
        static_cast<const VariantOf<T>&>(value));
  } else {
    for (const auto& [key, element] : value) {
      w.key(key);
      write_value(w, element);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Untagged unions: each alternative tried in order on the value read whole.

template <class U, std::size_t... I>
bool read_first_alternative(const Buffer& kept, U& out, std::index_sequence<I...>) {
  using V = VariantOf<U>;
  auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    std::variant_alternative_t<J, V> alternative{};
    const auto reader = kept.value_reader();
    if (!read_value(*reader, alternative)) return false;
    static_cast<V&>(out).template emplace<J>(std::move(alternative));
    return true;
  };
  return (one(std::integral_constant<std::size_t, I>{}) || ...);
}

template <class U>
Status read_untagged(Source& src, U& out) {
  Buffer kept;
  if (auto s = src.buffer_value(kept); !s) return s;
  constexpr std::size_t count = std::variant_size_v<VariantOf<U>>;
  if (read_first_alternative(kept, out, std::make_index_sequence<count>{})) return {};
  return std::unexpected(untagged_mismatch_error(Untagged<U>::name));
}

// A converted type: its representation read, then checked; the refusal carries no place of its
// own and is placed where the enclosing object or array ends.
template <class T>
Status read_converted(Source& src, T& out) {
  typename Converted<T>::Repr repr{};
  if (auto s = read_value(src, repr); !s) return s;
  auto value = Converted<T>::from(std::move(repr));
  if (!value) return std::unexpected(ReadError{std::move(value.error())});
  out = std::move(*value);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Dispatch

template <class T>
Status read_integer(Source& src, T& out) {
  auto n = src.read_number(integer_name<T>());
  if (!n) return std::unexpected(std::move(n.error()));
  if constexpr (std::is_signed_v<T>) {
    auto v = number_to_signed(*n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>());
    if (!v) return std::unexpected(src.fix(std::move(v.error())));
    out = static_cast<T>(*v);
  } else {
    auto v = number_to_unsigned(*n, std::numeric_limits<T>::max(), integer_name<T>());
    if (!v) return std::unexpected(src.fix(std::move(v.error())));
    out = static_cast<T>(*v);
  }
  return {};
}

template <class T>
Status read_value(Source& src, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return src.read_bool(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return src.read_string(out);
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(src, out);
  } else if constexpr (std::is_same_v<T, double>) {
    auto n = src.read_number("f64");
    if (!n) return std::unexpected(std::move(n.error()));
    out = number_to_double(*n);
    return {};
  } else if constexpr (is_optional_v<T>) {
    auto null = src.read_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
      out.reset();
      return {};
    }
    typename T::value_type value{};
    if (auto s = read_value(src, value); !s) return s;
    out = std::move(value);
    return {};
  } else if constexpr (is_vector_v<T>) {
    if (auto s = src.begin_seq(); !s) return s;
    Status inner;
    for (;;) {
      auto more = src.next_element();
      if (!more) {
        inner = std::unexpected(std::move(more.error()));
        break;
      }
      if (!*more) break;
      typename T::value_type element{};
      inner = read_value(src, element);
      if (!inner) break;
      out.push_back(std::move(element));
    }
    return src.end(Form::Seq, std::move(inner));
  } else if constexpr (is_std_array_v<T>) {
    // Exactly N values: fewer is "invalid length", more is refused when the array closes.
    if (auto s = src.begin_seq(); !s) return s;
    Status inner;
    for (std::size_t i = 0; i < out.size() && inner; ++i) {
      auto more = src.next_element();
      if (!more) {
        inner = std::unexpected(std::move(more.error()));
      } else if (!*more) {
        inner = std::unexpected(fixed_array_length_error(i, out.size()));
      } else {
        inner = read_value(src, out[i]);
      }
    }
    return src.end(Form::Seq, std::move(inner));
  } else if constexpr (is_string_map_v<T>) {
    return read_table(src, out, RepeatedKey::Refuse);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return src.read_any(out);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return read_raw(src, out);
  } else if constexpr (ConvertedType<T>) {
    return read_converted(src, out);
  } else if constexpr (DescribedUntagged<T>) {
    return read_untagged(src, out);
  } else if constexpr (DescribedEnum<T>) {
    return read_enum(src, out);
  } else if constexpr (DescribedRecord<T>) {
    return read_record(src, out);
  } else if constexpr (DescribedUnion<T>) {
    return read_union(src, out);
  } else {
    static_assert(always_false_v<T>, "no JSON description for this type");
  }
}

template <class T>
void write_value(Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    w.integer(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_same_v<T, double>) {
    w.number(value);
  } else if constexpr (is_optional_v<T>) {
    if (value) {
      write_value(w, *value);
    } else {
      w.null();
    }
  } else if constexpr (is_vector_v<T>) {
    w.begin_array();
    for (const typename T::value_type& element : value) write_value(w, element);
    w.end_array();
  } else if constexpr (is_std_array_v<T>) {
    w.begin_array();
    for (const auto& element : value) write_value(w, element);
    w.end_array();
  } else if constexpr (is_string_map_v<T>) {
    w.begin_object();
    for (const auto& [key, element] : value) {
      w.key(key);
      write_value(w, element);
    }
    w.end_object();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.json(value);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    w.raw(value.text);
  } else if constexpr (ConvertedType<T>) {
    write_value(w, Converted<T>::to(value));
  } else if constexpr (DescribedUntagged<T>) {
    std::visit([&](const auto& alternative) { write_value(w, alternative); }, static_cast<const VariantOf<T>&>(value));
  } else if constexpr (DescribedEnum<T>) {
    w.string(enum_text(value));
  } else if constexpr (DescribedRecord<T>) {
    w.begin_object();
    write_record_fields(w, value);
    w.end_object();
  } else if constexpr (DescribedUnion<T>) {
    write_union(w, value);
  } else {
    static_assert(always_false_v<T>, "no JSON description for this type");
  }
}

// Reads any value into its compact text.
Status read_raw(Source& src, RawJson& out);

// Entry points of the text and tree readers; `body` reads the top value.
Status read_text(std::string_view text, Status (*body)(Source&, void*), void* context);
Status read_tree(const nlohmann::json& value, Status (*body)(Source&, void*), void* context);
// The value form of a compact text this module wrote.
void compact_to_value(std::string_view text, nlohmann::json& out);

}  // namespace vlm::json::detail
