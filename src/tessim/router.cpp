/*
 * Builds the route table from patterns and dispatches requests through it. `Handle` turns each
 * pattern into an exact or catch-all route, `Match` scans the routes in insertion order, and
 * `Serve` runs the first match or answers 404.
 */
#include "tessim/router.h"

namespace tessim {

void Router::Handle(std::string_view pattern, Handler handler) {
  Route r;
  size_t star = pattern.rfind("/*");
  if (star != std::string_view::npos && pattern.find('/', star + 1) == std::string_view::npos) {
    r.prefix = std::string(pattern.substr(0, star));
    r.catchAll = true;
  } else {
    r.prefix = std::string(pattern);
  }
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

int Router::Match(std::string_view path) const {
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    // A catch-all needs a '/' right after the prefix, so "/b/c/" is taken while "/b/c" and "/b/cx"
    // are not.
    bool taken = r.catchAll ? path.size() > r.prefix.size() && path.starts_with(r.prefix) &&
                                  path[r.prefix.size()] == '/'
                            : path == r.prefix;
    if (taken) return static_cast<int>(i);
  }
  return -1;
}

void Router::Serve(HttpRequest& request, HttpResponse& reply) const {
  int i = Match(request.path);
  if (i < 0) return reply.Error(404, "404 page not found");
  routes_[static_cast<size_t>(i)].handler(request, reply);
}

}  // namespace tessim
