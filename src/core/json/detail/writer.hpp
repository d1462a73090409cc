// The writing side as the record templates see it: a compact JSON writer over a byte sink. The
// same writer feeds a growing string (the compact text) or a SHA-256 computation (the digest),
// so the digest is always the digest of exactly the text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vlm::json::detail {

class Sink {
 public:
  virtual ~Sink();
  virtual void append(std::string_view bytes) = 0;
};

// Appends to a caller's string.
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void append(std::string_view bytes) override { out_.append(bytes); }

 private:
  std::string& out_;
};

// Feeds SHA-256 (OpenSSL EVP) in whole 64-byte blocks as bytes arrive; no copy of the text is kept.
class DigestSink final : public Sink {
 public:
  DigestSink();
  ~DigestSink() override;
  DigestSink(const DigestSink&) = delete;
  DigestSink& operator=(const DigestSink&) = delete;

  void append(std::string_view bytes) override;
  std::array<std::uint8_t, 32> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Compact JSON: no whitespace; commas and colons placed by the writer. Strings escape only `"`,
// `\`, and characters below U+0020 (\b \t \n \f \r by name, the rest as \u00xx); every other byte
// is copied. Floats take their shortest round-trip form ("1.0", "1e16", "0.1"); a NaN or infinity
// is written as null.
class Writer {
 public:
  explicit Writer(Sink& sink) : sink_(sink) {}

  void null();
  void boolean(bool value);
  void integer(std::uint64_t value);
  void integer(std::int64_t value);
  void number(double value);
  void string(std::string_view value);
  void begin_object();
  void key(std::string_view key);
  void end_object();
  void begin_array();
  void end_array();
  // A whole value; objects in the value's own key order.
  void json(const nlohmann::json& value);
  // A compact JSON text this module produced, copied as it stands.
  void raw(std::string_view compact);

 private:
  void before_value();
  void quoted(std::string_view text);

  Sink& sink_;
  bool need_comma_ = false;
};

}  // namespace vlm::json::detail
