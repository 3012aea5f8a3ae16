// Rewriting a JSON body by dotted paths, shared by the adapters (not part of
// the package's interface).
//
// A path is split at every "."; walking it goes to object members by exact
// name and to array elements by decimal index (an optional sign and leading
// zeros are accepted) and creates nothing on the way. Errors name the
// segment: "key \"a\" not found", "invalid index \"3\"", "cannot traverse
// into number at \"b\"", "cannot remove from string".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/protocol/protocol.h"

namespace orvel::protocol::internal {

// Sets the value at `path`: an object member is set or added, an array
// element replaced.
base::Status SetNestedValue(base::Json& root, std::string_view path, base::Json value);

// Removes the value at `path`: an object member is deleted (a missing one is
// no error), an array element taken out with the later ones moving down.
base::Status RemoveNestedValue(base::Json& root, std::string_view path);

// RebuildResponse of the adapter `name`. With `relative_to_result`, paths
// are relative to the JSON-RPC result: one that is not "result" and does not
// begin with "result." is prefixed with "result.".
base::Result<std::string> Rebuild(std::string_view body, const std::vector<Modification>& mods, std::string_view name,
                                  bool relative_to_result);

}  // namespace orvel::protocol::internal
