// What the benchmarks of the server set up: a folder of their own, the page handler over a
// page tree called directly (no network) as one visitor, and (serving.h) a server serving
// on a thread of its own. A benchmark without its site measures nothing: a failure ends the program.
#pragma once

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "qarn/value.h"
#include "serving.h"
#include "temp_dir.h"
#include "tessim/server.h"

namespace bench {

// The folder with these files (name, text) written into it.
inline const std::string& withFiles(const std::string& dir,
                                    std::initializer_list<std::pair<std::string, std::string>> files) {
  for (const auto& [name, text] : files) std::ofstream(dir + "/" + name) << text;
  return dir;
}

// The page handler of a server with this configuration and context over the page tree on
// disk at `root`. The first request, for `first`, makes the session that the others carry.
class PageSite {
 public:
  PageSite(const std::string& root, qarn::Graph config, qarn::Graph context, const std::string& first) {
    server = tessim::NewWithConfig("127.0.0.1:0", std::move(config), std::move(context)).value;
    server->Root.Root = root;
    handler = server->DynamicHandler(false);
    tessim::HttpRequest r;
    r.path = first;
    tessim::HttpResponse w;
    handler(r, w);
    for (const auto& c : w.cookies()) {
      if (c.name == "sessid") cookie = c.value;
    }
  }

  // A request of the visitor; with a body, a post of these urlencoded fields as the server
  // reads them.
  tessim::HttpResponse get(const std::string& path) {
    tessim::HttpRequest r;
    r.path = path;
    return serve(r);
  }
  tessim::HttpResponse post(const std::string& path, const std::string& body) {
    tessim::HttpRequest r;
    r.method = "POST";
    r.path = path;
    tessim::ParseQuery(body, r.form);
    return serve(r);
  }

  std::string cookie;
  std::shared_ptr<tessim::Server> server;
  tessim::Handler handler;

 private:
  tessim::HttpResponse serve(tessim::HttpRequest& r) {
    r.cookies.emplace_back("sessid", cookie);
    tessim::HttpResponse w;
    handler(r, w);
    return w;
  }
};

}  // namespace bench
