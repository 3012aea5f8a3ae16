// Approval requests and decisions: the records the workflow, its store and
// its bus exchange, and the errors callers recognise by identity.
//
// A verdict of "require_approval" makes a Request; a person answers it with
// one Decision ("approved" or "denied"), or nobody does and it lapses to
// "expired" once its expiry time has passed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "pkg/types/verdict.h"

namespace orvel::approvals {

// The status of a request: one of the texts below.
using ApprovalStatus = std::string;
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusApproved = "approved";
inline constexpr std::string_view kStatusDenied = "denied";
inline constexpr std::string_view kStatusExpired = "expired";

// "approval already decided": the request is decided or expired (or, for the
// store, no pending row matched). Decide returns it wrapped as "approvals: %w".
const base::Error& ErrAlreadyDecided();
// "tarnix: approval request not found"
const base::Error& ErrNotFound();
// "tarnix: approval request timed out": a wait ended without a decision.
const base::Error& ErrTimedOut();
// "tarnix: approval denied by reviewer": returned with a denied decision.
const base::Error& ErrDenied();
// "too many pending approval requests": the tenant holds as many pending
// requests as its store takes (SQLiteStore's max_pending).
const base::Error& ErrTooManyPending();

// One approval request. Its JSON form is what the bus cache holds and what
// the REST API answers for a single request.
struct Request {
  std::string id;
  std::string tenant_id;
  std::string agent_id;
  std::string session_id;
  std::string server_id;
  std::string tool_name;
  std::string raw_payload;  // bytes; base64 in JSON, null when empty
  types::Verdict verdict;
  ApprovalStatus status;
  base::Time created_at;
  base::Time expires_at;
  std::string decided_by;
  std::optional<base::Time> decided_at;
  std::string notes;

  void WriteJson(base::JsonWriter& w) const;
  static base::Result<Request> FromJson(const base::Json& j);
  friend bool operator==(const Request&, const Request&) = default;
};

// One decision on a request; its JSON form is the message published on the
// request's decision channel.
struct Decision {
  std::string request_id;
  std::string tenant_id;
  ApprovalStatus status;  // "approved" or "denied"
  std::string decided_by;
  std::string decided_by_subject;
  std::string notes;
  base::Time timestamp;

  void WriteJson(base::JsonWriter& w) const;
  static base::Result<Decision> FromJson(const base::Json& j);
  friend bool operator==(const Decision&, const Decision&) = default;
};

// The bus cache key of a request: "tarnix:approval:<id>".
std::string ApprovalKey(std::string_view id);
// The channel a request's decision is published on:
// "tarnix:approval:decision:<id>".
std::string ApprovalDecisionChannel(std::string_view id);

}  // namespace orvel::approvals
