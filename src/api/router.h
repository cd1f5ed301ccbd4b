#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace lorvane::api {

using Handler = std::function<HttpResponse(HttpRequest&)>;
// Runs before a handler; an answer stops the request there, nullopt lets it through.
using Middleware = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

// A route table with path parameters. Patterns are '/'-separated segments: a literal, "{name}"
// (one whole segment, possibly empty) or a final "*" (the rest of the path, kept as the
// parameter "*"). Among the patterns that match a path, the one with a literal where another has
// a parameter wins, and a parameter wins over "*"; only "*" routes stay available behind the
// winner, for the methods the winner lacks. Each method and pattern has one handler.
class Router {
 public:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Middleware> middleware;
    Handler handler;
    bool websocket = false;  // served by the server's upgrade path instead of `handler`
  };

  enum class Outcome { kFound, kNotFound, kMethodNotAllowed };
  struct Match {
    Outcome outcome = Outcome::kNotFound;
    const Route* route = nullptr;
    std::vector<std::string> allowed;  // methods of the path, for 405 answers
  };

  // Registers a route; a second registration of the same method and pattern is refused (false).
  bool Add(std::string method, std::string pattern, Handler handler,
           std::vector<Middleware> middleware = {}, bool websocket = false);

  // Finds the route for `method` and the request path (not decoded); fills `params`.
  Match Find(std::string_view method, std::string_view path,
             std::map<std::string, std::string>* params) const;

  // Finds, runs the route's middleware and then its handler. Answers 404 "404 page not found"
  // and 405 "Method Not Allowed" (with an Allow header) for paths and methods no route takes.
  HttpResponse Serve(HttpRequest& request) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  struct Compiled {
    std::vector<std::string> segments;
    bool wildcard = false;
  };
  static Compiled compile(std::string_view pattern);
  // True when the pattern matches the path's segments; fills `params` (when given) on a match.
  static bool matches(const Compiled& c, const std::vector<std::string>& segs,
                      std::map<std::string, std::string>* params);

  std::vector<Route> routes_;
  std::vector<Compiled> compiled_;
};

// Splits a path ("/a/b") into its segments ("a", "b"), percent-decoding each one.
std::vector<std::string> SplitPath(std::string_view path);

}  // namespace lorvane::api
