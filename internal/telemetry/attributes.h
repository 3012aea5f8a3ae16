// Attributes of a resource, a span or a measurement: a key and a value that
// is a text, a boolean, a 64-bit integer or a double.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace orvel::telemetry {

struct Attribute {
  using Value = std::variant<std::string, bool, int64_t, double>;

  Attribute(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  Attribute(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attribute(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attribute(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attribute(std::string k, std::string&& v) : key(std::move(k)), value(std::move(v)) {}
  Attribute(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attribute(std::string k, double v) : key(std::move(k)), value(v) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Attribute(std::string k, I v)
      : key(std::move(k)), value(static_cast<int64_t>(v)) {}

  // The value as text: integers in decimal, doubles in their shortest form,
  // booleans as "true" or "false".
  std::string Text() const;

  friend bool operator==(const Attribute&, const Attribute&) = default;

  std::string key;
  Value value;
};

using Attributes = std::vector<Attribute>;

}  // namespace orvel::telemetry
