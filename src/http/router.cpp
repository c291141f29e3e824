#include "http/router.h"

#include <utility>

#include "codec/hex.h"
#include "http/status_text.h"

namespace http {
namespace {

// Whether cleanPath(p) == p, checked without building the clean form: rooted, and no empty,
// "." or ".." segment (an empty last segment is the kept trailing slash).
bool isClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t i = 1;
  for (;;) {
    size_t j = p.find('/', i);
    bool last = j == std::string_view::npos;
    std::string_view seg = p.substr(i, last ? std::string_view::npos : j - i);
    if (seg == "." || seg == "..") return false;
    if (last) return true;
    if (seg.empty()) return false;
    i = j + 1;
  }
}

void appendHtmlEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
}

// Percent-encodes what may not stand in a path as is: everything but letters, digits,
// "-._~" and "$&+,/:;=@".
std::string escapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (char ch : p) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      codec::appendPercentEscape(out, c);
    }
  }
  return out;
}

}  // namespace

// The result holds no empty segment and is kept without a trailing slash while being built
// (except the root); ".." removes the last segment and stops at the root.
std::string cleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j;
    if (seg == ".") continue;
    if (seg == "..") {
      size_t k = out.rfind('/');
      out.resize(k == 0 ? 1 : k);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(seg);
  }
  if (!path.empty() && path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

void redirect(const Request& r, Response& w, std::string_view location, int status) {
  w.status = status;
  w.set("Location", location);
  w.body.clear();
  bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.set("Content-Type", "text/html; charset=utf-8");
  if (get) {
    w.body += "<a href=\"";
    appendHtmlEscaped(w.body, location);
    w.body += "\">";
    w.body += detail::statusText(status);
    w.body += "</a>.\n";
  }
}

void Router::exact(std::string path, Handler h) {
  for (Route& r : exact_) {
    if (r.pattern == path) {
      r.handler = std::move(h);
      return;
    }
  }
  exact_.push_back({std::move(path), std::move(h)});
}

void Router::subtree(std::string prefix, Handler h) {
  for (Route& r : subtrees_) {
    if (r.pattern == prefix) {
      r.handler = std::move(h);
      return;
    }
  }
  subtrees_.push_back({std::move(prefix), std::move(h)});
}

void Router::fallback(Handler h) { fallback_ = std::move(h); }

std::vector<std::string_view> Router::patterns() const {
  std::vector<std::string_view> out;
  for (const Route& route : exact_) out.push_back(route.pattern);
  for (const Route& route : subtrees_) out.push_back(route.pattern);
  out.insert(out.end(), {kUncleanRoute, kFallbackRoute, kNoRoute, kMalformedRoute});
  return out;
}

std::string_view Router::serve(const Request& r, Response& w) const {
  // Cleaning and matching see the path with its escapes resolved, so "/v1/%6Catest" is
  // "/v1/latest".
  std::string decoded;
  const std::string_view path = r.decodedPath(decoded);
  // CONNECT names an authority, not a path, so it is never redirected.
  if (r.method != "CONNECT" && !isClean(path)) {
    std::string location = escapePath(cleanPath(path));
    if (!r.rawQuery.empty()) {
      location.push_back('?');
      location.append(r.rawQuery);
    }
    redirect(r, w, location, 301);
    return kUncleanRoute;
  }
  for (const Route& route : exact_) {
    if (route.pattern == path) {
      route.handler(r, w);
      return route.pattern;
    }
  }
  const Route* best = nullptr;
  for (const Route& route : subtrees_) {
    if (path.starts_with(route.pattern) &&
        (best == nullptr || route.pattern.size() > best->pattern.size())) {
      best = &route;
    }
  }
  if (best != nullptr) {
    best->handler(r, w);
    return best->pattern;
  }
  if (fallback_) {
    fallback_(r, w);
    return kFallbackRoute;
  }
  w.error(404, "not found");
  return kNoRoute;
}

}  // namespace http
