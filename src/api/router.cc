/*
 * Matches a method and path against the route table and runs the chosen route. Add compiles a
 * pattern into segments; Find splits the request path the same way, collects the matching routes
 * in order of preference and picks the first with the right method; Serve turns that outcome into
 * an answer. routes_ and compiled_ are parallel vectors that share one index, so they must grow
 * together. Nothing here locks, so routes have to be added before requests are served.
 */
#include "api/router.h"

#include <algorithm>

#include "api/respond.h"

namespace lorvane::api {
namespace {

bool IsParam(const std::string& seg) {
  // The size test comes first because front() and back() are undefined on an empty string, and the
  // path "/" yields an empty segment.
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

// Compares two matching patterns segment by segment: a literal beats a parameter, a parameter
// beats the wildcard. Returns true when `a` is more specific than `b`.
bool MoreSpecific(const std::vector<std::string>& a, bool a_wild, const std::vector<std::string>& b,
                  bool b_wild) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // A literal ranks 2 and a parameter 1. For "/folders/list" against "/folders/{id}" the first
    // segments tie, then 2 > 1 lets the literal pattern win.
    int ra = IsParam(a[i]) ? 1 : 2;
    int rb = IsParam(b[i]) ? 1 : 2;
    if (ra != rb) return ra > rb;
  }
  // A pattern that continues with segments is more specific than one whose wildcard starts here.
  if (a.size() != b.size()) return a.size() > b.size();
  return !a_wild && b_wild;
}

}  // namespace

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> segs;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    // Decoding comes after the split, so an encoded slash stays inside its segment: "/a%2Fb" gives
    // the single segment "a/b". A trailing slash adds an empty segment.
    segs.push_back(PercentDecode(path.substr(0, slash), false));
    if (slash == std::string_view::npos) break;
    path = path.substr(slash + 1);
  }
  return segs;
}

Router::Compiled Router::compile(std::string_view pattern) {
  Compiled c;
  c.segments = SplitPath(pattern);
  if (!c.segments.empty() && c.segments.back() == "*") {
    c.segments.pop_back();
    c.wildcard = true;
  }
  return c;
}

bool Router::matches(const Compiled& c, const std::vector<std::string>& segs,
                     std::map<std::string, std::string>* params) {
  // A wildcard pattern needs at least its fixed segments, any other the exact count. This also
  // keeps segs[i] in range below.
  if (c.wildcard ? segs.size() < c.segments.size() : segs.size() != c.segments.size()) {
    return false;
  }
  // "/" splits into one empty segment; "/*" must still take it with an empty remainder.
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < c.segments.size(); ++i) {
    const std::string& p = c.segments[i];
    if (IsParam(p)) {
      found[p.substr(1, p.size() - 2)] = segs[i];
    } else if (p != segs[i]) {
      return false;
    }
  }
  if (c.wildcard) {
    std::string rest;
    for (size_t i = c.segments.size(); i < segs.size(); ++i) {
      if (i > c.segments.size()) rest += '/';
      rest += segs[i];
    }
    found["*"] = rest;
  }
  // Written after a full match, so a failed attempt leaves the caller's map untouched.
  if (params != nullptr) *params = std::move(found);
  return true;
}

bool Router::Add(std::string method, std::string pattern, Handler handler,
                 std::vector<Middleware> middleware, bool websocket) {
  for (const Route& r : routes_) {
    if (r.method == method && r.pattern == pattern) return false;
  }
  // Has to run before `pattern` is moved into the route below.
  compiled_.push_back(compile(pattern));
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(middleware),
                          std::move(handler), websocket});
  return true;
}

Router::Match Router::Find(std::string_view method, std::string_view path,
                           std::map<std::string, std::string>* params) const {
  std::vector<std::string> segs = SplitPath(path);
  // The most specific literal/parameter pattern that matches the path, and every wildcard one.
  const Compiled* best = nullptr;
  std::vector<size_t> candidates;
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Compiled& c = compiled_[i];
    if (!matches(c, segs, nullptr)) continue;
    if (c.wildcard) continue;
    if (best == nullptr || MoreSpecific(c.segments, false, best->segments, false)) best = &c;
  }
  if (best != nullptr) {
    for (size_t i = 0; i < routes_.size(); ++i) {
      // Equal segments mean the same pattern under another method, so GET and POST routes of one
      // path both become candidates.
      if (!compiled_[i].wildcard && compiled_[i].segments == best->segments) {
        candidates.push_back(i);
      }
    }
  }
  // Wildcard routes, most specific first.
  std::vector<size_t> wild;
  for (size_t i = 0; i < routes_.size(); ++i) {
    if (compiled_[i].wildcard && matches(compiled_[i], segs, nullptr)) wild.push_back(i);
  }
  std::stable_sort(wild.begin(), wild.end(), [&](size_t a, size_t b) {
    return MoreSpecific(compiled_[a].segments, true, compiled_[b].segments, true);
  });
  candidates.insert(candidates.end(), wild.begin(), wild.end());

  Match m;
  for (size_t i : candidates) {
    if (routes_[i].method == method) {
      m.outcome = Outcome::kFound;
      // Points into routes_, so a later Add may leave it dangling.
      m.route = &routes_[i];
      matches(compiled_[i], segs, params);
      return m;
    }
  }
  if (candidates.empty()) return m;
  m.outcome = Outcome::kMethodNotAllowed;
  for (size_t i : candidates) {
    // An exact route and a wildcard can share a method; it is listed once in the Allow header.
    if (std::find(m.allowed.begin(), m.allowed.end(), routes_[i].method) == m.allowed.end()) {
      m.allowed.push_back(routes_[i].method);
    }
  }
  return m;
}

HttpResponse Router::Serve(HttpRequest& request) const {
  Match m = Find(request.method, request.path, &request.params);
  if (m.outcome == Outcome::kNotFound) return HttpError(404, "404 page not found");
  if (m.outcome == Outcome::kMethodNotAllowed) {
    HttpResponse r = HttpError(405, "Method Not Allowed");
    std::string allow;
    for (const std::string& a : m.allowed) allow += (allow.empty() ? "" : ", ") + a;
    r.SetHeader("Allow", allow);
    return r;
  }
  for (const Middleware& mw : m.route->middleware) {
    if (auto stop = mw(request)) return std::move(*stop);
  }
  return m.route->handler(request);
}

}  // namespace lorvane::api
