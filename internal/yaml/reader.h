// The one YAML reader of the system: rule packs and the agent's
// configuration both read their documents through it.
//
// yaml-cpp parses; the tree is then checked before anyone walks it, so a
// caller may walk it recursively:
//   - nesting at most kMaxDepth levels below the top and at most kMaxNodes
//     nodes, counting a node reached through an alias each time it is
//     reached (an alias inside its own anchor would otherwise be a cycle,
//     and a few levels of repeated aliases an exponential tree);
//   - no mapping holds the same scalar key twice (not valid YAML, and
//     otherwise one of the two values would silently win);
//   - the text is UTF-8 (a pack in another encoding would load under
//     different identifiers) and holds no NUL byte (yaml-cpp would read
//     one in a plain scalar as an escape; YAML writes it "\0" in a
//     double-quoted scalar).
//
//   auto doc = yaml::Parse(text);
//   if (!doc.ok()) return doc.error();  // "yaml: line 3: ..."
//   for (const auto& kv : *doc) ...
#pragma once

#include <cstddef>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "internal/base/result.h"

namespace orvel::yaml {

inline constexpr int kMaxDepth = 64;
inline constexpr size_t kMaxNodes = size_t{1} << 16;

// Parses one YAML document. A document without content is a null node.
// Errors start with "yaml: "; those tied to a place name its line
// ("yaml: line 2: end of sequence flow not found").
base::Result<YAML::Node> Parse(std::string_view text);

}  // namespace orvel::yaml
