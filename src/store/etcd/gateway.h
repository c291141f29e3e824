// The messages of etcd's v3 JSON gateway, as pure functions: request bodies built as JSON
// text, answers parsed from JSON text. No I/O.
//
// On the wire: keys, values and range ends are standard base64; 64-bit numbers are JSON
// strings ("revision":"42"); members holding their default (false, 0, empty, the PUT event
// type, watch id 0) are left out. An error answer is a 4xx/5xx with
// {"error":"etcdserver: ...","message":"...","code":<gRPC code>}; an error inside a watch
// stream is {"error":{"grpc_code":N,"http_code":N,"message":"...","http_status":"..."}}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.h"

namespace etcd {

// etcd's defaults, which a request must stay within: --max-request-bytes (the whole request
// in its binary form, keys and values included) and --max-txn-ops (each of a transaction's
// compare, success and failure lists on its own).
inline constexpr size_t kMaxRequestBytes = 1536 * 1024;
inline constexpr size_t kMaxTxnOps = 128;

inline constexpr std::string_view kRangePath = "/v3/kv/range";
inline constexpr std::string_view kTxnPath = "/v3/kv/txn";
inline constexpr std::string_view kWatchPath = "/v3/watch";
inline constexpr std::string_view kLeaseGrantPath = "/v3/lease/grant";

// gRPC codes etcd answers with that a client tells apart.
inline constexpr int kCodeInvalidArgument = 3;  // too large, too many operations, bad base64
inline constexpr int kCodeOutOfRange = 11;      // revision compacted or in the future
inline constexpr int kCodeUnavailable = 14;     // no leader, timeouts

// An answer, or the failure etcd reported (kind Refused, code its gRPC code, or -1 when it
// gave none) or an answer that could not be read (kind Invalid, code 0).
template <class T>
using GatewayResult = error::Result<T>;

struct Header {
  int64_t revision = 0;  // the store's revision when the answer was made; 0 when left out
  uint64_t memberId = 0;
  uint64_t raftTerm = 0;
};

struct KeyValue {
  std::string key, value;
  int64_t createRevision = 0, modRevision = 0, version = 0;
  bool operator==(const KeyValue&) const = default;
};

// Keys in [key, rangeEnd); rangeEnd empty: key alone. revision 0: the newest. limit 0: all.
struct RangeRequest {
  std::string key, rangeEnd;
  int64_t revision = 0;
  int64_t limit = 0;
  bool keysOnly = false;
};
struct RangeResponse {
  Header header;
  std::vector<KeyValue> kvs;
  bool more = false;  // limit cut the answer
  int64_t count = 0;  // keys in the range, whatever limit
};

// A transaction's condition on one key, or with rangeEnd on every key of [key, rangeEnd). A
// missing key, and an empty range, has version, create and mod revision 0: "version equal 0"
// over a prefix's range holds exactly while no key has that prefix.
struct Compare {
  enum class Target { Version, Create, Mod, Value };
  enum class Result { Equal, Greater, Less, NotEqual };
  std::string key, rangeEnd;
  Target target = Target::Mod;
  Result result = Result::Equal;
  int64_t number = 0;  // for Version, Create and Mod
  std::string value;   // for Value
};
struct Put {
  std::string key, value;
  int64_t lease = 0;  // the lease the key goes with; 0: none
};
struct DeleteRange {
  std::string key, rangeEnd;
};
using Op = std::variant<RangeRequest, Put, DeleteRange>;

struct TxnRequest {
  std::vector<Compare> compare;
  std::vector<Op> success, failure;
};
struct PutResponse {
  Header header;
};
struct DeleteRangeResponse {
  Header header;
  int64_t deleted = 0;
};
using OpResponse = std::variant<RangeResponse, PutResponse, DeleteRangeResponse>;
struct TxnResponse {
  Header header;  // revision: the one the success branch made, or the current one
  bool succeeded = false;
  std::vector<OpResponse> responses;  // of the branch that ran, in order
};

std::string rangeRequestJson(const RangeRequest& r);
std::string txnRequestJson(const TxnRequest& t);
// Whether each of the transaction's lists stays within kMaxTxnOps.
bool withinOpLimit(const TxnRequest& t);
// The size of the transaction in etcd's binary form, which is what kMaxRequestBytes limits;
// etcd wraps it in a few bytes more (kRequestWrapBytes covers them).
size_t txnRequestBytes(const TxnRequest& t);
inline constexpr size_t kRequestWrapBytes = 64;
// Whether the transaction is small enough for etcd's default limits.
inline bool withinLimits(const TxnRequest& t) {
  return withinOpLimit(t) && txnRequestBytes(t) + kRequestWrapBytes <= kMaxRequestBytes;
}

// An answer body of /v3/kv/range or /v3/kv/txn, whatever its HTTP status: an error body
// gives its error.
[[nodiscard]] GatewayResult<RangeResponse> parseRangeResponse(std::string_view body);
[[nodiscard]] GatewayResult<TxnResponse> parseTxnResponse(std::string_view body);

// A lease of ttl seconds (etcd deletes the keys put with it when it ends): its id.
std::string leaseGrantRequestJson(int64_t ttl);
[[nodiscard]] GatewayResult<int64_t> parseLeaseGrantResponse(std::string_view body);

// The one request of a watch stream. startRevision 0: from the next change.
struct WatchCreate {
  std::string key, rangeEnd;
  int64_t startRevision = 0;
  bool progressNotify = false;  // ask for empty answers carrying the revision when idle
  bool prevKv = false;
};
std::string watchCreateRequestJson(const WatchCreate& w);

struct Event {
  enum class Type { Put, Delete };
  Type type = Type::Put;
  KeyValue kv;  // a Delete has the key and its mod_revision only
};

// One message of a watch stream. The first says created. A start revision that was compacted
// gives created and then one with canceled and compactRevision (the oldest revision still
// kept); the stream stays open and the client must close it. A message with neither events
// nor a flag is a progress notification: nothing changed up to header.revision.
struct WatchResponse {
  Header header;
  int64_t watchId = 0;
  bool created = false;
  bool canceled = false;
  int64_t compactRevision = 0;
  std::string cancelReason;
  std::vector<Event> events;  // in revision order; one message may hold several revisions

  bool progressNotify() const {
    return events.empty() && !created && !canceled && compactRevision == 0;
  }
};

// Cuts a watch stream's body (after HTTP chunk framing is removed) into messages: each is one
// JSON object ended by a line feed.
class WatchStream {
 public:
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole message, parsed; none while it has not all arrived.
  std::optional<GatewayResult<WatchResponse>> next();
  size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  size_t start_ = 0;
};

[[nodiscard]] GatewayResult<WatchResponse> parseWatchResponse(std::string_view message);

}  // namespace etcd
