#include "internal/yaml/reader.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/text.h"

namespace orvel::yaml {
namespace {

using base::Error;

Error AtLine(size_t line, std::string_view what) {
  return Error::New("yaml: line " + std::to_string(line) + ": " + std::string(what));
}

size_t LineOf(std::string_view text, size_t offset) {
  size_t line = 1;
  for (size_t i = 0; i < offset; ++i) line += text[i] == '\n';
  return line;
}

// Walks the tree depth first without recursion.
base::Status Check(const YAML::Node& root) {
  struct Item {
    YAML::Node node;
    int depth;
  };
  std::vector<Item> stack{{root, 0}};
  size_t nodes = 0;
  std::unordered_map<std::string_view, int> keys;  // of the mapping being checked: key to its line
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (item.depth > kMaxDepth) return Error::New("yaml: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    if (++nodes > kMaxNodes) return Error::New("yaml: document has more than " + std::to_string(kMaxNodes) + " nodes");
    if (item.node.IsSequence()) {
      for (const YAML::Node& child : item.node) stack.push_back({child, item.depth + 1});
    } else if (item.node.IsMap()) {
      keys.clear();
      for (const auto& kv : item.node) {
        if (kv.first.IsScalar()) {
          auto [it, fresh] = keys.emplace(kv.first.Scalar(), kv.first.Mark().line + 1);
          if (!fresh) {
            return AtLine(kv.first.Mark().line + 1, "mapping key " + base::Quote(kv.first.Scalar()) +
                                                        " already defined at line " + std::to_string(it->second));
          }
        } else {
          stack.push_back({kv.first, item.depth + 1});
        }
        stack.push_back({kv.second, item.depth + 1});
      }
    }
  }
  return {};
}

}  // namespace

base::Result<YAML::Node> Parse(std::string_view text) {
  if (size_t bad = base::FirstInvalidUTF8(text); bad != std::string_view::npos) {
    return AtLine(LineOf(text, bad), "invalid UTF-8");
  }
  // yaml-cpp reads a NUL byte in a plain scalar as the start of an escape
  // ("id: a<NUL>N" loads as a lone byte 0x85, past the check above). YAML
  // takes it only escaped, as "\0" in a double-quoted scalar.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return AtLine(LineOf(text, nul), "NUL character (write it as \"\\0\" in a double-quoted scalar)");
  }
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return AtLine(e.mark.line + 1, e.msg);
  }
  if (base::Status st = Check(root); !st.ok()) return st.error();
  return root;
}

}  // namespace orvel::yaml
