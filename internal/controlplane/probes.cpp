// The health and readiness probes and the simple dashboard page.
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/server.h"

namespace orvel::controlplane {

void Server::HandleHealthz(Request&, Response& res) {
  res.headers.Set("Access-Control-Allow-Origin", "*");
  res.headers.Set("Vary", "Origin");
  base::Json body = {{"status", "ok"}, {"component", "control-plane"}};
  int status = 200;
  if (db_) {
    const bool healthy = db_->Ping(base::Context::WithTimeout(base::Context(), std::chrono::seconds(5))).ok();
    body["database"] = healthy ? "healthy" : "unhealthy";
    status = healthy ? 200 : 503;
  }
  WriteJSON(res, status, body);
}

void Server::HandleReadyz(Request&, Response& res) {
  if (db_ && !db_->Ping(base::Context::WithTimeout(base::Context(), std::chrono::seconds(5))).ok()) {
    return WriteJSON(res, 503, base::Json{{"status", "not ready"}, {"reason", "database unreachable"}});
  }
  // A damaged file takes no more writes: nothing can be recorded.
  if (sqlite_pool_ != nullptr && !sqlite_pool_->Damage().ok()) {
    return WriteJSON(res, 503, base::Json{{"status", "not ready"}, {"reason", "database damaged"}});
  }
  // Nothing can be recorded while writes fail for lack of space; ready
  // again once one succeeds.
  if (sqlite_pool_ != nullptr && !sqlite_pool_->NoSpace().ok()) {
    return WriteJSON(res, 503, base::Json{{"status", "not ready"}, {"reason", "database disk full"}});
  }
  WriteJSON(res, 200, base::Json{{"status", "ready"}});
}

void Server::HandleUI(Request& req, Response& res) {
  auto dir = ui_files_.Sub("ui");
  if (!dir.ok()) return httpserver::WriteTextError(res, 500, "ui not available");
  std::string_view name = req.path;
  if (name.substr(0, 3) == "/ui") name.remove_prefix(3);
  if (name.empty() || name == "/") name = "/index.html";
  name.remove_prefix(1);
  const httpserver::EmbeddedFile* file = dir->Find(name);
  if (file == nullptr) return httpserver::WriteTextError(res, 404, "404 page not found");
  httpserver::ServeContent(req, res, file->name, file->data);
}

}  // namespace orvel::controlplane
