// The route table: exact paths, one subtree prefix, and a catch-all; unclean paths are
// redirected to their clean form first.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace http {

using Handler = std::function<void(const Request&, Response&)>;

// The clean form of a path: repeated slashes folded, "." and ".." segments resolved,
// rooted; a trailing slash is kept (except that the root stays "/").
std::string cleanPath(std::string_view path);

// A standard redirect: status, Location, and for GET and HEAD Content-Type
// "text/html; charset=utf-8" with, for GET only, a short HTML body linking to the location.
void redirect(const Request& r, Response& w, std::string_view location, int status);

class Router {
 public:
  void exact(std::string path, Handler h);
  // Matches every path that begins with prefix (the prefix itself included).
  void subtree(std::string prefix, Handler h);
  // Matches what no other pattern matches.
  void fallback(Handler h);

  // Routes one request by its decoded path: a path that is not clean (except for CONNECT)
  // gets 301 to the clean path, re-encoded, with the query appended; otherwise exact match,
  // then the longest subtree prefix, then the fallback. Returns the pattern that matched
  // (kUncleanRoute, kFallbackRoute or kNoRoute otherwise), a closed set fit for a label.
  std::string_view serve(const Request& r, Response& w) const;

  static constexpr std::string_view kUncleanRoute = "unclean-path";
  static constexpr std::string_view kFallbackRoute = "catch-all";
  static constexpr std::string_view kNoRoute = "none";
  // Not from serve(): the label of requests that could not be parsed (answered 400 or 431).
  static constexpr std::string_view kMalformedRoute = "malformed";

  // Every value serve() may return, patterns in the order they were added.
  std::vector<std::string_view> patterns() const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> exact_;
  std::vector<Route> subtrees_;
  Handler fallback_;
};

}  // namespace http
