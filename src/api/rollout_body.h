// The request bodies of staged rollouts: a publish with its "rollout" member, and the body of
// POST /v1/rollout. Both are read by the records' key rules, strictly.
#pragma once

#include <optional>

#include "json/decode.h"
#include "store/changes.h"

namespace api {

// A publish body as store::read reads one, and its optional "rollout" member (null or absent:
// none) into plan.
bool readStagedPublish(json::Decoder& d, json::Value v, store::PublishRequest& out,
                       std::optional<store::RolloutPlan>& plan);

// The body of POST /v1/rollout: the slot's six texts and exactly one of "percent", "steps",
// "halt" (a reason), "resume", "promote", "cancel" (each true).
bool readRolloutAction(json::Decoder& d, json::Value v, store::SetRollout& out);

}  // namespace api
