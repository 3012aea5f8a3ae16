/*
 * Serves set HTTP answers on loopback for the shell's tests. Set and Handle share the answer and
 * hit maps under mu_, and Handle waits out a delay on stopping_cv_ so that Stop can cut it short.
 * Listen binds a port and records it, and Restart listens on that port again after Stop.
 */
#include "packaging/shell/test_daemon.h"

namespace orvel::shell::testing {

base::Result<std::unique_ptr<TestDaemon>> TestDaemon::Start() {
  std::unique_ptr<TestDaemon> daemon(new TestDaemon());
  // Port 0 asks for a free port; Listen reads the chosen one back from Addr.
  if (base::Status st = daemon->Listen(0); !st.ok()) return st.error();
  return daemon;
}

TestDaemon::~TestDaemon() { Stop(); }

void TestDaemon::Set(const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(answer);
}

int TestDaemon::Hits(const std::string& path) {
  std::lock_guard lock(mu_);
  return hits_[path];
}

base::Status TestDaemon::Listen(int port) {
  {
    std::lock_guard lock(mu_);
    // Cleared so that delays wait again after a restart.
    stopping_ = false;
  }
  auto server = std::make_unique<httpserver::Server>(
      [this](httpserver::Request& req, httpserver::Response& res) { Handle(req, res); }, httpserver::Options{});
  if (base::Status st = server->Listen("127.0.0.1:" + std::to_string(port)); !st.ok()) return st;
  if (base::Status st = server->Start(); !st.ok()) return st;
  std::string addr = server->Addr();
  port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  server_ = std::move(server);
  return {};
}

void TestDaemon::Stop() {
  if (!server_) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Notified before the shutdown, so delayed answers are sent at once.
  stopping_cv_.notify_all();
  (void)server_->Shutdown(std::chrono::seconds(0));
  server_.reset();
}

base::Status TestDaemon::Restart() {
  Stop();
  return Listen(port_);
}

void TestDaemon::Handle(httpserver::Request& req, httpserver::Response& res) {
  Answer answer{.status = 404, .body = "404 page not found\n"};
  std::unique_lock lock(mu_);
  // Every request is counted, including those for paths with no answer set.
  ++hits_[req.path];
  if (auto it = answers_.find(req.path); it != answers_.end()) answer = it->second;
  // wait_for releases mu_ while it waits, so other requests and Set can proceed during a delay.
  stopping_cv_.wait_for(lock, answer.delay, [this] { return stopping_; });
  res.status = answer.status;
  res.headers.Set("Content-Type", answer.content_type);
  if (!answer.location.empty()) res.headers.Set("Location", answer.location);
  res.body = std::move(answer.body);
}

}  // namespace orvel::shell::testing
