// What the operators see of a running service: the metrics (served on a listener of their
// own) and the access log, both fed by the public server as its observer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/guard.h"
#include "http/router.h"
#include "http/server.h"
#include "ops/access_log.h"
#include "ops/metrics.h"
#include "ops/rollout_metrics.h"
#include "store/store.h"

namespace ops {

class Monitor final : public http::Observer {
 public:
  struct Options {
    bool metrics = false;    // count requests and file writes
    bool accessLog = false;  // one line per request on standard output
    // With etcd: seconds since the state was confirmed current, exposed as a gauge.
    std::function<double()> etcdStaleness;
    // With metrics on, the bearer check whose refusals are counted (scoped tokens only).
    const auth::Guard* tokens = nullptr;
    // With metrics on: the rollouts' gauge and the counts of the answers they chose.
    bool rollouts = false;
  };
  // served: the router whose requests are observed (its patterns are the route labels).
  // With metrics on, st reports its file writes here; both must outlive the monitor.
  Monitor(const http::Router& served, store::Store& st, Options options);
  ~Monitor() override;

  void connectionOpened() override;
  void connectionClosed() override;
  void exchanged(const http::Exchange& e) override;

  // The whole exposition.
  std::string scrape() const;
  // The metrics listener's routes: GET and HEAD /metrics; 405 for other methods there, 404
  // for other paths.
  http::Router metricsRoutes() const;

 private:
  store::Store& st_;
  const auth::Guard* tokens_ = nullptr;
  std::optional<HttpMetrics> http_;
  std::optional<WriteMetrics> writes_;
  std::optional<AccessLog> log_;
  std::optional<RolloutMetrics> rollouts_;
  std::function<double()> etcdStaleness_;  // with metrics on and etcd
};

}  // namespace ops
