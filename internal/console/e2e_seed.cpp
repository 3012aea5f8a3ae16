// The browser tests' hand on a running orvel-desktop: rows written to or read
// from its SQLite file, and process reports sent over gRPC as the endpoint
// agent sends them.
//   console_e2e_seed exec  <db> <sql script>      runs the statements
//   console_e2e_seed query <db> <sql>             prints each row as a JSON array
//   console_e2e_seed report <host:port> <json>    ReportAgentProcesses; prints the ack as JSON
// Exit status: 0 done, 1 failed, 2 usage, 3 the daemon does not serve the call
// (unimplemented or unavailable), so a test can wait for it.
#include <google/protobuf/util/json_util.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/storage/sqlite/db.h"
#include "pkg/proto/call.h"
#include "tarnix/v1/inventory.grpc.pb.h"

namespace {

using namespace orvel;

int Fail(std::string_view what) {
  std::fprintf(stderr, "console_e2e_seed: %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

base::Result<std::unique_ptr<sqlite::DB>> OpenDB(const std::string& path) {
  sqlite::Config cfg = sqlite::DefaultConfig();
  cfg.path = path;
  cfg.max_open_conns = 1;
  return sqlite::NewDB(base::Context(), cfg);
}

int Exec(const std::string& path, const std::string& script) {
  auto db = OpenDB(path);
  if (!db.ok()) return Fail(db.error().message());
  base::Status st = (*db)->Pool().ExecScript(base::Context(), script);
  if (!st.ok()) return Fail(st.error().message());
  return 0;
}

int Query(const std::string& path, const std::string& sql) {
  auto db = OpenDB(path);
  if (!db.ok()) return Fail(db.error().message());
  auto rows = (*db)->Pool().Query(base::Context(), sql);
  if (!rows.ok()) return Fail(rows.error().message());
  while (rows->Next()) {
    base::Json row = base::Json::array();
    for (int col = 0; col < rows->ColumnCount(); ++col) {
      if (rows->IsNull(col)) {
        row.push_back(nullptr);
      } else {
        row.push_back(std::string(rows->TextView(col)));
      }
    }
    std::printf("%s\n", row.dump().c_str());
  }
  if (!rows->Err().ok()) return Fail(rows->Err().message());
  return 0;
}

int Report(const std::string& address, const std::string& json) {
  tarnix::v1::AgentProcessReport report;
  auto parsed = google::protobuf::util::JsonStringToMessage(json, &report);
  if (!parsed.ok()) return Fail("report: " + parsed.ToString());
  auto stub =
      tarnix::v1::EndpointInventoryService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  base::Context ctx = base::Context::WithTimeout(base::Context(), std::chrono::seconds(10));
  proto::ClientCall call(ctx);
  tarnix::v1::AgentProcessReportAck ack;
  grpc::Status status = stub->ReportAgentProcesses(call.get(), report, &ack);
  if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED || status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    std::fprintf(stderr, "console_e2e_seed: %s\n", proto::StatusError(status).message().c_str());
    return 3;
  }
  if (!status.ok()) return Fail(proto::StatusError(status).message());
  std::string out;
  (void)google::protobuf::util::MessageToJsonString(ack, &out);
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: console_e2e_seed exec|query <db> <sql> | report <host:port> <json>\n");
    return 2;
  }
  if (args[0] == "exec") return Exec(args[1], args[2]);
  if (args[0] == "query") return Query(args[1], args[2]);
  if (args[0] == "report") return Report(args[1], args[2]);
  std::fprintf(stderr, "console_e2e_seed: unknown command %s\n", args[0].c_str());
  return 2;
}
