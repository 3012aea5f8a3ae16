/*
 * Writes an Endpoint as a JSON object and defines Store's virtual destructor out of line.
 */
#include "internal/endpointinventory/store.h"

namespace orvel::endpointinventory {

void Endpoint::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("remote_host", remote_host);
  w.Field("remote_port", remote_port);
  w.Field("protocol", protocol);
  w.EndObject();
}

Store::~Store() = default;

}  // namespace orvel::endpointinventory
