// The publisher of enriched events: an audit record for each, a detection
// with its verdict for each with anomalies (both through the agent's event
// recorder), and the event as JSON on the tenant's Redis channels.
//
//   sensor::Publisher pub(recorder, redis, cfg.tenant_id, cfg.agent_id, {.logger = log});
//   pub.Publish(ctx, enriched);  // failures are logged, never returned
//
// The recorder and the Redis publisher are borrowed and may be null. The
// JSON published to Redis leaves out the raw TLS payload, which may hold
// keys or tokens; "payload_bytes" in the audit record keeps its size.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/events/recorder.h"
#include "internal/sensor/enricher.h"
#include "internal/storage/redis/client.h"
#include "pkg/types/verdict.h"

namespace orvel::sensor {

// Where enriched events go on Redis: a PUBLISH of the message on the channel.
class RedisPublisher {
 public:
  virtual ~RedisPublisher() = default;
  virtual base::Status Publish(const base::Context& ctx, std::string_view channel, std::string_view message) = 0;
};

// The agent's Redis client (borrowed) as the publisher.
class RedisClientPublisher final : public RedisPublisher {
 public:
  explicit RedisClientPublisher(redis::Client& client) : client_(client) {}
  base::Status Publish(const base::Context& ctx, std::string_view channel, std::string_view message) override {
    return client_.Publish(ctx, channel, message);
  }

 private:
  redis::Client& client_;
};

struct PublisherDeps {
  base::Logger logger;
  const base::Clock* clock = &base::RealClock();  // the evidence's "detected_at"
};

class Publisher {
 public:
  Publisher(events::Recorder* recorder, RedisPublisher* redis, std::string tenant_id, std::string agent_id,
            PublisherDeps deps = {});

  // The recorder first, then Redis; each step runs whatever the one before
  // it answered.
  void Publish(const base::Context& ctx, const EnrichedEvent& enriched) const;

 private:
  void PublishToRecorder(const base::Context& ctx, const EnrichedEvent& enriched) const;
  void PublishToRedis(const base::Context& ctx, const EnrichedEvent& enriched) const;

  events::Recorder* const recorder_;
  RedisPublisher* const redis_;
  const std::string tenant_id_;
  const std::string agent_id_;
  const std::string events_channel_;     // "tarnix:sensor:events:<tenant>"
  const std::string anomalies_channel_;  // "tarnix:sensor:anomalies:<tenant>"
  const base::Logger logger_;
  const base::Clock& clock_;
};

// The verdict of an event's anomalies: the risk score is their summed risk
// (at most 1.0); "deny" from 0.7, "require_approval" from 0.4 (which then
// requires approval), else "monitor_only"; the severity is the highest of
// theirs ("info" when none ranks).
types::Verdict BuildAnomalyVerdict(const EnrichedEvent& enriched);

// The audit record's payload: the event's identity and classification, its
// addresses and argument list (secrets masked) when present, the payload's size (never its
// bytes), and the anomalies' count, risk and kinds when there are some.
events::JsonMap BuildAuditPayload(const EnrichedEvent& enriched);

// The detection's evidence, detected at `now`.
events::JsonMap BuildAnomalyEvidence(const EnrichedEvent& enriched, base::Time now);

// The enriched event as published to Redis: its JSON without the raw payload,
// the arguments' secrets masked as in the audit record.
base::Result<std::string> RedisMessage(const EnrichedEvent& enriched);

}  // namespace orvel::sensor
