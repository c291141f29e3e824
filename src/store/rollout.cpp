/*
 * Converts rollout percentages, steps and whole rollouts to and from JSON, and works out which
 * clients a rollout reaches. Percentages travel as whole hundredths, read by hundredthsOf and
 * written by percentText, so no floating point is involved. A request's plan goes through
 * readPlan, which hands its members to readPercent and readSteps; a stored entry goes through
 * readStoredRollout, which uses the same two readers under its own rules for keys. The file
 * functions at the end apply writeRollout and readStoredRollout to a map of slots.
 */
#include "store/rollout.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "codec/hex.h"
#include "digest/sha256.h"
#include "json/reader.h"
#include "store/records_json.h"

namespace store {
namespace {

bool before(const json::Instant& a, const json::Instant& b) {
  return std::pair(a.seconds, a.nanos) < std::pair(b.seconds, b.nanos);
}

constexpr std::string_view kPercentWant = "want a number from 0 to 100 with at most two decimals";

// The keys of a rollout object, the slot's six first (records_json.h's kSlotKeys).
constexpr std::string_view kId = "id", kCandidate = "candidate", kPercent = "percent",
                           kSteps = "steps", kHalted = "halted", kReason = "reason",
                           kStartedAt = "started_at", kUpdatedAt = "updated_at", kOver = "over",
                           kAt = "at";

}  // namespace

// Keeps the last step reached, which needs the rising times that readSteps enforces. With 1000
// from 10:00 and 5000 from 12:00, 09:59 gives 0, 11:00 gives 1000, and 12:00 exactly gives 5000,
// as a step counts from its own instant.
int64_t Rollout::percentAt(json::Instant now) const {
  if (Plan.Steps.empty()) return Plan.Percent;
  int64_t in = 0;
  for (const RolloutStep& s : Plan.Steps) {
    if (before(now, s.At)) break;
    in = s.Percent;
  }
  return in;
}

uint32_t bucketOf(std::string_view client, std::string_view id) {
  thread_local std::string input;
  input.assign(client);
  // The separator keeps the two texts apart: without it, client "ab" with id "c" would hash the
  // same as "a" with "bc".
  input.push_back('\n');
  input.append(id);
  const digest::Sha256 d = digest::sha256(input);
  const uint32_t first = (uint32_t{d.bytes[0]} << 24) | (uint32_t{d.bytes[1]} << 16) |
                         (uint32_t{d.bytes[2]} << 8) | uint32_t{d.bytes[3]};
  // Runs from 0 to 9999, and Rollout::reaches wants a bucket below the percentage, so 10000 takes
  // in every client and 0 none. Raising the percentage under one id adds clients and drops none.
  return first % kWholePercent;
}

std::string newRolloutId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  std::string out;
  for (unsigned char b : bytes) codec::appendHexByte(out, b);
  return out;
}

std::string releaseMark(std::string_view releaseJSON) {
  // No release gives "" instead of the digest of an empty text, so it can't be mistaken for a
  // release's 64 digits.
  if (releaseJSON.empty()) return "";
  return digest::sha256(releaseJSON).hex();
}

// Works on the digits as text, so decimals stay exact. "12.5" gives digits "125" and exponent -1,
// hence shift 1 and 1250; "1e2" gives "1" and shift 4, hence 10000; "12.345" gives shift -1 with a
// last digit of 5 and is refused.
std::optional<int64_t> hundredthsOf(std::string_view lit) {
  // JSON's grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; the reader has checked it.
  bool negative = false;
  if (!lit.empty() && lit.front() == '-') {
    negative = true;
    lit.remove_prefix(1);
  }
  std::string digits;
  int64_t exponent = 0;  // of the last digit
  size_t i = 0;
  for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) digits.push_back(lit[i]);
  if (i < lit.size() && lit[i] == '.')
    for (++i; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
      digits.push_back(lit[i]);
      --exponent;
    }
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool down = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) down = lit[i++] == '-';
    int64_t e = 0;
    // The cap keeps e from overflowing however many exponent digits the literal has.
    for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i)
      if ((e = e * 10 + (lit[i] - '0')) > 100000) e = 100000;
    exponent += down ? -e : e;
  }
  if (i != lit.size() || digits.empty()) return std::nullopt;
  const size_t lead = digits.find_first_not_of('0');
  // Zero leaves before the sign test, so -0 is accepted, and before the loop below, which needs a
  // non-zero digit to stop at.
  if (lead == std::string::npos) return 0;  // zero, signed or not
  if (negative) return std::nullopt;
  digits.erase(0, lead);
  // The value is digits * 10^exponent; in hundredths, digits * 10^(exponent + 2).
  int64_t shift = exponent + 2;
  // Drops zeros beyond the hundredths: "0.010" comes here as "10" with shift -1 and leaves as "1"
  // with shift 0. The leading digit is not zero, so the loop returns before digits can run empty.
  while (shift < 0) {
    if (digits.back() != '0') return std::nullopt;  // finer than a hundredth
    digits.pop_back();
    ++shift;
  }
  // Six or more digits would mean at least 100000, so this bounds both loops below before they
  // multiply. Five digits can still exceed 10000, as 10001 does, which the last test catches.
  if (static_cast<int64_t>(digits.size()) + shift > 5) return std::nullopt;  // over 100
  int64_t n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  for (; shift > 0; --shift) n *= 10;
  if (n > kWholePercent) return std::nullopt;
  return n;
}

// Expects a value that is not negative. 1205 leaves fraction 5, so a tenths digit 0 goes before
// it: "12.05".
std::string percentText(int64_t hundredths) {
  std::string out = std::to_string(hundredths / 100);
  const int64_t fraction = hundredths % 100;
  if (fraction != 0) {
    out.push_back('.');
    out.push_back(static_cast<char>('0' + fraction / 10));
    if (fraction % 10 != 0) out.push_back(static_cast<char>('0' + fraction % 10));
  }
  return out;
}

bool readPercent(json::Decoder& d, json::Value v, int64_t& out, std::string_view at) {
  std::optional<int64_t> n;
  if (v.kind() == json::Kind::Number) n = hundredthsOf(v.text());
  if (!n) return d.fail(std::string(at) + ": " + std::string(kPercentWant));
  out = *n;
  return true;
}

bool readSteps(json::Decoder& d, json::Value v, std::vector<RolloutStep>& out,
               std::string_view at) {
  if (v.kind() != json::Kind::Array || v.size() == 0)
    return d.fail(std::string(at) + ": want an array of at least one {\"at\",\"percent\"}");
  // Emptied first because out.size() serves as the index in messages and out.back() as the step
  // before.
  out.clear();
  for (json::Value e : v.elements()) {
    const std::string where = std::string(at) + "[" + std::to_string(out.size()) + "]";
    RolloutStep step;
    bool hasAt = false, hasPercent = false;
    if (e.kind() != json::Kind::Object) return d.typeError(e, where, "object");
    for (auto m : e.members()) {
      const int i = json::matchField(m.key, {kAt, kPercent});
      if (i < 0) {
        if (!d.unknownField(m.key, m.value)) return false;
      } else if (m.value.isNull()) {
        // A null counts as not given, so a step with a null "at" fails the check for both members
        // below.
        continue;
      } else if (i == 0) {
        std::optional<json::Instant> t;
        if (m.value.kind() == json::Kind::String)
          if (auto parsed = json::parseRFC3339(m.value.text())) t = *parsed;
        if (!t) return d.fail(where + ".at: want an RFC 3339 time");
        step.At = *t;
        hasAt = true;
      } else {
        if (!readPercent(d, m.value, step.Percent, where + ".percent")) return false;
        hasPercent = true;
      }
    }
    if (!hasAt || !hasPercent) return d.fail(where + ": want both \"at\" and \"percent\"");
    // Equal times are refused while equal percentages pass; percentAt's walk relies on this order.
    if (!out.empty() && !before(out.back().At, step.At))
      return d.fail(where + ".at: must be later than the step before");
    if (!out.empty() && step.Percent < out.back().Percent)
      return d.fail(where + ".percent: must not be below the step before");
    out.push_back(step);
  }
  return true;
}

bool readPlan(json::Decoder& d, json::Value v, RolloutPlan& out, std::string_view at) {
  if (v.kind() != json::Kind::Object) return d.typeError(v, at, "object");
  bool percent = false, steps = false;
  for (auto m : v.members()) {
    const int i = json::matchField(m.key, {kPercent, kSteps});
    if (i < 0) {
      if (!d.unknownField(m.key, m.value)) return false;
    } else if (i == 0) {
      if (!readPercent(d, m.value, out.Percent, json::fieldPath(at, kPercent))) return false;
      percent = true;
    } else {
      if (!readSteps(d, m.value, out.Steps, json::fieldPath(at, kSteps))) return false;
      steps = true;
    }
  }
  if (percent && steps) return d.fail(std::string(at) + ": either percent or steps, not both");
  if (!percent && !steps) return d.fail(std::string(at) + ": percent or steps required");
  if (steps) out.Percent = 0;
  return true;
}

void writeRollout(json::Writer& w, const SlotKey& slot, const Rollout& r,
                  std::optional<json::Instant> now, bool stored) {
  w.beginObject();
  for (size_t i = 0; i < slot.size(); ++i) {
    w.key(kSlotKeys[i]);
    w.string(slot[i]);
  }
  w.key(kId);
  w.string(r.Id);
  w.key(kCandidate);
  write(w, r.Candidate);
  w.key(kPercent);
  // Goes in as a JSON number, the kind readPercent asks for on reading back. Without now, the
  // figure does not depend on the clock.
  w.splice(percentText(now ? r.percentAt(*now) : r.Plan.Percent));
  // Written even when empty; readStoredRollout therefore accepts an empty array, which readSteps
  // itself refuses.
  w.key(kSteps);
  w.beginArray();
  for (const RolloutStep& s : r.Plan.Steps) {
    w.beginObject();
    w.key(kAt);
    w.instant(s.At);
    w.key(kPercent);
    w.splice(percentText(s.Percent));
    w.endObject();
  }
  w.endArray();
  w.key(kHalted);
  w.boolean(r.Halted);
  w.key(kReason);
  w.string(r.Reason);
  w.key(kStartedAt);
  w.instant(r.StartedAt);
  w.key(kUpdatedAt);
  w.instant(r.UpdatedAt);
  if (stored) {
    w.key(kOver);
    w.string(r.Over);
  }
  w.endObject();
}

// Does not use readPlan, since a stored entry has both "percent" and "steps" and readPlan refuses
// the pair. Keys must match exactly and unknown ones are passed over; beyond the slot texts, id
// and candidate, a missing member keeps its default.
error::Result<std::pair<SlotKey, Rollout>> readStoredRollout(json::Value v) {
  auto bad = [](std::string_view what) {
    return error::fail(error::Kind::Invalid, "rollout: bad " + std::string(what));
  };
  if (v.kind() != json::Kind::Object) return bad("entry");
  std::pair<SlotKey, Rollout> out;
  auto& [slot, r] = out;
  bool halted = false;
  // Bits 0 to 5 are the slot texts in kSlotKeys order, 6 the id and 7 the candidate, so a full
  // entry gives 0xff. A repeated key sets its bit again, where a plain count would go wrong.
  unsigned seen = 0;  // a bit per member
  json::Decoder d(false);
  for (auto m : v.members()) {
    const json::Value x = m.value;
    auto text = [&](std::string& into) {
      if (x.kind() != json::Kind::String) return false;
      into.assign(x.text());
      return true;
    };
    auto instant = [&](json::Instant& into) {
      if (x.kind() != json::Kind::String) return false;
      auto t = json::parseRFC3339(x.text());
      if (t) into = *t;
      return t.has_value();
    };
    bool ok = true;
    int slotIndex = -1;
    for (size_t i = 0; i < kSlotKeys.size(); ++i)
      if (m.key == kSlotKeys[i]) slotIndex = static_cast<int>(i);
    if (slotIndex >= 0) {
      ok = text(slot[static_cast<size_t>(slotIndex)]);
      seen |= 1u << slotIndex;
    } else if (m.key == kId) {
      ok = text(r.Id) && r.Id.size() == 32;
      seen |= 1u << 6;
    } else if (m.key == kCandidate) {
      ok = x.kind() == json::Kind::Object && read(d, x, r.Candidate, kCandidate);
      seen |= 1u << 7;
    } else if (m.key == kPercent) {
      ok = readPercent(d, x, r.Plan.Percent, kPercent);
    } else if (m.key == kSteps) {
      ok =
          x.kind() == json::Kind::Array && (x.size() == 0 || readSteps(d, x, r.Plan.Steps, kSteps));
    } else if (m.key == kHalted) {
      ok = x.kind() == json::Kind::True || x.kind() == json::Kind::False;
      halted = x.kind() == json::Kind::True;
    } else if (m.key == kReason) {
      ok = text(r.Reason);
    } else if (m.key == kStartedAt) {
      ok = instant(r.StartedAt);
    } else if (m.key == kUpdatedAt) {
      ok = instant(r.UpdatedAt);
    } else if (m.key == kOver) {
      ok = text(r.Over);
    }
    if (!ok) return bad(m.key);
  }
  if ((seen & 0xff) != 0xff) return bad("entry: a slot text, id or candidate is missing");
  r.Halted = halted;
  return out;
}

// Passing no time keeps the text a function of the map alone, so the same rollouts give the same
// text at any hour.
std::string rolloutsFileText(const RolloutMap& rollouts) {
  std::string out;
  json::Writer w(out, true);
  w.beginObject();
  w.key("rollouts");
  w.beginArray();
  for (const auto& [slot, node] : rollouts)
    writeRollout(w, slot, node->rollout, std::nullopt, true);
  w.endArray();
  w.endObject();
  return out;
}

error::Result<RolloutMap> readRolloutsFile(std::string_view text) {
  auto doc = json::parseWhole(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const json::Value root = doc->root();
  std::optional<json::Value> list;
  if (root.kind() == json::Kind::Object)
    for (auto m : root.members())
      if (m.key == "rollouts") list = m.value;
  if (!list || list->kind() != json::Kind::Array)
    return error::fail(error::Kind::Invalid, "want {\"rollouts\":[...]}");
  RolloutMap out;
  for (json::Value e : list->elements()) {
    auto one = readStoredRollout(e);
    // One bad entry fails the whole file, so the caller gets no partial map.
    if (!one) return std::unexpected(std::move(one.error()));
    // For a slot listed twice, the later entry wins.
    out.insert_or_assign(std::move(one->first),
                         std::make_shared<const RolloutNode>(std::move(one->second)));
  }
  return out;
}

}  // namespace store
