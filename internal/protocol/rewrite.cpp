/*
 * Rewrites a JSON body by dotted paths for the adapters' RebuildResponse. ParsePath splits a path
 * into segments. Locate walks all but the last segment to reach the parent and checks the final
 * index when that parent is an array. SetNestedValue and RemoveNestedValue act on that parent.
 * Rebuild parses the body once, applies the modifications to the same tree in order, stops at the
 * first error and writes compact JSON.
 */
#include "internal/protocol/rewrite.h"

#include <limits>

#include "internal/base/text.h"
#include "internal/protocol/decode.h"

namespace orvel::protocol::internal {
namespace {

using base::Json;

// Empty segments are kept, so the result is never empty: "a..b" gives "a", "", "b", and "" gives
// one empty segment. This is why Locate may call back().
std::vector<std::string_view> ParsePath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string Kind(const Json& v) { return std::string(base::JsonKind(v)); }

base::Error InvalidIndex(std::string_view segment) { return base::Error::New("invalid index " + base::Quote(segment)); }

// The index `segment` names in an array of `size` elements.
base::Result<size_t> Index(std::string_view segment, size_t size) {
  auto n = base::ParseInt(segment);
  // The value is checked to be non-negative before the unsigned comparison. For size 3, "02" gives
  // 2, while "3" and "-1" are invalid.
  if (!n.ok() || *n < 0 || static_cast<uint64_t>(*n) >= size) return InvalidIndex(segment);
  return static_cast<size_t>(*n);
}

// Where a path's last segment points: the value that holds it and, when
// that is an array, the index (within its length). Walking creates nothing.
struct Place {
  // Points into root and is valid only until root changes.
  Json* parent;
  std::string_view last;
  size_t index = 0;
};

base::Result<Place> Locate(Json& root, std::string_view path) {
  const std::vector<std::string_view> segments = ParsePath(path);
  Json* current = &root;
  // The last segment is left for the caller, so an object member named by it may be missing.
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    if (current->is_object()) {
      auto it = current->find(segment);
      if (it == current->end()) return base::Error::New("key " + base::Quote(segment) + " not found");
      current = &*it;
    } else if (current->is_array()) {
      auto index = Index(segment, current->size());
      if (!index.ok()) return index.error();
      current = &(*current)[*index];
    } else {
      return base::Error::New("cannot traverse into " + Kind(*current) + " at " + base::Quote(segment));
    }
  }
  Place place{current, segments.back()};
  // The index is checked against the current length, so setting cannot append: index 3 of a
  // 3-element array fails.
  if (current->is_array()) {
    auto index = Index(place.last, current->size());
    if (!index.ok()) return index.error();
    place.index = *index;
  }
  return place;
}

}  // namespace

base::Status SetNestedValue(Json& root, std::string_view path, Json value) {
  auto place = Locate(root, path);
  if (!place.ok()) return place.error();
  Json& at = *place->parent;
  if (at.is_object()) {
    // operator[] adds a missing member or overwrites an existing one.
    at[std::string(place->last)] = std::move(value);
  } else if (at.is_array()) {
    at[place->index] = std::move(value);
  } else {
    // Setting into a scalar is a step further into it, as in the walk.
    return base::Error::New("cannot traverse into " + Kind(at) + " at " + base::Quote(place->last));
  }
  return {};
}

base::Status RemoveNestedValue(Json& root, std::string_view path) {
  auto place = Locate(root, path);
  if (!place.ok()) return place.error();
  Json& at = *place->parent;
  if (at.is_object()) {
    // Removing a missing member succeeds and changes nothing.
    if (auto it = at.find(place->last); it != at.end()) at.erase(it);
  } else if (at.is_array()) {
    // The later elements move down: removing "items.1" from [a, b, c] leaves [a, c].
    at.erase(at.begin() + static_cast<std::ptrdiff_t>(place->index));
  } else {
    return base::Error::New("cannot remove from " + Kind(at));
  }
  return {};
}

base::Result<std::string> Rebuild(std::string_view body, const std::vector<Modification>& mods, std::string_view name,
                                  bool relative_to_result) {
  const std::string prefix(name);
  // With no modifications the body is returned without being parsed, so even text that is not JSON
  // passes through.
  if (mods.empty()) return std::string(body);
  auto parsed = ReadObjectText(body);
  if (!parsed.ok()) return base::Error::Wrap(parsed.error(), prefix + ": rebuild response");
  // A body of JSON null holds no object to rewrite.
  if (!*parsed) return base::Error::New(prefix + ": rebuild response: json: cannot unmarshal null into object");
  Json& root = **parsed;
  for (const Modification& m : mods) {
    std::string path = m.path;
    // For example, "content.0.text" becomes "result.content.0.text", while "result" and "result.x"
    // stay as they are.
    if (relative_to_result && path != "result" && !path.starts_with("result.")) path = "result." + path;
    base::Status st;
    if (m.type == "redact") {
      // A redaction adds the member when it is missing from an object.
      st = SetNestedValue(root, path, "[REDACTED]");
    } else if (m.type == "remove") {
      st = RemoveNestedValue(root, path);
    } else if (m.type == "replace") {
      st = SetNestedValue(root, path, m.value);
    } else {
      // Unknown types are skipped without an error.
      continue;
    }
    // The error names the path as given, before any "result." prefix was added.
    if (!st.ok()) return base::Error::Wrap(st.error(), prefix + ": " + m.type + " " + m.path);
  }
  base::JsonWriter w;
  w.Value(root);
  auto out = std::move(w).Finish();
  // Writing can still fail after every modification succeeded; that error gets its own "marshal
  // response" prefix.
  if (!out.ok()) return base::Error::Wrap(out.error(), prefix + ": marshal response");
  return out;
}

}  // namespace orvel::protocol::internal
