// Reading of decoded bodies shared by the adapters (not part of the
// package's interface).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/protocol/protocol.h"

namespace orvel::protocol::internal {

// Text that must hold one JSON object, read with numbers as doubles; none
// for JSON null. Any other value is an error.
base::Result<std::optional<base::Json>> ReadObjectText(std::string_view text);

// A body read into a record: as ReadObjectText, but JSON null reads as an
// empty object (null leaves a record as it was).
base::Result<base::Json> ReadBody(std::string_view body);

// The member `name` that must be an object, or null when it is missing or
// JSON null.
base::Result<const base::Json*> ObjectMember(const base::Json& obj, std::string_view name);

// The member `name` that must be an array, or null when it is missing or
// JSON null.
base::Result<const base::Json*> ArrayMember(const base::Json& obj, std::string_view name);

// An element of a list of records must be an object (JSON null reads as a
// record with every field empty).
base::Status CheckRecord(const base::Json& element, std::string_view field);

// A JSON object member kept as the record's free-form object: none when it
// is missing or null.
base::Result<std::optional<base::Json>> FreeObject(const base::Json& obj, std::string_view name);

// One tool record (an object, or null for a tool with every field empty):
// `name`, `description` and the input schema under `schema_key`.
base::Result<NormalizedTool> ReadTool(const base::Json& record, std::string_view schema_key, std::string_view protocol);

// A list of tool records (`list` may be null: no tools).
base::Result<std::vector<NormalizedTool>> ReadTools(const base::Json* list, std::string_view schema_key,
                                                    std::string_view protocol);

// The text form of an identifier: a string as itself, true or false, a
// number in its shortest form ("42", "0.5", "1e+06"), "<nil>" for a missing
// or null one; objects and arrays as compact JSON.
std::string IdText(const base::Json* id);

// Compact JSON of a free-form value (members sorted by name); "null" for an
// absent one.
base::Result<std::string> WriteCompact(const std::optional<base::Json>& value);

}  // namespace orvel::protocol::internal
