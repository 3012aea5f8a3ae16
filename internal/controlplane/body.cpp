/*
 * Parses a request body into a JSON object: JSON null becomes an empty object, any other
 * non-object kind is an error.
 */
#include "internal/controlplane/body.h"

namespace orvel::controlplane {

base::Result<base::Json> DecodeObjectBody(const httpserver::Request& req) {
  auto parsed = base::ParseJson(req.body);
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return base::Json::object();
  if (!parsed->is_object()) return base::JsonKindError(*parsed, "body", "object");
  return parsed;
}

}  // namespace orvel::controlplane
