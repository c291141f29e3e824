// Micro benchmarks of the pieces every request or publish pays for: the JSON writer (compact
// for answers, indented for the manifest file), the strict reader of request bodies, the
// lenient reader of the manifest file, the entity tag of a typical answer, and the handler
// work of one look-up; signing a typical answer and verifying it; the bearer check of a write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "api/entity_tag.h"
#include "api/server.h"
#include "api/signatures.h"
#include "auth/guard.h"
#include "bench/fixture.h"
#include "json/writer.h"
#include "ops/access_log.h"
#include "ops/metrics.h"
#include "process.h"
#include "sign/signer.h"
#include "sign/verifier.h"
#include "store/backend.h"
#include "store/branch_text.h"
#include "store/change_history.h"
#include "store/etcd/state.h"
#include "store/files.h"
#include "store/memo.h"
#include "store/records_json.h"
#include "store/store.h"
#include "store_state.h"
#include "tokens_file.h"

namespace {

// The manifest of a 10,000-release store (about 15 MB indented), built once.
const store::MultiManifest& bigManifest() {
  static const store::MultiManifest m = bench::makeManifest(10'000, 1);
  return m;
}

// The slot and release of one look-up, as handleLatest answers it.
store::PublishRequest typicalAnswer() {
  store::PublishRequest l{"bench-0",
                          "12.x",
                          "stable",
                          "amd64",
                          "64",
                          "windows",
                          bench::makeRelease("bench-0", "12.x", 7)};
  l.Release.ChannelHint = "stable";
  return l;
}

void writeAnswer(json::Writer& w, const store::PublishRequest& l) {
  store::writeLatest(w, l.Product, l.Branch, l.Channel, l.Arch, l.Bit, l.OS, l.Release);
}

// Serialises the whole manifest: indented in pieces of 256 KB handed to a sink, as
// persistLocked writes the file; compact into one buffer, as GET /v1/manifest answers.
void BM_WriteManifestIndented(benchmark::State& state) {
  const store::MultiManifest& m = bigManifest();
  std::string out;
  size_t total = 0;
  for (auto _ : state) {
    total = 0;
    out.clear();
    {
      json::Writer w(out, true);
      w.flushEvery(256 * 1024, [&](std::string_view piece) {
        benchmark::DoNotOptimize(piece.data());
        total += piece.size();
      });
      store::write(w, m);
    }
    total += out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["bytes"] = static_cast<double>(total);
}

void BM_WriteManifestCompact(benchmark::State& state) {
  const store::MultiManifest& m = bigManifest();
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer w(out, false);
    store::write(w, m);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteManifestIndented)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteManifestCompact)->Unit(benchmark::kMillisecond);

void BM_WriteLatestAnswer(benchmark::State& state) {
  const store::PublishRequest l = typicalAnswer();
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer w(out, false);
    writeAnswer(w, l);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteLatestAnswer);

// The same answer from the release's text in a branch kept as text, as a look-up of such a
// branch makes it.
void BM_WriteLatestAnswerFromText(benchmark::State& state) {
  const store::PublishRequest l = typicalAnswer();
  store::ChannelLevel channels;
  channels[l.Channel].emplace()[l.Arch].emplace()[l.Bit].emplace()[l.OS] = l.Release;
  const auto kept = store::makeBranchText(channels);
  const std::string_view text = kept->find(l.Channel, l.Arch, l.Bit, l.OS);
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer w(out, false);
    store::writeLatest(w, l.Product, l.Branch, l.Channel, l.Arch, l.Bit, l.OS, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteLatestAnswerFromText);

// A publish body: parse and decode strictly, as the publish endpoint does.
void BM_ReadPublishStrict(benchmark::State& state) {
  store::PublishRequest l = typicalAnswer();
  l.Release.ChannelHint.clear();
  std::string body;
  {
    json::Writer w(body, false);
    writeAnswer(w, l);  // the members of a publish request
  }
  for (auto _ : state) {
    store::PublishRequest req;
    auto err = store::fromJSON(body, req, true);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(req.Release.Version.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadPublishStrict);

// The manifest file at start-up: parse and decode leniently.
void BM_ReadManifestLenient(benchmark::State& state) {
  std::string text;
  {
    json::Writer w(text, true);
    store::write(w, bigManifest());
  }
  for (auto _ : state) {
    store::MultiManifest m;
    auto err = store::fromJSON(text, m, false);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadManifestLenient)->Unit(benchmark::kMillisecond);

void BM_EntityTag(benchmark::State& state) {
  std::string body;
  {
    json::Writer w(body, false);
    writeAnswer(w, typicalAnswer());
  }
  for (auto _ : state) {
    std::string tag = api::entityTag(body);
    benchmark::DoNotOptimize(tag.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_EntityTag);

const sign::Signer& benchSigner();
const sign::Signer& benchTwoKeySigner();

// A GET of path and query (literals: the request holds views of them).
http::Request getOf(std::string_view path, std::string_view query) {
  http::Request r;
  r.method = "GET";
  r.path = path;
  r.rawQuery = query;
  return r;
}

// The whole look-up as a connection runs it, without the socket: route, parse the query,
// resolve, serialise under the read lock, tag. With If-None-Match naming the tag: the 304.
// Signed by one or two keys: the cached answer's signature headers added.
void lookUp(benchmark::State& state, bool conditional, int keys = 0,
            std::string_view query =
                "product=bench-0&branch=12.x&channel=stable&arch=amd64&bit=64&"
                "os=windows") {
  const sign::Signer* signer = keys == 0   ? nullptr
                               : keys == 1 ? &benchSigner()
                                           : &benchTwoKeySigner();
  static const support::TempDir dir("micro-bench");
  static const std::string path = [] {
    std::string file = dir / "manifest.json";
    if (!store::writeFileAtomic(file, store::toJSON(bench::makeManifest(1'000, 1), true)))
      std::abort();
    return file;
  }();
  static store::Store st(path, "", "");
  if (!st.open()) std::abort();
  const api::Server server(
      st, "",
      signer != nullptr ? std::shared_ptr<const sign::Signer>(signer, [](auto*) {}) : nullptr);
  const http::Router router = server.routes();
  http::Request r = getOf("/v1/latest", query);
  http::Response w;
  router.serve(r, w);
  const std::string tag(w.get("ETag"));
  if (conditional) r.headers.push_back({"If-None-Match", tag});
  for (auto _ : state) {
    w.clear();
    router.serve(r, w);
    benchmark::DoNotOptimize(w.content().data());
  }
  if (w.status != (conditional ? 304 : 200)) state.SkipWithError("unexpected status");
  if (signer != nullptr && w.get("Signature").empty()) state.SkipWithError("no signature");
}

void BM_LookUp200(benchmark::State& state) { lookUp(state, false); }
void BM_LookUp304(benchmark::State& state) { lookUp(state, true); }
void BM_LookUp200Signed(benchmark::State& state) { lookUp(state, false, 1); }
void BM_LookUp304Signed(benchmark::State& state) { lookUp(state, true, 1); }
void BM_LookUp200SignedTwoKeys(benchmark::State& state) { lookUp(state, false, 2); }
void BM_LookUp304SignedTwoKeys(benchmark::State& state) { lookUp(state, true, 2); }
BENCHMARK(BM_LookUp200);
BENCHMARK(BM_LookUp304);
BENCHMARK(BM_LookUp200Signed);
BENCHMARK(BM_LookUp304Signed);
BENCHMARK(BM_LookUp200SignedTwoKeys);
BENCHMARK(BM_LookUp304SignedTwoKeys);

// A look-up whose answer is not kept (the answers' budget spent): made for each request.
void BM_LookUp200Uncached(benchmark::State& state) {
  store::answerBudget().setLimit(0);
  lookUp(state, false, 0, "product=bench-0&branch=12.x&channel=stable&arch=amd64&bit=64&os=linux");
  store::answerBudget().setLimit(SIZE_MAX);
}
BENCHMARK(BM_LookUp200Uncached);

// A kept value found by threads at once, as the serving threads find a hot slot's answer.
void BM_MemoHit(benchmark::State& state) {
  static const store::Memo memo(64);
  static const std::string key = std::string("bench-0\0stable\0amd64\0", 21) + "64\0windows";
  for (auto _ : state) {
    auto value = memo.get<int>(key, [] { return std::make_shared<const int>(1); });
    benchmark::DoNotOptimize(value.get());
  }
}
BENCHMARK(BM_MemoHit)->Threads(1)->Threads(4)->UseRealTime();

// Look-ups with rollouts on: of bench-0's windows slot, which has a rollout at 50 % (its
// candidate the slot's release under another version), or of its linux slot, which has none;
// with a new client id each time (about half the answers then the candidate) or without one.
void lookUpRollout(benchmark::State& state, bool withRollout, bool withClient) {
  static const support::TempDir dir("micro-bench-rollout");
  static const std::unique_ptr<store::Store> st = [] {
    const std::string file = dir / "manifest.json";
    if (!store::writeFileAtomic(file, store::toJSON(bench::makeManifest(1'000, 1), true)))
      std::abort();
    auto opened = std::make_unique<store::Store>(
        store::fileBackend(file, false, &json::Instant::nowUTC, true), "", "");
    if (!opened->open()) std::abort();
    store::PublishRequest req{"bench-0", "12.x", "stable", "amd64", "64", "windows", {}};
    req.Release = *store::releaseOf(
        opened->snapshot()->latest("bench-0", "12.x", "stable", "amd64", "64", "windows"));
    req.Release.Version = "99.0.0";
    if (!support::applyNow(*opened, store::Stage{req, {5000, {}}, store::newRolloutId(), "bench"}))
      std::abort();
    return opened;
  }();
  api::Server server(*st, "");
  server.setRollouts(true);
  const http::Router router = server.routes();
  constexpr std::string_view kQueries[2][2] = {
      {"product=bench-0&branch=12.x&channel=stable&arch=amd64&bit=64&os=linux",
       "product=bench-0&branch=12.x&channel=stable&arch=amd64&bit=64&os=linux&client=host-000000"},
      {"product=bench-0&branch=12.x&channel=stable&arch=amd64&bit=64&os=windows",
       "product=bench-0&branch=12.x&channel=stable&arch=amd64&bit=64&os=windows&client=host-"
       "000000"}};
  std::string query(kQueries[withRollout][withClient]);
  http::Request r;
  r.method = "GET";
  r.path = "/v1/latest";
  r.rawQuery = query;
  http::Response w;
  uint32_t n = 0;
  for (auto _ : state) {
    if (withClient)
      for (uint32_t i = 0, v = ++n; i < 6; ++i, v /= 10)
        query[query.size() - 1 - i] = char('0' + v % 10);
    w.clear();
    router.serve(r, w);
    benchmark::DoNotOptimize(w.content().data());
  }
  if (w.status != 200) state.SkipWithError("unexpected status");
}

void BM_LookUpNoRollout(benchmark::State& state) { lookUpRollout(state, false, false); }
void BM_LookUpRollout(benchmark::State& state) { lookUpRollout(state, true, false); }
void BM_LookUpNoRolloutClient(benchmark::State& state) { lookUpRollout(state, false, true); }
void BM_LookUpRolloutClient(benchmark::State& state) { lookUpRollout(state, true, true); }
BENCHMARK(BM_LookUpNoRollout);
BENCHMARK(BM_LookUpRollout);
BENCHMARK(BM_LookUpNoRolloutClient);
BENCHMARK(BM_LookUpRolloutClient);

// What a request costs the observer with the metrics on: the two clock readings of its
// duration and the count. Compare with BM_LookUp200 (and the socket work around it).
void BM_ObserveMetrics(benchmark::State& state) {
  store::Store st("/nonexistent/manifest.json", "", "");
  const api::Server server(st, "");
  const http::Router router = server.routes();
  ops::HttpMetrics metrics(router.patterns());
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    metrics.request("/v1/latest", "GET", 200, std::chrono::steady_clock::now() - start);
  }
}
BENCHMARK(BM_ObserveMetrics);

// A look-up's exchange as the access log sees it.
http::Exchange lookUpExchange() {
  http::Exchange e;
  e.route = e.path = "/v1/latest";
  e.method = "GET";
  e.query = "product=bench-0&branch=12.x&channel=stable&arch=amd64&bit=64&os=windows";
  e.peer = "127.0.0.1:40000";
  e.userAgent = "updater/1.0";
  e.status = 200;
  e.bodyBytes = 812;
  return e;
}

void recordLookUps(benchmark::State& state, ops::AccessLog& log) {
  http::Exchange e = lookUpExchange();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    e.duration = std::chrono::steady_clock::now() - start;
    log.record(e);
  }
}

// The same with the access log on: format the line and queue it; the writer thread (on the
// same core, so real time includes it) writes to /dev/null.
void BM_ObserveAccessLog(benchmark::State& state) {
  int devNull = ::open("/dev/null", O_WRONLY);
  {
    ops::AccessLog log(devNull);
    recordLookUps(state, log);
  }
  ::close(devNull);
}
BENCHMARK(BM_ObserveAccessLog)->UseRealTime();

// The same from 1 and 4 serving threads into one log at once, as under load; the log lives
// for the whole program. CPU time per line is the figure: real time divides by the threads.
void BM_ObserveAccessLogThreads(benchmark::State& state) {
  static ops::AccessLog log(::open("/dev/null", O_WRONLY));
  recordLookUps(state, log);
}
BENCHMARK(BM_ObserveAccessLogThreads)->Threads(1)->Threads(4)->UseRealTime();

// Signing one answer (Content-Digest, base, Ed25519), as the answer cache does for each
// cached answer when a snapshot changes; and checking it, as a client does.
sign::PrivateKey benchKey() {
  return sign::PrivateKey(
      std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free));
}

const sign::Signer& benchSigner() {
  static const sign::Signer signer(benchKey(), std::chrono::seconds(86400));
  return signer;
}

const sign::Signer& benchTwoKeySigner() {
  static const sign::Signer signer =
      *sign::Signer::make({benchKey(), benchKey()}, std::chrono::seconds(86400));
  return signer;
}

std::string typicalBody() {
  std::string body;
  json::Writer w(body, false);
  writeAnswer(w, typicalAnswer());
  return body;
}

void BM_SignAnswer(benchmark::State& state) {
  const std::string body = typicalBody();
  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  for (auto _ : state) {
    sign::SignedHeaders h = benchSigner().sign(200, body, now);
    benchmark::DoNotOptimize(h.signature.data());
  }
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_SignAnswer);

void BM_VerifyAnswer(benchmark::State& state) {
  const std::string body = typicalBody();
  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const sign::SignedHeaders h = benchSigner().sign(200, body, now);
  const sign::ReceivedAnswer answer{200, body, h.contentDigest, h.signatureInput, h.signature, {}};
  for (auto _ : state) {
    auto verified = sign::verifyAnswer(benchSigner().publicKey(), answer, now);
    if (!verified) state.SkipWithError(verified.error().message.c_str());
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_VerifyAnswer);

// The bearer check of one write, the right secret presented: API_TOKEN alone (arg 0), or a
// tokens file of arg tokens, the secret being the last one's (every digest is compared
// anyway). The compare it replaced, of the presented bytes with API_TOKEN's, is
// BM_BearerBytes.
void BM_BearerCheck(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  support::TempDir dir("bench-tokens");
  std::vector<std::string> entries;
  for (size_t i = 0; i < n; i++)
    entries.push_back(support::tokenEntry("t" + std::to_string(i), "secret-" + std::to_string(i)));
  support::writeFile(dir / "tokens.json", support::tokensFile(entries));
  auth::Guard guard(n == 0 ? "secret-0" : "", n == 0 ? "" : dir / "tokens.json");
  if (n > 0 && !guard.reload()) state.SkipWithError("tokens file refused");
  const std::string header = "Bearer secret-" + std::to_string(n == 0 ? 0 : n - 1);
  const json::Instant now = json::Instant::nowUTC();
  for (auto _ : state) {
    auto pass = guard.check(header, now);
    benchmark::DoNotOptimize(pass);
  }
}
BENCHMARK(BM_BearerCheck)->Arg(0)->Arg(3)->Arg(100);

void BM_BearerBytes(benchmark::State& state) {
  const std::string token = "secret-0";
  const std::string header = "Bearer secret-0";
  for (auto _ : state) {
    std::string_view auth = header;
    bool ok = auth.starts_with("Bearer ");
    std::string_view presented = ok ? auth.substr(7) : std::string_view();
    unsigned char diff = presented.size() == token.size() ? 0 : 1;
    for (size_t i = 0; i < presented.size() && i < token.size(); i++)
      diff |= static_cast<unsigned char>(presented[i] ^ token[i]);
    benchmark::DoNotOptimize(ok && diff == 0);
  }
}
BENCHMARK(BM_BearerBytes);

// The change history at entries subjects, one entry each (a slot's publish, about 1 KB with
// its before and after), as HISTORY=1 holds it after that many publishes to distinct slots.
std::shared_ptr<const store::History> historyOf(int64_t entries, int64_t revision) {
  auto h = std::make_shared<store::History>();
  h->seqByRevision = true;
  const std::string release = store::toJSON(bench::makeRelease("bench-0", "12.x", 7), false);
  std::vector<store::EntryPtr> all;
  for (int64_t i = 0; i < entries; ++i) {
    auto e = std::make_shared<store::HistoryEntry>();
    e->seq = (revision - entries + i) * store::kSeqsPerRevision + 1;
    e->at = json::Instant{1700000000 + i, 0, 0};
    e->actor = "ci";
    e->action = "publish";
    e->product = "bench-0";
    e->branch = std::to_string(i / 100) + ".x";
    e->channel = "stable";
    e->arch = "amd64";
    e->bit = "64";
    e->os = "linux-" + std::to_string(i % 100);
    e->before = release;
    e->after = release;
    all.push_back(std::move(e));
  }
  h->append(std::move(all));
  h->added.clear();
  return h;
}

// What the store's writer pays per batch for the history: the copy of the history it changes
// (its map of subjects) and the one entry appended.
void BM_HistoryCopyPerWrite(benchmark::State& state) {
  const auto h = historyOf(state.range(0), state.range(0) + 1);
  const store::EntryPtr one = h->since(0).front();
  for (auto _ : state) {
    auto next = std::make_shared<store::History>(*h);
    next->append({one});
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_HistoryCopyPerWrite)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// What an instance pays to follow one publish of another instance with the history on: the
// new state built from the one it holds and the keys the change put (the manifest key, a
// slot's and one history entry's).
void BM_FollowHistoryChange(benchmark::State& state) {
  const etcd::Layout layout(std::string(etcd::kDefaultPrefix), 100);
  const int64_t n = state.range(0);
  auto base = std::make_shared<store::Snapshot>();
  base->revision = n + 1;
  base->history = historyOf(n, n + 1);
  etcd::Touched touched;
  etcd::Pending pending;
  const etcd::KeyMap all = etcd::keysOf(layout, *base);
  pending[layout.manifestKey()] = all.at(layout.manifestKey());
  store::HistoryEntry e = *base->history->since(0).back();
  e.seq = (n + 1) * store::kSeqsPerRevision + 1;
  std::string value;
  json::Writer w(value, false);
  store::write(w, e);
  pending[layout.historyKey(e.seq)] = value;
  for (const auto& [key, v] : pending) touched.note(layout, key);
  for (auto _ : state) {
    auto next =
        etcd::rebuild(layout, etcd::keysFor(layout, *base, touched, pending), *base, touched);
    if (!next || next->history->entries != static_cast<size_t>(n) + 1)
      state.SkipWithError("not the history expected");
    benchmark::DoNotOptimize(next->history);
  }
}
BENCHMARK(BM_FollowHistoryChange)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// GET /v1/history of one slot, the product's history holding one entry for each of
// state.range(0) slots.
void BM_HistoryOfASlot(benchmark::State& state) {
  const support::TempDir dir("micro-bench");
  const std::string file = dir / "manifest.json";
  if (!store::writeFileAtomic(file, store::toJSON(bench::makeManifest(1'000, 1), true)))
    std::abort();
  std::string lines;
  for (const store::EntryPtr& e : historyOf(state.range(0), state.range(0) + 1)->since(0)) {
    json::Writer w(lines, false);
    store::write(w, *e);
    lines += '\n';
  }
  if (!store::writeFileAtomic(file + ".history.jsonl", lines)) std::abort();
  store::Store st(store::fileBackend(file, false, &json::Instant::nowUTC, false, 100), "", "");
  if (!st.open()) std::abort();
  const api::Server server(st, "", nullptr);
  const http::Router router = server.routes();
  http::Request r = getOf("/v1/history",
                          "product=bench-0&branch=5.x&channel=stable&arch=amd64&bit=64&os=linux-7");
  http::Response w;
  for (auto _ : state) {
    w.clear();
    router.serve(r, w);
    benchmark::DoNotOptimize(w.content().data());
  }
  if (w.status != 200 || w.content().find("linux-7") == std::string_view::npos)
    state.SkipWithError("not the slot's entry");
}
BENCHMARK(BM_HistoryOfASlot)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
