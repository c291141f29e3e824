// The store's writer: each change as one transaction that compares the revision it was built
// from, with a key of its own that tells, when its answer is lost, whether it landed.
#include <set>

#include "store/etcd/backend_impl.h"

namespace etcd {
namespace {

// The values of a write key: written by its transaction, or by its writer to stop it.
constexpr std::string_view kLanded = "landed";
constexpr std::string_view kFenced = "fenced";

}  // namespace

// On failure, sets unknown (when given) to whether the transaction may still have been applied.
// persist reads it only when there is no answer, to choose between settling the outcome and
// reporting a plain failure. An answer whose compares did not hold is still a value here, with
// succeeded false.
std::expected<TxnResponse, store::Error> EtcdBackend::Impl::txn(Endpoints& endpoints,
                                                                const TxnRequest& t,
                                                                bool* unknown) {
  auto body = endpoints.send(kTxnPath, txnRequestJson(t), false);
  if (!body) {
    if (unknown != nullptr) *unknown = body.error().unknown;
    return failure(body.error().why);
  }
  auto answer = parseTxnResponse(*body);
  if (!answer) {
    // etcd's timeouts leave a proposal that may still commit; only a request it could
    // not read was surely not applied.
    if (unknown != nullptr) *unknown = answer.error().code != kCodeInvalidArgument;
    return failure(answer.error().message);
  }
  return std::move(*answer);
}

// Gives each put of a remembered request a lease, so that etcd drops the key by itself. One lease
// is shared by the puts of many writes and replaced once it is over an hour old.
void EtcdBackend::Impl::attachLease(std::vector<Op>& ops) {
  constexpr auto kRenew = std::chrono::hours(1);
  for (auto& op : ops) {
    auto* put = std::get_if<Put>(&op);
    if (put == nullptr || !put->key.starts_with(layout.rememberedPrefix())) continue;
    if (lease == 0 || Clock::now() - leaseGranted > kRenew) {
      // The extra 3600 seconds cover the hour of reuse: a put made 3599 seconds after the grant
      // still lives for at least kRememberSeconds.
      const int64_t ttl = store::kRememberSeconds + 3600;
      auto body = writes.send(kLeaseGrantPath, leaseGrantRequestJson(ttl), true);
      auto id =
          body ? parseLeaseGrantResponse(*body) : error::fail(error::Kind::Transfer, "no answer");
      // A failed grant does not stop the write: the put goes out with lease 0, which to etcd means
      // no expiry, and the next such put asks for a lease again.
      lease = id ? *id : 0;
      leaseGranted = Clock::now();
    }
    put->lease = lease;
  }
}

// Returns the revision at which the transaction that writes batch landed, 0 when it did not and no
// longer can, or an error when etcd gave no usable answer before the deadline.
std::expected<int64_t, store::Error> EtcdBackend::Impl::settle(const std::string& batch) {
  Compare missing;
  missing.key = batch;
  missing.target = Compare::Target::Create;
  // Writing the key while it is absent closes the race with a transaction still in flight: that
  // one also requires the key to be absent, so it can no longer commit. If the key exists, the
  // failure branch reads who wrote it.
  TxnRequest fence = guarded(missing, {Put{batch, std::string(kFenced)}});
  RangeRequest read;
  read.key = batch;
  fence.failure.push_back(read);
  const auto deadline = Clock::now() + settings.requestTimeout;
  std::string why;
  do {
    auto body = writes.send(kTxnPath, txnRequestJson(fence), true);
    if (!body) {
      why = body.error().why;
      // In this do-while, continue jumps to the condition, so each retry is still bound by the
      // deadline and the pause.
      continue;
    }
    auto answer = parseTxnResponse(*body);
    if (!answer) {
      why = answer.error().message;
      continue;
    }
    if (answer->succeeded) return 0;
    const auto* r =
        answer->responses.empty() ? nullptr : std::get_if<RangeResponse>(&answer->responses[0]);
    if (r == nullptr || r->kvs.empty()) {
      why = "no answer to the read of " + batch;
      continue;
    }
    // The fence may be found here when an earlier round wrote it and its answer was lost.
    // Otherwise the transaction itself created the key, so the create revision is that of the
    // whole write.
    return r->kvs[0].value == kFenced ? 0 : r->kvs[0].createRevision;
  } while (Clock::now() < deadline && pause(kPause));
  return failure("whether the write landed is unknown (" + why + ")");
}

// Gives revision to the branches that t put a slot or level into. Others keep their revision from
// previous, or 0 if previous lacks them; deletes alone do not count.
void EtcdBackend::Impl::stampWritten(const TxnRequest& t, const Snapshot& next,
                                     const Snapshot& previous, int64_t revision) {
  std::set<std::pair<std::string, std::string>> put;
  for (const Op& op : t.success) {
    auto* p = std::get_if<Put>(&op);
    auto parsed = p ? layout.parse(p->key) : std::nullopt;
    if (!parsed) continue;
    if (auto* slot = std::get_if<Slot>(&*parsed)) put.emplace(slot->product, slot->branch);
    if (auto* level = std::get_if<Level>(&*parsed))
      put.emplace(level->product, level->path.front());
  }
  stampBranches(next, &previous, [&](const std::string& product, const std::string& branch) {
    if (put.contains({product, branch})) return revision;
    const auto p = previous.products.find(product);
    if (p == previous.products.end()) return int64_t{0};
    const auto b = p->second->branches.find(branch);
    return b == p->second->branches.end() ? int64_t{0} : b->second->revision;
  });
}

store::Persisted EtcdBackend::Impl::persist(const Snapshot& next, const Snapshot& previous) {
  using Kind = store::Unwritten::Kind;
  auto refused = [](Kind kind, std::string message) {
    return std::unexpected(store::Unwritten{kind, failure(std::move(message)).error()});
  };
  TxnRequest t;
  if (previous.revision == 0) {  // etcd holds no state yet: all of it, into the empty prefix
    t.compare.push_back(prefixEmpty(layout));
    for (auto& [key, value] : keysOf(layout, next)) t.success.push_back(Put{key, value});
  } else {
    Compare unchanged;
    unchanged.key = layout.manifestKey();
    // Every change puts the manifest key, so this one compare notices a write by any other
    // instance, whichever products it touched.
    unchanged.number = previous.revision;  // a mod revision
    t.compare.push_back(std::move(unchanged));
    t.success = changesOf(layout, next, previous);
  }
  attachLease(t.success);
  // A key of this transaction alone: when its answer is lost, settle learns from it
  // whether it landed.
  const std::string batch = layout.writeKey(writer + "-" + std::to_string(++batches));
  Compare fresh;
  fresh.key = batch;
  fresh.target = Compare::Target::Create;
  t.compare.push_back(std::move(fresh));
  t.success.push_back(Put{batch, std::string(kLanded)});
  for (const auto& key : leftovers) t.success.push_back(DeleteRange{key, {}});
  RangeRequest theirs;
  theirs.key = layout.manifestKey();
  t.failure.push_back(std::move(theirs));
  if (!withinLimits(t))
    return refused(Kind::TooLarge, "the change is too large for one transaction");
  bool unknown = false;
  auto answer = txn(writes, t, &unknown);
  if (!answer && unknown) {
    auto landed = settle(batch);
    leftovers.push_back(batch);  // written or not, deleted by the next write
    if (!landed) return std::unexpected(store::Unwritten{Kind::Failed, std::move(landed.error())});
    if (*landed == 0)
      return std::unexpected(store::Unwritten{Kind::Failed, std::move(answer.error())});
    // The landed transaction also deleted the older leftovers, so only its own key remains.
    leftovers = {batch};
    stampWritten(t, next, previous, *landed);
    return store::Written{txnRequestBytes(t), *landed};
  }
  if (!answer) {
    lease = 0;  // it may be the lease that etcd no longer has
    return std::unexpected(store::Unwritten{Kind::Failed, std::move(answer.error())});
  }
  if (!answer->succeeded) {
    int64_t theirRevision = 0;
    if (!answer->responses.empty())
      if (auto* r = std::get_if<RangeResponse>(&answer->responses[0]); r && !r->kvs.empty())
        theirRevision = r->kvs[0].modRevision;
    if (theirRevision == 0) return refused(Kind::Failed, "another instance is importing the state");
    // Conflict is returned only once the watch has caught up. If previous was at 41 and another
    // instance wrote 42, this waits until followed reaches 42, so the next attempt can build on
    // that state.
    const auto deadline = Clock::now() + settings.requestTimeout;
    locking::MutexLock lock(mu);
    while (!stopping && followed < theirRevision && changed.waitUntil(mu, deadline)) {
    }
    if (stopping || followed < theirRevision)
      return refused(Kind::Failed,
                     "another instance changed the state, and the watch did not bring it");
    return refused(Kind::Conflict, "another instance changed the state first");
  }
  leftovers = {batch};
  stampWritten(t, next, previous, answer->header.revision);
  return store::Written{txnRequestBytes(t), answer->header.revision};
}

}  // namespace etcd
