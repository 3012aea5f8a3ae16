/*
 * Returns the value as text by testing each variant alternative in turn; the double branch comes
 * last and is reached only when no other alternative matched.
 */
#include "internal/telemetry/attributes.h"

#include "internal/base/text.h"

namespace orvel::telemetry {

std::string Attribute::Text() const {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  if (const auto* integer = std::get_if<int64_t>(&value)) return std::to_string(*integer);
  return base::FormatFloat(std::get<double>(value));
}

}  // namespace orvel::telemetry
