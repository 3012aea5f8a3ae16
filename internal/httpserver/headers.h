// HTTP header fields: an ordered list of (name, value) pairs whose names
// compare without regard to ASCII case, as HTTP defines them.
//
//   Headers h;
//   h.Set("Content-Type", "application/json");   // replaces every earlier value
//   h.Add("Set-Cookie", "a=1; Path=/");           // keeps earlier values
//   std::string_view ct = h.Get("content-type");  // "application/json"; "" when absent
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::httpserver {

// True when `a` and `b` are equal under ASCII case folding.
bool EqualFoldASCII(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`; empty when the field is absent.
  std::string_view Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of `name` by `value` (kept at the first one's place).
  void Set(std::string_view name, std::string_view value);
  // Appends a value.
  void Add(std::string_view name, std::string_view value);
  // Removes every value of `name`.
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace orvel::httpserver
