// The route table: path patterns tried in order, the first match serves the request.
//
// Patterns ignore the HTTP method. Two kinds:
//   exact      "/favicon.ico"      the URL path equals the pattern byte for byte;
//   catch-all  "/static/*filepath" the path begins with the literal segments ("/static")
//                                  and continues with "/"; "/*filepath" takes every path
//                                  that begins with "/".
// A request that no route takes is answered 404 "404 page not found".
//
// Thread safety: built before serving, then only read; a Router may serve any number of
// requests at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tessim/http.h"

namespace tessim {

class Router {
 public:
  // Adds a route after the ones already there.
  void Handle(std::string_view pattern, Handler handler);
  // The index of the first route whose pattern takes the path; -1 when none does.
  int Match(std::string_view path) const;
  void Serve(HttpRequest& request, HttpResponse& reply) const;

 private:
  struct Route {
    std::string prefix;  // exact: the whole path; catch-all: the literal segments
    bool catchAll = false;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace tessim
