// GET /admin: the embedded admin page; /admin/rollouts and /admin/history: the embedded page of
// rollouts and history.
#include <string>

#include "api/entity_tag.h"
#include "api/server.h"

namespace web {
std::string_view adminPage();
std::string_view changesPage();
}  // namespace web

namespace api {

namespace {

// The page with its ETag; 304 when If-None-Match names it. file names the page's source in
// the 500 of a build that embedded none.
void servePage(const http::Request& r, http::Response& w, std::string_view page,
               const std::string& tag, std::string_view file) {
  w.set("Content-Type", "text/html; charset=utf-8");
  if (page.empty())
    return w.error(500, std::string(file) + " not embedded; make sure web/" + std::string(file) +
                            " exists and is compiled into the executable: the embedded page is "
                            "empty");
  w.set("ETag", tag);
  if (etagMatches(r, tag)) {
    w.status = 304;
    return;
  }
  w.status = 200;
  w.body.assign(page);
}

}  // namespace

void Server::handleAdmin(const http::Request& r, http::Response& w) const {
  static const std::string_view page = web::adminPage();
  static const std::string tag = entityTag(page);
  servePage(r, w, page, tag, "admin.html");
}

void Server::handleChangesPage(const http::Request& r, http::Response& w) const {
  static const std::string_view page = web::changesPage();
  static const std::string tag = entityTag(page);
  servePage(r, w, page, tag, "changes.html");
}

}  // namespace api
