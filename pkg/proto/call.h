// One gRPC client call bound to a base::Context: the context's deadline
// becomes the call's, and cancelling the context cancels the call.
//
//   proto::ClientCall call(ctx);
//   tarnix::v1::EventAck ack;
//   grpc::Status st = stub->PublishEvent(call.get(), event, &ack);
//   if (!st.ok()) return proto::StatusError(st);  // "rpc error: code = Unavailable desc = ..."
//
// A ClientCall serves one call and must outlive it.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <cstdint>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace orvel::proto {

class ClientCall {
 public:
  explicit ClientCall(const base::Context& ctx);
  ~ClientCall();
  ClientCall(const ClientCall&) = delete;
  ClientCall& operator=(const ClientCall&) = delete;

  grpc::ClientContext* get() { return &grpc_; }

 private:
  grpc::ClientContext grpc_;  // declared first: the cancel callback is gone before it is
  base::Context ctx_;
  uint64_t handle_ = 0;
};

// "OK", "Canceled", "DeadlineExceeded", "Unavailable", ... ("Code(<n>)" for
// a number without a name).
std::string CodeName(grpc::StatusCode code);

// A failed status as an error: "rpc error: code = <name> desc = <message>".
// Must not be called with an OK status.
base::Error StatusError(const grpc::Status& status);

}  // namespace orvel::proto
