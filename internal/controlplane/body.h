// Request bodies of the REST handlers. The HTTP server has already read the
// body whole and refused one above its limit (413), so a handler only
// decodes: one JSON object, read strictly enough that a value of the wrong
// kind is the handler's 400, never an exception.
//
//   auto body = DecodeObjectBody(req);
//   if (!body.ok()) return WriteJSONError(res, 400, "invalid request body");
//   std::string status;
//   if (!base::ReadMember(*body, "status", status).ok()) return WriteJSONError(res, 400, "invalid request body");
#pragma once

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/httpserver/request.h"

namespace orvel::controlplane {

// The body as one JSON object; "null" reads as an object without members.
// An error for an empty body, text that is not JSON (nesting beyond the
// parser's bound included) and any other kind of value.
base::Result<base::Json> DecodeObjectBody(const httpserver::Request& req);

}  // namespace orvel::controlplane
