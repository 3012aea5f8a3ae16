// The resource: attributes of the entity that produces the telemetry
// (service name and version and whatever the environment adds), attached to
// every exported span and to the metrics as "target_info".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/env.h"
#include "internal/telemetry/attributes.h"

namespace orvel::telemetry {

struct Resource {
  Attributes attributes;  // in ascending order of key, each key once
};

// Reads a list as the standard variables write it: "key1=value1,key2=value2"
// with blanks around each part trimmed and percent-encoded values. Appends
// the pairs to `out`; pairs that are not key=value or whose encoding is
// broken are left out, and their count is returned.
int ParseKeyValueList(std::string_view text, std::vector<std::pair<std::string, std::string>>& out);

// The attributes of the standard OpenTelemetry environment variables,
// overlaid by `own` (which wins on a conflict): first OTEL_RESOURCE_ATTRIBUTES,
// key=value pairs separated by "," with percent-encoded values and blanks
// around each part trimmed, then OTEL_SERVICE_NAME as "service.name". Pairs
// that are not key=value, or whose encoding is broken, are left out; their
// count goes to `*skipped` when given (their text is never repeated, since
// values may be private).
Resource MakeResource(const base::EnvLookup& env, const Attributes& own, int* skipped = nullptr);

}  // namespace orvel::telemetry
