#include <string>

// GET /admin: the embedded admin page.
#include "api/entity_tag.h"
#include "api/server.h"

namespace web {
std::string_view adminPage();
}

namespace api {

void Server::handleAdmin(const http::Request& r, http::Response& w) const {
  w.set("Content-Type", "text/html; charset=utf-8");
  static const std::string_view page = web::adminPage();
  if (page.empty())
    return w.error(500,
                   "admin.html not embedded; make sure web/admin.html exists and is compiled "
                   "into the executable: the embedded page is empty");
  static const std::string tag = entityTag(page);
  w.set("ETag", tag);
  if (etagMatches(r, tag)) {
    w.status = 304;
    return;
  }
  w.status = 200;
  w.body.assign(page);
}

}  // namespace api
