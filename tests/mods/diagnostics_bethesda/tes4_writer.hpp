// Plugin headers for tests, written the way the games write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vlm::diagnostics {

using Bytes = std::vector<std::uint8_t>;

// Writes plugin headers the way the games do: a TES4 record of 24 header bytes and its
// subrecords; the data size is filled in from the subrecords unless a test sets it.
class Tes4Writer {
 public:
  Tes4Writer& flags(std::uint32_t value) {
    flags_ = value;
    return *this;
  }
  Tes4Writer& data_size(std::uint32_t value) {
    data_size_ = value;
    return *this;
  }
  Tes4Writer& subrecord(std::string_view type, const Bytes& payload) {
    return subrecord_sized(type, static_cast<std::uint16_t>(payload.size()), payload);
  }
  Tes4Writer& subrecord_sized(std::string_view type, std::uint16_t size_field, const Bytes& payload) {
    data_.insert(data_.end(), type.begin(), type.end());
    put16(data_, size_field);
    data_.insert(data_.end(), payload.begin(), payload.end());
    return *this;
  }
  Tes4Writer& raw(const Bytes& bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Tes4Writer& master(std::string_view name, std::size_t trailing_nuls = 0) {
    Bytes payload(name.begin(), name.end());
    payload.push_back(0);
    payload.insert(payload.end(), trailing_nuls, 0);
    subrecord("MAST", payload);
    return subrecord("DATA", Bytes(8, 0));
  }
  Tes4Writer& xxxx(std::uint32_t next_size) {
    Bytes payload;
    put32(payload, next_size);
    return subrecord("XXXX", payload);
  }
  Bytes bytes() const {
    Bytes out{'T', 'E', 'S', '4'};
    put32(out, data_size_ ? *data_size_ : static_cast<std::uint32_t>(data_.size()));
    put32(out, flags_);
    out.resize(24, 0);
    out.insert(out.end(), data_.begin(), data_.end());
    return out;
  }

 private:
  static void put16(Bytes& b, std::uint16_t v) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
  }
  static void put32(Bytes& b, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back((v >> (8 * k)) & 0xFF);
  }
  std::uint32_t flags_ = 0;
  std::optional<std::uint32_t> data_size_;
  Bytes data_;
};

}  // namespace vlm::diagnostics
