/*
 * Turns the JSON bodies of a staged publish and of a rollout action into the store's request
 * types. A publish is read through a field table whose readers write by way of StagedBody straight
 * into the caller's request and plan. An action body is read by a member callback that also counts
 * the actions it meets, as exactly one must be given. Both write their outputs as they go, so
 * after a false return the outputs may be half filled and only the decoder's error counts.
 */
#include "api/rollout_body.h"

#include <array>
#include <string>

#include "json/fields.h"
#include "store/records_json.h"
#include "store/text.h"

namespace api {
namespace {

using store::kSlotKeys;

// A publish body with its rollout; read by a table of the publish's members and "rollout".
struct StagedBody {
  // References to the caller's objects: a StagedBody must not outlive the call that made it.
  store::PublishRequest& request;
  std::optional<store::RolloutPlan>& plan;
};

// The member pointer is a template argument, so each slot text gets a plain function of its own
// that fits the table without captured state.
template <std::string store::PublishRequest::* m>
bool readSlotText(json::Decoder& d, json::Value v, StagedBody& b, std::string_view where,
                  std::string_view key) {
  return json::Codec<std::string>::read(d, v, b.request.*m, where, key);
}

bool readRelease(json::Decoder& d, json::Value v, StagedBody& b, std::string_view where,
                 std::string_view key) {
  return store::read(d, v, b.request.Release, json::fieldPath(where, key));
}

bool readRollout(json::Decoder& d, json::Value v, StagedBody& b, std::string_view where,
                 std::string_view key) {
  // A null leaves plan empty, which makes the publish an ordinary, unstaged one. Otherwise plan is
  // engaged before it is read, so a plan that holds a value does not prove that the read
  // succeeded.
  if (v.isNull()) return true;
  return store::readPlan(d, v, b.plan.emplace(), json::fieldPath(where, key));
}

// Fill the table entry's remaining places; StagedBody is only read here.
void written(json::Writer&, const StagedBody&) {}
bool never(const StagedBody&) { return false; }

constexpr std::string_view kRolloutKey = "rollout";

template <auto read>
constexpr json::Field<StagedBody> staged(std::string_view key) {
  return {key, json::Omit::Never, read, &written, &never};
}

using store::PublishRequest;
// Members are paired with kSlotKeys by position, Product at 0 to OS at 5. A change of order there
// must be repeated here and in texts of readRolloutAction, or values land in the wrong member
// without an error.
constexpr std::array<json::Field<StagedBody>, 8> kStagedFields{
    staged<&readSlotText<&PublishRequest::Product>>(kSlotKeys[0]),
    staged<&readSlotText<&PublishRequest::Branch>>(kSlotKeys[1]),
    staged<&readSlotText<&PublishRequest::Channel>>(kSlotKeys[2]),
    staged<&readSlotText<&PublishRequest::Arch>>(kSlotKeys[3]),
    staged<&readSlotText<&PublishRequest::Bit>>(kSlotKeys[4]),
    staged<&readSlotText<&PublishRequest::OS>>(kSlotKeys[5]),
    staged<&readRelease>(store::kReleaseKey),
    staged<&readRollout>(kRolloutKey),
};

// The actions of POST /v1/rollout, in the order of SetRollout::Action.
constexpr std::array<std::string_view, 6> kActionKeys{"percent", "steps",   "halt",
                                                      "resume",  "promote", "cancel"};

}  // namespace

bool readStagedPublish(json::Decoder& d, json::Value v, store::PublishRequest& out,
                       std::optional<store::RolloutPlan>& plan) {
  StagedBody body{out, plan};
  return json::readRecord(d, v, body, "", kStagedFields);
}

bool readRolloutAction(json::Decoder& d, json::Value v, store::SetRollout& out) {
  using Action = store::SetRollout::Action;
  std::string* texts[6] = {&out.product, &out.branch, &out.channel, &out.arch, &out.bit, &out.os};
  int actions = 0;
  return json::readObject(
             d, v, "",
             [&](std::string_view key, json::Value m) {
               // matchField gives the key's index, or a negative number for no match: index 2
               // writes out.channel. Keys that are neither slot texts nor actions go to
               // unknownField.
               if (const int i = json::matchField(key, kSlotKeys, [](auto k) { return k; }); i >= 0)
                 return json::Codec<std::string>::read(d, m, *texts[i], "",
                                                       kSlotKeys[static_cast<size_t>(i)]);
               const int a = json::matchField(key, kActionKeys, [](auto k) { return k; });
               if (a < 0) return d.unknownField(key, m);
               // A null action counts as absent, so "halt": null beside "resume": true is one
               // action, resume.
               if (m.isNull()) return true;
               const std::string_view name = kActionKeys[static_cast<size_t>(a)];
               // Tested before the value is read, so a second action fails without touching what
               // the first one stored. A body without an action is caught after the object, by
               // actions == 1.
               if (++actions > 1)
                 return d.fail("want exactly one of percent, steps, halt, resume, promote, cancel");
               out.action = static_cast<Action>(a);
               switch (out.action) {
                 case Action::Percent:
                   return store::readPercent(d, m, out.plan.Percent, name);
                 case Action::Steps:
                   return store::readSteps(d, m, out.plan.Steps, name);
                 case Action::Halt:
                   if (m.kind() != json::Kind::String || store::isBlank(m.text()))
                     return d.fail("halt: want a reason, a non-empty text");
                   out.reason = std::string(m.text());
                   return true;
                 default:
                   // These actions carry no data; false is refused, not taken as a request to do
                   // nothing.
                   if (m.kind() != json::Kind::True)
                     return d.fail(std::string(name) + ": want true");
                   return true;
               }
             }) &&
         (actions == 1 ||
          d.fail("want exactly one of percent, steps, halt, resume, promote, cancel"));
}

}  // namespace api
