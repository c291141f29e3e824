// The endpoint handlers, bound to the one store and the configured token.
#pragma once

#include <string>

#include "api/errors.h"
#include "http/message.h"
#include "http/router.h"
#include "store/store.h"

namespace api {

class Server {
 public:
  Server(store::Store& store, std::string apiToken)
      : store_(store), apiToken_(std::move(apiToken)) {}

  // The handlers see only the methods their route admits (routes() answers the others, and
  // every preflight, before them).
  void handleHealth(const http::Request& r, http::Response& w) const;
  void handleManifest(const http::Request& r, http::Response& w) const;
  void handleAdmin(const http::Request& r, http::Response& w) const;
  void handleLatest(const http::Request& r, http::Response& w) const;
  void handleLatestPath(const http::Request& r, http::Response& w) const;
  void handlePublish(const http::Request& r, http::Response& w) const;
  void handleValues(const http::Request& r, http::Response& w) const;
  void handleBranches(const http::Request& r, http::Response& w) const;
  void handleChannels(const http::Request& r, http::Response& w) const;
  void handleProducts(const http::Request& r, http::Response& w) const;
  void handleConfig(const http::Request& r, http::Response& w) const;

  // True when the write may proceed; otherwise 401 "unauthorized" has been answered.
  bool checkBearer(const http::Request& r, http::Response& w) const;

  // Hands change to the store and defers the answer until its result: 200 {"status":"ok"}
  // through writeJSON, or the error as answerError gives it.
  void answerChange(const http::Request& r, http::Response& w, store::Change change,
                    WriteRoute route) const;

  // The route table, every handler bound to this server behind its route's method and CORS
  // handling.
  http::Router routes() const;

 private:
  store::Store& store_;
  const std::string apiToken_;
};

}  // namespace api
