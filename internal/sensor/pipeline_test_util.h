// Test doubles of the pipeline's edges: a source the test feeds, a recorder
// that keeps (or refuses) what it is given, and one that does nothing.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/uuid.h"
#include "internal/events/recorder.h"
#include "internal/sensor/manager.h"

namespace orvel::sensor::testing {

// An address of an event from its text form.
inline IPAddr Address(std::string_view text) { return IPAddr::Parse(text).value(); }

// A process start of `comm` ("/usr/bin/<comm>") with these arguments.
inline Event Exec(uint32_t pid, uint32_t ppid, std::string comm, std::vector<std::string> args, base::Time t = {}) {
  Event e;
  e.kind = "process_exec";
  e.pid = pid;
  e.ppid = ppid;
  e.comm = std::move(comm);
  e.exe_path = "/usr/bin/" + e.comm;
  e.args = std::move(args);
  e.timestamp = t;
  return e;
}

// A connection of `pid` (command "npx") to 10.0.0.<host>:<port>.
inline Event Connect(uint32_t pid, int host, uint16_t port, base::Time t = {}) {
  Event e;
  e.kind = "tcp_connect";
  e.pid = pid;
  e.comm = "npx";
  e.exe_path = "/usr/bin/npx";
  e.dst_addr = Address("10.0.0." + std::to_string(host));
  e.dst_port = port;
  e.timestamp = t;
  return e;
}

// A supported source whose events the test pushes; Close() ends the stream
// as a source would.
class TestSource final : public Manager {
 public:
  explicit TestSource(size_t capacity = 1024) : events_(capacity) {}

  EventQueue* Events() override { return &events_; }
  bool IsSupported() const override { return true; }
  base::Status Start(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++starts_;
    return start_error_;
  }
  base::Status Stop() override {
    events_.Close();
    std::lock_guard lock(mu_);
    ++stops_;
    return stop_error_;
  }

  // Waits for room, so a test never loses an event it feeds.
  void Feed(const Event& e) { (void)events_.Push(base::Context(), e); }
  void Close() { events_.Close(); }
  void FailStart(base::Error e) { start_error_ = std::move(e); }
  void FailStop(base::Error e) { stop_error_ = std::move(e); }
  int starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }

 private:
  EventQueue events_;
  mutable std::mutex mu_;
  int starts_ = 0;
  int stops_ = 0;
  base::Error start_error_;
  base::Error stop_error_;
};

// Keeps every audit record and detection; can refuse either.
class CapturingRecorder final : public events::Recorder {
 public:
  base::Status RecordAudit(const base::Context&, const events::AuditRecord& r) override {
    std::lock_guard lock(mu_);
    if (!audit_error_.ok()) return audit_error_;
    audits_.push_back(r);
    return {};
  }
  base::Result<std::string> RecordCall(const base::Context&, const events::CallRecord&) override {
    return std::string();
  }
  base::Result<std::string> RecordDetection(const base::Context&, const events::DetectionRecord& r) override {
    std::lock_guard lock(mu_);
    if (!detection_error_.ok()) return detection_error_;
    detections_.push_back(r);
    return base::NewUUID();
  }

  void FailAudits(base::Error e) {
    std::lock_guard lock(mu_);
    audit_error_ = std::move(e);
  }
  void FailDetections(base::Error e) {
    std::lock_guard lock(mu_);
    detection_error_ = std::move(e);
  }
  std::vector<events::AuditRecord> audits() const {
    std::lock_guard lock(mu_);
    return audits_;
  }
  std::vector<events::DetectionRecord> detections() const {
    std::lock_guard lock(mu_);
    return detections_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<events::AuditRecord> audits_;
  std::vector<events::DetectionRecord> detections_;
  base::Error audit_error_;
  base::Error detection_error_;
};

}  // namespace orvel::sensor::testing
