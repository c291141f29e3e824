/*
 * Joins the metric sources into one page and feeds them from the server's observer calls. The
 * optional members double as switches: a part that was not turned on is empty, so its events are
 * dropped and its families are left out. Events arrive through connectionOpened, connectionClosed
 * and exchanged, store writes through a callback set in the constructor, and scrape reads the
 * current figures when /metrics is requested.
 */
#include "ops/monitor.h"

#include "ops/exposition.h"
#include "store/change_history.h"

namespace ops {
namespace {
// Taken while the program starts, before main.
const std::chrono::system_clock::time_point kStarted = std::chrono::system_clock::now();
}  // namespace

Monitor::Monitor(const http::Router& served, store::Store& st, Options options) : st_(st) {
  wantsPeer = options.accessLog;
  // Tokens, staleness and rollouts are taken up only with metrics on; otherwise those options have
  // no effect.
  if (options.metrics) {
    http_.emplace(served.patterns());
    writes_.emplace();
    tokens_ = options.tokens;
    // The callback captures this and uses writes_, so the destructor has to take it off the store
    // before the members go.
    st.onWrite([this](const store::WriteReport& w) { writes_->record(w); });
    etcdStaleness_ = std::move(options.etcdStaleness);
    if (options.rollouts) rollouts_.emplace();
  }
  if (options.accessLog) log_.emplace();
}

Monitor::~Monitor() {
  if (writes_) st_.onWrite(nullptr);
}

void Monitor::connectionOpened() {
  if (http_) http_->connectionOpened();
}

void Monitor::connectionClosed() {
  if (http_) http_->connectionClosed();
}

void Monitor::exchanged(const http::Exchange& e) {
  if (http_) http_->request(e.route, e.method, e.status, e.duration);
  if (rollouts_ && !e.variant.empty()) rollouts_->answered(e.variant);
  if (log_) log_->record(e);
}

std::string Monitor::scrape() const {
  std::string out;
  out.reserve(16 * 1024);
  if (http_) http_->expose(out);
  if (writes_) writes_->expose(out, st_.counts());
  if (etcdStaleness_) {
    appendHelp(out, "manifest_agent_etcd_staleness_seconds", "gauge",
               "Seconds since the state was last confirmed to hold etcd's latest change.");
    out += "manifest_agent_etcd_staleness_seconds ";
    appendSeconds(out, etcdStaleness_());
    out += '\n';
  }
  if (tokens_) {
    appendHelp(out, "manifest_agent_auth_refusals_total", "counter",
               "Write requests refused by the bearer check, by reason.");
    // The index is cast to auth::Refusal, so kRefusalNames has to follow the order of that enum,
    // counted from 0.
    for (size_t i = 0; i < std::size(auth::kRefusalNames); i++) {
      out += "manifest_agent_auth_refusals_total{reason=\"";
      out += auth::kRefusalNames[i];
      out += "\"} ";
      appendNumber(out, tokens_->refusals(static_cast<auth::Refusal>(i)));
      out += '\n';
    }
  }
  if (rollouts_) rollouts_->expose(out, *st_.snapshot());
  // The history families appear only when the snapshot carries a history.
  if (const auto snap = st_.snapshot(); snap->history) {
    appendHelp(out, "manifest_agent_history_entries", "gauge",
               "Change history entries kept, over every slot, product and the settings.");
    appendSample(out, "manifest_agent_history_entries", snap->history->entries);
    appendHelp(out, "manifest_agent_rollbacks_total", "counter",
               "Rollbacks made since the service started.");
    appendSample(out, "manifest_agent_rollbacks_total", snap->history->rollbacks);
  }
  exposeProcess(out, kStarted);
  return out;
}

http::Router Monitor::metricsRoutes() const {
  http::Router router;
  // The handler keeps a pointer to this monitor, so the returned router must not be used after the
  // monitor is gone. HEAD runs the same full scrape as GET.
  router.exact("/metrics", [this](const http::Request& r, http::Response& w) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.set("Allow", "GET, HEAD");
      w.error(405, "method not allowed");
      return;
    }
    w.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.body = scrape();
  });
  router.fallback([](const http::Request&, http::Response& w) { w.error(404, "not found"); });
  return router;
}

}  // namespace ops
