// The five tarnix.v1 services of the control plane, each a part of the
// Server record (ServeGRPC registers them). Unary methods run on the gRPC
// server's own threads; WatchDecision is a reactor, so a waiting watch holds
// no thread (DecisionWatches serves them all from one).
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/controlplane/grpc_common.h"
#include "internal/graph/graph.h"
#include "tarnix/v1/approvals.grpc.pb.h"
#include "tarnix/v1/events.grpc.pb.h"
#include "tarnix/v1/inventory.grpc.pb.h"
#include "tarnix/v1/policy.grpc.pb.h"

namespace orvel::controlplane {

class Server::EventRPC final : public tarnix::v1::EventService::Service, private Server::RPCBase {
 public:
  // The events one batch may hold; more are refused InvalidArgument.
  static constexpr int kMaxBatchEvents = 1000;

  using RPCBase::RPCBase;
  grpc::Status PublishEvent(grpc::ServerContext* ctx, const tarnix::v1::Event* request,
                            tarnix::v1::EventAck* ack) override;
  grpc::Status PublishBatch(grpc::ServerContext* ctx, const tarnix::v1::EventBatch* request,
                            tarnix::v1::BatchAck* ack) override;

 private:
  // Where the call-graph entry of a tool call goes. With a recorder that
  // stores derived rows, its nodes and edges are written with the call's
  // row, and memory learns it through `with_rows` after the batch's commit
  // (none: at once, the event being its own transaction). Otherwise the
  // entry goes to the engine after the row whatever became of it, or into
  // `after` when given (a batch feeds them after its commit).
  struct GraphFeed {
    graph::CallsInTx* with_rows = nullptr;
    std::vector<graph::CallRecord>* after = nullptr;
  };
  // Stores one event by its kind through `recorder` (none: nothing is
  // stored); `stored` receives the identifier of the row written, empty
  // when none was.
  grpc::Status Record(const base::Context& ctx, events::Recorder* recorder, const tarnix::v1::Event& ev,
                      const std::string& tenant, GraphFeed graph, std::string* stored);
  // A session event's record saved in the server database (nothing
  // without one, or for a payload that is not a session record).
  grpc::Status RecordSession(const base::Context& ctx, const tarnix::v1::Event& ev, const std::string& tenant);
  // The call-graph entry of a tool-call event whose payload is a
  // "tools/call" request naming a tool, in `call`; none otherwise. Refuses
  // (InvalidArgument) a method or tool name past kMaxNameBytes.
  grpc::Status GraphCall(const base::Context& ctx, const tarnix::v1::Event& ev, const std::string& tenant,
                         base::Time at, std::optional<graph::CallRecord>* call) const;
};

class Server::EndpointRPC final : public tarnix::v1::EndpointInventoryService::Service, private Server::RPCBase {
 public:
  // The processes one report may hold; more are refused InvalidArgument.
  static constexpr int kMaxReportProcesses = 10'000;

  using RPCBase::RPCBase;
  grpc::Status ReportAgentProcesses(grpc::ServerContext* ctx, const tarnix::v1::AgentProcessReport* request,
                                    tarnix::v1::AgentProcessReportAck* ack) override;
};

class Server::ApprovalRPC final
    : public tarnix::v1::ApprovalService::WithCallbackMethod_WatchDecision<tarnix::v1::ApprovalService::Service>,
      private Server::RPCBase {
 public:
  ApprovalRPC(Server& server, const auth::Authenticator& authenticator, CallWatch& calls, DecisionWatches& watches)
      : RPCBase(server, authenticator, calls), watches_(watches) {}

  grpc::Status SubmitApproval(grpc::ServerContext* ctx, const tarnix::v1::SubmitApprovalRequest* request,
                              tarnix::v1::SubmitApprovalResponse* response) override;
  grpc::ServerWriteReactor<tarnix::v1::ApprovalDecision>* WatchDecision(
      grpc::CallbackServerContext* ctx, const tarnix::v1::WatchDecisionRequest* request) override;
  grpc::Status Decide(grpc::ServerContext* ctx, const tarnix::v1::DecideRequest* request,
                      tarnix::v1::DecideResponse* response) override;
  grpc::Status ListPending(grpc::ServerContext* ctx, const tarnix::v1::ListPendingRequest* request,
                           tarnix::v1::ListPendingResponse* response) override;

 private:
  DecisionWatches& watches_;
};

class Server::InventoryRPC final : public tarnix::v1::InventoryService::Service, private Server::RPCBase {
 public:
  using RPCBase::RPCBase;
  grpc::Status ReportInventory(grpc::ServerContext* ctx, const tarnix::v1::InventoryReport* request,
                               tarnix::v1::InventoryAck* ack) override;
  grpc::Status SubmitToolSnapshot(grpc::ServerContext* ctx, const tarnix::v1::ToolSnapshotRequest* request,
                                  tarnix::v1::ToolSnapshotAck* ack) override;
  grpc::Status GetServerTools(grpc::ServerContext* ctx, const tarnix::v1::GetServerToolsRequest* request,
                              tarnix::v1::GetServerToolsResponse* response) override;
};

class Server::PolicyRPC final : public tarnix::v1::PolicyService::Service, private Server::RPCBase {
 public:
  // The policy streams end when `serving` does (ServerStopping).
  PolicyRPC(Server& server, const auth::Authenticator& authenticator, CallWatch& calls, const base::Context& serving)
      : RPCBase(server, authenticator, calls), serving_(serving) {}
  grpc::Status GetPolicy(grpc::ServerContext* ctx, const tarnix::v1::GetPolicyRequest* request,
                         tarnix::v1::GetPolicyResponse* response) override;
  grpc::Status StreamPolicyUpdates(grpc::ServerContext* ctx, const tarnix::v1::StreamPolicyUpdatesRequest* request,
                                   grpc::ServerWriter<tarnix::v1::PolicyUpdate>* writer) override;

 private:
  // The tenant's policies and the rules that apply to it, and the SHA-256
  // of the two lists; FailedPrecondition without a server database.
  grpc::Status BuildSnapshot(const base::Context& ctx, const std::string& tenant, tarnix::v1::PolicySnapshot* snapshot,
                             std::string* checksum) const;

  const base::Context& serving_;
};

// The open WatchDecision streams, served by one thread: it delivers each
// watch's one message (a decision published on the bus, the request's
// expiry, the client leaving) and finishes the stream. Every stream the
// server opened must be done before this is destroyed (destroy the gRPC
// server first).
//
// The watches that wait are counted by the tenant of the request watched
// (those of requests known nowhere all together): past `max_open` of one
// tenant, a watch is refused ResourceExhausted "watch decision: tenant
// <id> holds <n> open watches, the most it may" ("watch decision: <n>
// watches of requests known nowhere are open, the most there may be").
class Server::DecisionWatches {
 public:
  // A watch of a request known nowhere ends after `unknown_wait` (EXPIRED),
  // unless the request appears meanwhile.
  DecisionWatches(approvals::Workflow* workflow, const base::Clock& clock, base::Logger logger,
                  base::Duration unknown_wait, size_t max_open);
  ~DecisionWatches();
  DecisionWatches(const DecisionWatches&) = delete;
  DecisionWatches& operator=(const DecisionWatches&) = delete;

  // The failure to start the thread; empty when it runs.
  const base::Error& error() const { return error_; }

  // The reactor of one watch of `request_id`, whose tenant (when not empty)
  // must be the request's.
  grpc::ServerWriteReactor<tarnix::v1::ApprovalDecision>* Watch(grpc::CallbackServerContext* ctx,
                                                                std::string request_id, std::string tenant);
  // The server stops: every watch that waits, and every one begun from
  // now on, ends at once with Unavailable "server stopping" (the request
  // stays as it is; the client may watch it again).
  void Stop();

 private:
  class Stream;
  struct State;
  struct Event;
  using Deadlines = std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<State>>;

  void Post(Event event);
  void Run();
  void Handle(Event& event);
  void EndAll();  // the stop event
  void Complete(State& watch, const grpc::Status& status, std::optional<tarnix::v1::ApprovalDecision> message);
  void Expire(const std::shared_ptr<State>& watch);
  void SetDeadline(const std::shared_ptr<State>& watch, std::chrono::steady_clock::time_point at);
  tarnix::v1::ApprovalDecision ExpiredNow(const std::string& request_id) const;

  approvals::Workflow* const workflow_;
  const base::Clock& clock_;
  const base::Logger log_;
  const base::Duration unknown_wait_;
  const size_t max_open_;
  base::Error error_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Event> events_;  // guarded by mu_, as are the fields below
  Deadlines deadlines_;        // pending requests' expiries
  size_t open_ = 0;            // streams whose call is not done yet
  // The watches that wait, by the tenant of their request; those of
  // requests known nowhere.
  std::map<std::string, size_t, std::less<>> waiting_by_tenant_;
  size_t waiting_unknown_ = 0;
  bool stopping_ = false;  // the destructor runs
  bool stopped_ = false;   // the thread's own: the stop event was handled
  std::thread thread_;
};

}  // namespace orvel::controlplane
