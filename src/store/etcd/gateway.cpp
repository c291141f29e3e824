/*
 * Turns etcd requests into the JSON the v3 gateway accepts, works out how large the same
 * transaction is in protobuf form, and reads the gateway's answers back into structs. The builders
 * and size functions are pure, and a transaction goes through matching pairs of them
 * (compareObject and compareBytes, opObject and opBytes), so a field added to one side belongs in
 * the other. Answers go through parseAnswer, which looks for a carried error first, then runs a
 * reader that notes trouble in a shared Faults and carries on. WatchStream::next is the one
 * stateful part: it cuts fed bytes at line feeds and passes each message to parseWatchResponse.
 */
#include "store/etcd/gateway.h"

#include <boost/json.hpp>
#include <charconv>
#include <optional>

#include "codec/base64.h"
#include "json/reader.h"

namespace etcd {
namespace {

namespace bj = boost::json;

// --- Building -------------------------------------------------------------------------

std::string number(int64_t n) { return std::to_string(n); }

// Used for range ends, where an absent member means the single key. Keys and put values are
// written directly instead, so they appear even when empty.
void setBytes(bj::object& o, std::string_view name, std::string_view bytes) {
  if (!bytes.empty()) o[name] = codec::base64(bytes);
}

// Only the key is always present; each other member is written when it differs from its default,
// so a plain look-up of one key is an object with just "key".
bj::object rangeObject(const RangeRequest& r) {
  bj::object o;
  o["key"] = codec::base64(r.key);
  setBytes(o, "range_end", r.rangeEnd);
  if (r.revision != 0) o["revision"] = number(r.revision);
  if (r.limit != 0) o["limit"] = number(r.limit);
  if (r.keysOnly) o["keys_only"] = true;
  return o;
}

// The gateway's enum names, in the order of Compare's enums.
constexpr std::string_view kTargetNames[] = {"VERSION", "CREATE", "MOD", "VALUE"};
constexpr std::string_view kResultNames[] = {"EQUAL", "GREATER", "LESS", "NOT_EQUAL"};

bj::object compareObject(const Compare& c) {
  bj::object o;
  o["key"] = codec::base64(c.key);
  setBytes(o, "range_end", c.rangeEnd);
  // The enumerator's value is the index into the name table, so reordering Compare's enums without
  // the tables would send a different condition.
  o["target"] = kTargetNames[int(c.target)];
  o["result"] = kResultNames[int(c.result)];
  // Exactly one operand goes out, the one the target names, and it is written even when zero:
  // "version equal 0", the test for a missing key, carries "version":"0".
  switch (c.target) {
    case Compare::Target::Version:
      o["version"] = number(c.number);
      break;
    case Compare::Target::Create:
      o["create_revision"] = number(c.number);
      break;
    case Compare::Target::Mod:
      o["mod_revision"] = number(c.number);
      break;
    case Compare::Target::Value:
      o["value"] = codec::base64(c.value);
      break;
  }
  return o;
}

// An operation is an object with one member whose name tells its kind.
bj::object opObject(const Op& op) {
  bj::object o;
  if (auto* r = std::get_if<RangeRequest>(&op)) {
    o["request_range"] = rangeObject(*r);
  } else if (auto* p = std::get_if<Put>(&op)) {
    bj::object put;
    put["key"] = codec::base64(p->key);
    put["value"] = codec::base64(p->value);
    if (p->lease != 0) put["lease"] = number(p->lease);
    o["request_put"] = std::move(put);
  } else {
    // Op has just three alternatives, so what is neither a range nor a put must be a delete; with
    // a fourth one added, std::get would throw here.
    const auto& d = std::get<DeleteRange>(op);
    bj::object del;
    del["key"] = codec::base64(d.key);
    setBytes(del, "range_end", d.rangeEnd);
    o["request_delete_range"] = std::move(del);
  }
  return o;
}

// The order is kept, since etcd answers the operations of the branch it ran in the order they were
// sent.
bj::array opArray(const std::vector<Op>& ops) {
  bj::array a;
  for (const auto& op : ops) a.push_back(opObject(op));
  return a;
}

// --- Binary size ----------------------------------------------------------------------
// The protobuf encoding of etcd's messages: each field a tag (field number and wire type as
// a varint), then a varint, or a length and the bytes; proto3 leaves out empty bytes, zero
// numbers and default enums, but not a number chosen in a oneof.

size_t varintBytes(uint64_t n) {
  // Seven bits fit in a byte, and zero still takes one. For 300 the loop runs once (300 >> 7 is
  // 2), giving 2 bytes.
  size_t size = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++size;
  }
  return size;
}

// The wire type fills the low three bits and cannot change the length, so it is left at zero.
// Fields 1 to 15 take one byte; field 16 gives 128 and takes two.
size_t tagBytes(int field) { return varintBytes(uint64_t(field) << 3); }
size_t lengthField(int field, size_t length) {
  return tagBytes(field) + varintBytes(length) + length;
}
size_t bytesField(int field, std::string_view bytes) {
  return bytes.empty() ? 0 : lengthField(field, bytes.size());
}
// A negative number becomes a huge unsigned one in the cast and counts as 10 bytes, which is how
// protobuf encodes a negative int64.
size_t numberField(int field, int64_t n) {
  return n == 0 ? 0 : tagBytes(field) + varintBytes(uint64_t(n));
}

// keysOnly costs its tag and one byte for true, and nothing when false.
size_t rangeBytes(const RangeRequest& r) {
  return bytesField(1, r.key) + bytesField(2, r.rangeEnd) + numberField(3, r.limit) +
         numberField(4, r.revision) + (r.keysOnly ? tagBytes(8) + 1 : 0);
}

// For a 3-byte key with "mod revision equal 0" and no range end: result Equal is 0 and costs
// nothing, target Mod is 2 and costs 2, the key 1 + 1 + 3 = 5, and the operand 2 although it is
// zero, 9 bytes in all. A range end has a two-byte tag, as 64 << 3 is 512.
size_t compareBytes(const Compare& c) {
  size_t size = numberField(1, int64_t(c.result)) + numberField(2, int64_t(c.target)) +
                bytesField(3, c.key) + bytesField(64, c.rangeEnd);
  switch (c.target) {
    case Compare::Target::Version:
      return size + tagBytes(4) + varintBytes(uint64_t(c.number));
    case Compare::Target::Create:
      return size + tagBytes(5) + varintBytes(uint64_t(c.number));
    case Compare::Target::Mod:
      return size + tagBytes(6) + varintBytes(uint64_t(c.number));
    case Compare::Target::Value:
      return size + lengthField(7, c.value.size());
  }
  return size;
}

// The operation's own message is nested in a field whose number tells its kind, so its size is
// needed before that of its length prefix. A put of a 2-byte key with an empty value and no lease
// is 4 bytes inside and 6 with the wrapping.
size_t opBytes(const Op& op) {
  if (auto* r = std::get_if<RangeRequest>(&op)) return lengthField(1, rangeBytes(*r));
  if (auto* p = std::get_if<Put>(&op))
    return lengthField(2,
                       bytesField(1, p->key) + bytesField(2, p->value) + numberField(3, p->lease));
  const auto& d = std::get<DeleteRange>(op);
  return lengthField(3, bytesField(1, d.key) + bytesField(2, d.rangeEnd));
}

// --- Reading --------------------------------------------------------------------------

// Keeps the first fault of a parse.
struct Faults {
  std::string first;
  // Returns false so that a reader can record a fault and give up in one statement. The message
  // must not be empty, because parseAnswer takes an empty first to mean that nothing went wrong.
  bool fail(std::string message) {
    if (first.empty()) first = std::move(message);
    return false;
  }
};

// The value of the last member of o named name, if any.
std::optional<json::Value> find(json::Value o, std::string_view name) {
  // The scan runs to the end rather than stopping at a match, which is what makes the last of
  // several equal names win.
  std::optional<json::Value> found;
  for (auto m : o.members())
    if (m.key == name) found = m.value;
  return found;
}

// A 64-bit number as the gateway writes it (a string), or as a plain JSON integer.
template <class Int>
bool readNumber(json::Value o, std::string_view name, Int& out, Faults& f) {
  auto v = find(o, name);
  // A member left out is no fault: out keeps the value the caller gave it, which is how the
  // gateway's omitted defaults come back.
  if (!v) return true;
  if (v->kind() == json::Kind::String || v->kind() == json::Kind::Number) {
    const std::string_view text = v->text();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be used up, so "12x" is a fault, as is a number too large for Int or a
    // minus sign when Int is unsigned.
    if (ec == std::errc() && end == text.data() + text.size()) return true;
  }
  return f.fail("bad number in \"" + std::string(name) + "\"");
}

bool readBool(json::Value o, std::string_view name, bool& out, Faults& f) {
  auto v = find(o, name);
  if (!v) return true;
  if (v->kind() != json::Kind::True && v->kind() != json::Kind::False)
    return f.fail("bad boolean in \"" + std::string(name) + "\"");
  out = v->kind() == json::Kind::True;
  return true;
}

bool readText(json::Value o, std::string_view name, std::string& out, Faults& f) {
  auto v = find(o, name);
  if (!v) return true;
  if (v->kind() != json::Kind::String) return f.fail("bad text in \"" + std::string(name) + "\"");
  out = std::string(v->text());
  return true;
}

bool readBytes(json::Value o, std::string_view name, std::string& out, Faults& f) {
  std::string text;
  if (!readText(o, name, text, f)) return false;
  auto bytes = codec::decodeBase64Canonical(text);
  if (!bytes) return f.fail("bad base64 in \"" + std::string(name) + "\"");
  out = std::move(*bytes);
  return true;
}

// The value under name when it is of kind; an empty one of that kind when left out.
json::Value typed(json::Value o, std::string_view name, json::Kind kind, Faults& f) {
  // Static, so that the documents behind the empty values outlive the call. Any kind other than
  // Object gets the empty array, so callers ask for Object or Array only.
  static const json::Document kEmptyObject = *json::parse("{}");
  static const json::Document kEmptyArray = *json::parse("[]");
  const json::Value empty = kind == json::Kind::Object ? kEmptyObject.root() : kEmptyArray.root();
  auto v = find(o, name);
  if (!v) return empty;
  if (v->kind() == kind) return *v;
  // A wrong kind is recorded but still answered with an empty value, so the caller can go on
  // reading members without a check of its own.
  f.fail(std::string(kind == json::Kind::Object ? "bad object" : "bad array") + " in \"" +
         std::string(name) + "\"");
  return empty;
}
json::Value member(json::Value o, std::string_view name, Faults& f) {
  return typed(o, name, json::Kind::Object, f);
}
auto elements(json::Value o, std::string_view name, Faults& f) {
  return typed(o, name, json::Kind::Array, f).elements();
}

// The results of the single reads are dropped here and in the readers below: f remembers the first
// failure, and parseAnswer throws the half-filled struct away.
Header readHeader(json::Value o, Faults& f) {
  json::Value h = member(o, "header", f);
  Header out;
  readNumber(h, "revision", out.revision, f);
  readNumber(h, "member_id", out.memberId, f);
  readNumber(h, "raft_term", out.raftTerm, f);
  return out;
}

KeyValue readKeyValue(json::Value o, Faults& f) {
  KeyValue kv;
  readBytes(o, "key", kv.key, f);
  readBytes(o, "value", kv.value, f);
  readNumber(o, "create_revision", kv.createRevision, f);
  readNumber(o, "mod_revision", kv.modRevision, f);
  readNumber(o, "version", kv.version, f);
  return kv;
}

RangeResponse readRange(json::Value o, Faults& f) {
  RangeResponse r;
  r.header = readHeader(o, f);
  for (json::Value kv : elements(o, "kvs", f)) {
    if (kv.kind() != json::Kind::Object) {
      f.fail("bad entry of \"kvs\"");
      break;
    }
    r.kvs.push_back(readKeyValue(kv, f));
  }
  readBool(o, "more", r.more, f);
  readNumber(o, "count", r.count, f);
  return r;
}

// The error an answer carries, if any: the unary form or the stream form.
std::optional<error::Error> carriedError(json::Value o) {
  auto e = find(o, "error");
  if (!e) return std::nullopt;
  error::Error out{"", error::Kind::Refused};
  // Faults inside the error are dropped: an error with an odd code or message must still be
  // reported as an error, not as an unreadable answer.
  Faults ignored;
  if (e->kind() == json::Kind::Object) {
    readNumber(*e, "grpc_code", out.code, ignored);
    readText(*e, "message", out.message, ignored);
  } else {
    // In the unary form code and message sit beside "error" in the outer object, and the text of
    // "error" itself serves only when there is no message.
    readNumber(o, "code", out.code, ignored);
    readText(o, "message", out.message, ignored);
    if (out.message.empty() && e->kind() == json::Kind::String)
      out.message = std::string(e->text());
  }
  if (out.code == 0) out.code = -1;  // an error without a code is still etcd's
  return out;
}

// Parses body as one object and hands it to read, unless it is an error answer.
template <class T, class Read>
GatewayResult<T> parseAnswer(std::string_view body, Read read) {
  auto unreadable = [](std::string why) {
    return error::fail(error::Kind::Invalid, "unreadable answer: " + std::move(why));
  };
  auto doc = json::parseWhole(body);
  if (!doc) return unreadable(std::move(doc.error().message));
  const json::Value v = doc->root();
  if (v.kind() != json::Kind::Object)
    return error::fail(error::Kind::Invalid, "answer is not an object");
  // Must come before read: members left out count as defaults, so an error body could otherwise
  // pass for an empty, successful answer.
  if (auto e = carriedError(v)) return std::unexpected(std::move(*e));
  Faults f;
  // The document ends with this call, so T has to own what it keeps; the readers copy text into
  // strings for that reason.
  T out = read(v, f);
  if (!f.first.empty()) return unreadable(std::move(f.first));
  return out;
}

// The member present decides the kind, and its content may be an empty object. A delete that
// removed nothing comes without "deleted" and keeps the 0.
OpResponse readOpResponse(json::Value o, Faults& f) {
  if (find(o, "response_range")) return readRange(member(o, "response_range", f), f);
  if (find(o, "response_put")) return PutResponse{readHeader(member(o, "response_put", f), f)};
  if (find(o, "response_delete_range")) {
    json::Value d = member(o, "response_delete_range", f);
    DeleteRangeResponse out{readHeader(d, f), 0};
    readNumber(d, "deleted", out.deleted, f);
    return out;
  }
  f.fail("unknown operation answer");
  // Only fills the return type; the fault just recorded makes parseAnswer discard it.
  return PutResponse{};
}

}  // namespace

std::string rangeRequestJson(const RangeRequest& r) { return bj::serialize(rangeObject(r)); }

// All three lists are written even when empty.
std::string txnRequestJson(const TxnRequest& t) {
  bj::object o;
  bj::array compare;
  for (const auto& c : t.compare) compare.push_back(compareObject(c));
  o["compare"] = std::move(compare);
  o["success"] = opArray(t.success);
  o["failure"] = opArray(t.failure);
  return bj::serialize(o);
}

// The lists are not added up: 128 compares with 128 success operations pass, while 129 in any one
// list do not.
bool withinOpLimit(const TxnRequest& t) {
  return t.compare.size() <= kMaxTxnOps && t.success.size() <= kMaxTxnOps &&
         t.failure.size() <= kMaxTxnOps;
}

// Counts the raw bytes of keys and values, not their longer base64 form in the JSON, and does so
// without encoding anything.
size_t txnRequestBytes(const TxnRequest& t) {
  size_t size = 0;
  for (const auto& c : t.compare) size += lengthField(1, compareBytes(c));
  for (const auto& op : t.success) size += lengthField(2, opBytes(op));
  for (const auto& op : t.failure) size += lengthField(3, opBytes(op));
  return size;
}

GatewayResult<RangeResponse> parseRangeResponse(std::string_view body) {
  return parseAnswer<RangeResponse>(body, readRange);
}

GatewayResult<TxnResponse> parseTxnResponse(std::string_view body) {
  return parseAnswer<TxnResponse>(body, [](json::Value o, Faults& f) {
    TxnResponse t;
    t.header = readHeader(o, f);
    readBool(o, "succeeded", t.succeeded, f);
    for (json::Value r : elements(o, "responses", f)) {
      if (r.kind() != json::Kind::Object) {
        f.fail("bad entry of \"responses\"");
        break;
      }
      t.responses.push_back(readOpResponse(r, f));
    }
    return t;
  });
}

std::string leaseGrantRequestJson(int64_t ttl) {
  bj::object o;
  o["TTL"] = number(ttl);
  return bj::serialize(o);
}

GatewayResult<int64_t> parseLeaseGrantResponse(std::string_view body) {
  return parseAnswer<int64_t>(body, [](json::Value o, Faults& f) {
    int64_t id = 0;
    readNumber(o, "ID", id, f);
    // Zero covers an ID left out. After an ID that did not parse this adds nothing, since Faults
    // keeps the earlier message.
    if (id == 0) f.fail("no lease ID");
    return id;
  });
}

std::string watchCreateRequestJson(const WatchCreate& w) {
  bj::object create;
  create["key"] = codec::base64(w.key);
  setBytes(create, "range_end", w.rangeEnd);
  if (w.startRevision != 0) create["start_revision"] = number(w.startRevision);
  if (w.progressNotify) create["progress_notify"] = true;
  if (w.prevKv) create["prev_kv"] = true;
  bj::object o;
  o["create_request"] = std::move(create);
  return bj::serialize(o);
}

GatewayResult<WatchResponse> parseWatchResponse(std::string_view message) {
  return parseAnswer<WatchResponse>(message, [](json::Value o, Faults& f) {
    json::Value r = member(o, "result", f);
    // member treats a missing "result" as an empty object without a fault, so its absence has to
    // be tested separately; otherwise such a message would read as a progress notification.
    if (!find(o, "result")) f.fail("no \"result\"");
    WatchResponse w;
    w.header = readHeader(r, f);
    readNumber(r, "watch_id", w.watchId, f);
    readBool(r, "created", w.created, f);
    readBool(r, "canceled", w.canceled, f);
    readNumber(r, "compact_revision", w.compactRevision, f);
    readText(r, "cancel_reason", w.cancelReason, f);
    for (json::Value e : elements(r, "events", f)) {
      if (e.kind() != json::Kind::Object) {
        f.fail("bad entry of \"events\"");
        break;
      }
      Event event;
      // Preset because the gateway leaves out the type of a put.
      std::string type = "PUT";
      readText(e, "type", type, f);
      if (type == "DELETE") {
        event.type = Event::Type::Delete;
      } else if (type != "PUT") {
        f.fail("unknown event type " + type);
      }
      event.kv = readKeyValue(member(e, "kv", f), f);
      w.events.push_back(std::move(event));
    }
    return w;
  });
}

// Call it after each feed until it gives none. With "A\nB\nC" buffered, the first two calls give A
// and B and move start_ to 2 and 4; the third finds no line feed, cuts the buffer down to "C" and
// resets start_ to 0. Erasing only then avoids shifting the buffer for every message.
std::optional<GatewayResult<WatchResponse>> WatchStream::next() {
  while (true) {
    size_t end = buffer_.find('\n', start_);
    if (end == std::string::npos) {
      // Keep only the unfinished message.
      buffer_.erase(0, start_);
      start_ = 0;
      return std::nullopt;
    }
    std::string_view message(buffer_.data() + start_, end - start_);
    // Moved on before parsing, so a message that does not read is consumed too and the next call
    // goes on behind it.
    start_ = end + 1;
    // Blank lines between messages are skipped rather than parsed, which would report them as
    // unreadable.
    if (message.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    return parseWatchResponse(message);
  }
}

}  // namespace etcd
