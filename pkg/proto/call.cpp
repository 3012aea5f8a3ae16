/*
 * Binds a gRPC client context to a base::Context and turns gRPC statuses into base errors. The
 * constructor carries the context's deadline over as the time left and registers a cancel
 * callback. The destructor removes that callback by its handle. CodeName names each status code,
 * and StatusError builds its message from that name.
 */
#include "pkg/proto/call.h"

#include <chrono>
#include <string>

namespace orvel::proto {

ClientCall::ClientCall(const base::Context& ctx) : ctx_(ctx) {
  if (auto deadline = ctx.Deadline()) {
    // The steady and system clocks cannot be compared, so the time left is measured on the steady
    // clock and added to the system clock's now; for example, 3 s left becomes system now + 3 s,
    // and a deadline already past gives a time in the past.
    const auto left = *deadline - std::chrono::steady_clock::now();
    grpc_.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  // TryCancel is safe from any thread, before the call starts as well.
  handle_ = ctx_.OnCancel([this] { grpc_.TryCancel(); });
}

// The callback captures this, so it is removed before the object and its grpc_ go away.
ClientCall::~ClientCall() { ctx_.RemoveCallback(handle_); }

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // Codes outside the named set print their number, e.g. 42 as "Code(42)".
    default: return "Code(" + std::to_string(static_cast<int>(code)) + ")";
  }
}

base::Error StatusError(const grpc::Status& status) {
  return base::Error::New("rpc error: code = " + CodeName(status.error_code()) + " desc = " + status.error_message());
}

}  // namespace orvel::proto
