/*
 * Checks an HTTP API server at three levels: the router and the request log line called directly,
 * whole servers driven over local sockets, and the embedded dashboard tree. The socket tests build
 * an ApiNode, use its before_start hook to install extra handlers before the server runs, then
 * compare status, headers and body of the replies. Send issues a request without logging in, while
 * ApiNode::Call also gets through routes guarded by the token middleware. Static file tests
 * replace the real dashboard with a three-file tree, so bodies, lengths and ETags are known
 * exactly. The start-up tests build a second server by hand, because they need Start to return its
 * error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/router.h"
#include "api/static_ui.h"
#include "api/ui_tree.h"
#include "api_testing.h"

namespace lorvane::api {
namespace {

using testing::ApiNode;
using testing::Reply;
using testing::Send;
using testing::SendRaw;

// Sets only the body and leaves the status at its default, which the router cases below observe as
// 200.
HttpResponse Named(std::string name) {
  HttpResponse r;
  r.body = std::move(name);
  return r;
}

TEST(RouterTest, LiteralsBeatParametersAndWildcardsTakeTheRest) {
  Router router;
  // Each handler echoes its own pattern and the captured parameters as "k=v;", so the body shows
  // both which route won and what it captured. Capturing the pattern pointer by value works
  // because the patterns are string literals that outlive the router.
  auto add = [&](const char* method, const char* pattern) {
    ASSERT_TRUE(router.Add(method, pattern, [pattern](HttpRequest& r) {
      std::string params;
      for (const auto& [k, v] : r.params) params += k + "=" + v + ";";
      return Named(std::string(pattern) + " " + params);
    }));
  };
  add("GET", "/api/folders/list");
  add("DELETE", "/api/folders/{id}");
  add("GET", "/api/folders/{id}/status");
  add("DELETE", "/api/folders/{id}/share/{peerId}");
  add("GET", "/");
  add("GET", "/*");
  // A second registration of the same method and pattern is refused through the return value, and
  // the first handler stays in place, as the first case below confirms.
  EXPECT_FALSE(router.Add("GET", "/api/folders/list", [](HttpRequest&) { return Named(""); }));

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/api/folders/list", 200, "/api/folders/list "},
      {"DELETE", "/api/folders/list", 405, "Method Not Allowed\n"},
      {"DELETE", "/api/folders/abc", 200, "/api/folders/{id} id=abc;"},
      {"DELETE", "/api/folders/a%20b", 200, "/api/folders/{id} id=a b;"},
      {"GET", "/api/folders/abc", 200, "/* *=api/folders/abc;"},
      {"GET", "/api/folders/abc/status", 200, "/api/folders/{id}/status id=abc;"},
      {"GET", "/api/folders//status", 200, "/api/folders/{id}/status id=;"},
      {"DELETE", "/api/folders/x/share/", 200, "/api/folders/{id}/share/{peerId} id=x;peerId=;"},
      {"GET", "/", 200, "/ "},
      {"GET", "/assets/app.js", 200, "/* *=assets/app.js;"},
      {"POST", "/nowhere", 405, "Method Not Allowed\n"},
      {"BREW", "/api/folders/list", 405, "Method Not Allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpRequest req;
    req.method = c.method;
    req.path = c.path;
    HttpResponse r = router.Serve(req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }

  Router bare;
  ASSERT_TRUE(bare.Add("GET", "/only", [](HttpRequest&) { return Named("x"); }));
  HttpRequest req;
  req.method = "GET";
  req.path = "/other";
  EXPECT_EQ(bare.Serve(req).status, 404);
}

TEST(RequestLogTest, TokenNeverReachesTheLog) {
  HttpRequest req;
  req.method = "GET";
  req.path = "/ws";
  // The token appears twice, between and after ordinary parameters, so removing just the first one
  // would fail. What remains must be joined as "a=1&b=2", with no stray separator.
  req.query = "a=1&token=SECRET&b=2&token=again";
  req.headers = {{"Host", "localhost:8090"}};
  req.remote_ip = "127.0.0.1";
  req.remote_port = 5000;
  std::string line = RequestLogLine(req, 101, 0, 1.5);
  EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  EXPECT_EQ(line.find("again"), std::string::npos) << line;
  EXPECT_NE(line.find("\"GET http://localhost:8090/ws?a=1&b=2 HTTP/1.1\" from 127.0.0.1:5000 - 101 "
                      "0B in 1.500ms"),
            std::string::npos)
      << line;
  // When the token is the whole query, the question mark has to go as well, leaving "/ws" directly
  // before the protocol.
  req.query = "token=only";
  EXPECT_NE(RequestLogLine(req, 200, 3, 0).find(" http://localhost:8090/ws HTTP/1.1\""),
            std::string::npos);
}

// Compares the complete route table in registration order, so adding, moving or removing a route,
// or changing whether it has middleware, means updating this list.
TEST(ServerRoutesTest, EveryMethodAndPathHasOneHandlerInOrder) {
  ApiNode node;
  std::vector<std::string> got;
  for (const Router::Route& r : node.server().router().routes()) {
    // The "[token]" tag only says that the middleware list is not empty; it does not identify
    // which middleware is there.
    got.push_back(r.method + " " + r.pattern + (r.middleware.empty() ? "" : " [token]"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "POST /api/login",
                     "GET /health",
                     "GET /api/state [token]",
                     "GET /api/config [token]",
                     "POST /api/settings [token]",
                     "POST /api/folders [token]",
                     "POST /api/folders/{id}/share [token]",
                     "GET /api/folders/list [token]",
                     "POST /api/folders/browse [token]",
                     "POST /api/folders/accept [token]",
                     "POST /api/folders/link [token]",
                     "GET /api/folders/links [token]",
                     "DELETE /api/folders/{id}/share/{peerId} [token]",
                     "GET /api/folders/{id}/shares [token]",
                     "GET /api/folders/pending [token]",
                     "DELETE /api/folders/{id} [token]",
                     "PATCH /api/folders/{id} [token]",
                     "GET /api/sync/activity [token]",
                     "GET /api/sync/transfers [token]",
                     "GET /api/folders/{id}/status [token]",
                     "GET /api/logging/level [token]",
                     "POST /api/logging/level [token]",
                     "POST /api/open-url [token]",
                     "GET /api/conflicts [token]",
                     "POST /api/open-directory [token]",
                     "GET /metrics",
                     "GET /ws [token]",
                     "GET /",
                     "GET /*",
                 }));
}

// Routes added through the pairing hook receive the token middleware as an argument and must pass
// it to Add themselves. The 401 without a login and the body with one show that it took effect.
TEST(ServerRoutesTest, PairingRoutesJoinTheTokenGroup) {
  ApiNode::Options options;
  options.before_start = [](Server& server) {
    server.SetPairingRoutes([](Router& router, const Middleware& token) {
      router.Add("GET", "/api/devices", [](HttpRequest&) { return Named("devices"); }, {token});
    });
  };
  ApiNode node(options);
  EXPECT_EQ(Send(node.port(), "GET", "/api/devices").status, 401);
  EXPECT_EQ(node.Call("GET", "/api/devices").body, "devices");
}

// A handler that throws is answered with 500 and the server goes on serving.
TEST(ServerRobustnessTest, CrashInAHandlerAnswers500) {
  ApiNode::Options options;
  options.before_start = [](Server& server) {
    server.SetPairingRoutes([](Router& router, const Middleware&) {
      router.Add("GET", "/api/boom",
                 [](HttpRequest&) -> HttpResponse { throw std::runtime_error("handler bug"); });
    });
  };
  ApiNode node(options);
  // The route is added without middleware, so a plain Send reaches the throwing handler. Repeating
  // it shows that one exception does not stop later requests from being handled.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send(node.port(), "GET", "/api/boom").status, 500);
  EXPECT_EQ(Send(node.port(), "GET", "/health").status, 200);
}

TEST(ServerRobustnessTest, HealthAndMetricsAnswerWhileEveryHandlerThreadIsBusy) {
  // Heavy requests hold every handler thread until released; /health and /metrics must still
  // answer. The release comes either after both answered or, failing that, after a deadline.
  std::mutex mu;
  // One condition variable serves three kinds of waiters: the heavy handlers, the main thread and
  // the deadline thread. That is why each signal is notify_all; notify_one could wake a waiter
  // whose condition is still false and leave the right one asleep. These variables are declared
  // before node because its handlers refer to them.
  std::condition_variable cv;
  int busy = 0;
  bool released = false;
  ApiNode::Options options;
  options.before_start = [&](Server& server) {
    server.SetPairingRoutes([&](Router& router, const Middleware&) {
      router.Add("GET", "/api/heavy", [&](HttpRequest&) {
        std::unique_lock lock(mu);
        ++busy;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        return Named("heavy");
      });
    });
  };
  ApiNode node(options);
  const auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  std::vector<std::thread> heavy;
  // Six requests against four handler threads: four block inside the handler and two are left
  // waiting, so the pool is full with work still queued.
  for (int i = 0; i < 6; ++i) {
    heavy.emplace_back([&] { EXPECT_EQ(Send(node.port(), "GET", "/api/heavy").status, 200); });
  }
  {
    std::unique_lock lock(mu);
    // Handlers that have entered cannot leave before the release, so busy climbs to 4 and stays
    // there. Only then do the probes below start, otherwise a free thread might answer them.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return busy == 4; }));
  }
  std::atomic<bool> answered{false};
  // Guarantees that the heavy handlers are released even if the probes hang. Without it, a server
  // that queues /health behind the busy threads would block this test forever instead of failing
  // it.
  std::thread deadline([&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return answered.load(); });
    // release() locks the same non-recursive mutex, so it must be given up first or this thread
    // would deadlock with itself.
    lock.unlock();
    release();
  });
  const Reply health = Send(node.port(), "GET", "/health");
  const Reply metrics = Send(node.port(), "GET", "/metrics");
  bool answered_while_busy;
  {
    std::lock_guard lock(mu);
    // Read before answered is set and under the same lock. If released is already true here, the
    // deadline expired and the replies may have come only because handler threads were freed.
    // Setting answered first and reading later would let the deadline thread release in between.
    answered_while_busy = !released;
    answered = true;
    cv.notify_all();
  }
  // The deadline thread performs the release, so it is joined first; the heavy requests can finish
  // only after it has run.
  deadline.join();
  for (std::thread& t : heavy) t.join();
  EXPECT_TRUE(answered_while_busy);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(metrics.status, 200);
}

TEST(ServerRobustnessTest, OversizedAndMalformedRequests) {
  ApiNode node;
  std::string token = node.Login();
  // A body just under the limit is read and judged by the handler.
  std::string near(1 << 20, ' ');
  Reply fits = node.Call("POST", "/api/folders", near);
  EXPECT_EQ(fits.status, 400);
  // The handler's own JSON error shows that a body of exactly 1048576 spaces got past the size
  // check and was rejected for its content.
  EXPECT_EQ(fits.body, "{\"error\": \"Invalid request body\"}\n");

  // Well-formed JSON of 1048609 bytes: 1048586 for the path and 23 around it. Being valid, it can
  // be refused only for its length, and the empty folders table confirms that nothing was stored.
  std::string big = R"({"label":"x","path":")" + std::string((1 << 20) + 10, 'a') + R"("})";
  Reply too_big = node.Call("POST", "/api/folders", big);
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(node.Count("SELECT COUNT(*) FROM folders"), 0);

  // A single 102400-byte header value exceeds the header limit, which is separate from the body
  // limit and reported as 431.
  Reply headers = SendRaw(node.port(), "GET /health HTTP/1.1\r\nHost: x\r\nX-Filler: " +
                                           std::string(100 << 10, 'h') + "\r\n\r\n");
  EXPECT_EQ(headers.status, 431);

  Reply garbage = SendRaw(node.port(), "THIS IS NOT HTTP\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);

  // Deep nesting and odd JSON are decoding errors, never crashes.
  for (const std::string& body :
       {std::string(100000, '['), std::string("{\"label\":\"a\",\"path\":\"b\""),
        std::string("{\"label\":\"\\ud800\",\"path\":\"/p\"}")}) {
    Reply r = node.Call("POST", "/api/folders", body);
    // Both outcomes are accepted because a decoder may either reject input such as the lone
    // surrogate or tolerate it. What matters is that a proper reply arrives and /health still
    // works afterwards.
    EXPECT_TRUE(r.status == 400 || r.status == 201) << r.status;
  }
  EXPECT_EQ(Send(node.port(), "GET", "/health").status, 200);
}

TEST(ServerRobustnessTest, UnknownMethodsAndPathsUnderApi) {
  ApiNode node;
  Reply put = node.Call("PUT", "/api/folders/list");
  EXPECT_EQ(put.status, 405);
  // Allow names only the methods of the literal route, although DELETE and PATCH on
  // /api/folders/{id} would also fit this path.
  EXPECT_EQ(put.Header("Allow"), "GET");
  // GETs that no route takes fall to the dashboard.
  Reply unknown = node.Call("GET", "/api/unknown");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.Header("Content-Type"), "text/html; charset=utf-8");
}

// A small dashboard tree for the static handler.
const std::vector<EmbeddedFile>& TestFiles() {
  static const unsigned char kIndex[] = "<html>index</html>";
  static const unsigned char kScript[] = "console.log('app');";
  static const unsigned char kIcon[] = {0, 0, 1, 0};
  // Text entries subtract one from sizeof to leave out the terminating NUL of the literal, while
  // the icon is a plain byte array and uses its full size. The icon contains zero bytes, so its
  // length cannot be found by scanning. The last field is the ETag with its quotes included.
  // Everything is static because the tree refers to data that must outlive this call.
  static const std::vector<EmbeddedFile> files = {
      {"dist/index.html", kIndex, sizeof kIndex - 1, "\"i1\""},
      {"dist/assets/app-1234.js", kScript, sizeof kScript - 1, "\"s1\""},
      {"dist/favicon.ico", kIcon, sizeof kIcon, "\"f1\""},
  };
  return files;
}

// Runs a server on the small tree. The node is given a pointer to tree_, so tree_ has to be
// declared first: members are destroyed in reverse order, which stops the node before its tree
// goes away.
class StaticTest : public ::testing::Test {
 protected:
  StaticTest() : tree_(TestFiles()) {
    ApiNode::Options options;
    options.ui = &tree_;
    node_ = std::make_unique<ApiNode>(options);
  }
  FileTree tree_;
  std::unique_ptr<ApiNode> node_;
};

TEST_F(StaticTest, FilesFallbackAndRefusals) {
  struct Case {
    const char* target;
    int status;
    const char* type;
    // Null skips the body comparison; the icon needs this because its zero bytes cannot be written
    // as a C string.
    const char* body;
  };
  // Missing files, directories and client-side paths all return the index page with 200, so a
  // mistyped asset URL does not show up as 404. Paths with ".." segments are refused instead of
  // falling back, also when the dots are percent-encoded.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<html>index</html>"},
      {"/assets/app-1234.js", 200, "text/javascript; charset=utf-8", "console.log('app');"},
      {"/favicon.ico", 200, "image/vnd.microsoft.icon", nullptr},
      {"/settings/devices", 200, "text/html; charset=utf-8", "<html>index</html>"},
      {"/assets", 200, "text/html; charset=utf-8", "<html>index</html>"},
      {"/assets/missing.js", 200, "text/html; charset=utf-8", "<html>index</html>"},
      {"/api/nothing-here", 200, "text/html; charset=utf-8", "<html>index</html>"},
      {"/assets/../index.html", 400, "text/plain; charset=utf-8", "invalid URL path\n"},
      {"/%2e%2e/etc/passwd", 400, "text/plain; charset=utf-8", "invalid URL path\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = Send(node_->port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The index has one canonical address: asking for it by file name redirects to its directory
  // through a relative Location.
  Reply redirect = Send(node_->port(), "GET", "/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "./");
}

TEST_F(StaticTest, RangesAndConditionalRequests) {
  // Range ends are inclusive, so 0-6 is seven bytes, "console", of a 19-byte script. Below, "-3"
  // means the last three bytes, 16 to 18, and a start of 50 lies past the end, giving 416 with
  // only the total size.
  Reply part = Send(node_->port(), "GET", "/assets/app-1234.js", "", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  EXPECT_EQ(part.Header("Content-Range"), "bytes 0-6/19");
  Reply tail = Send(node_->port(), "GET", "/assets/app-1234.js", "", {{"Range", "bytes=-3"}});
  EXPECT_EQ(tail.body, "');");
  Reply beyond = Send(node_->port(), "GET", "/assets/app-1234.js", "", {{"Range", "bytes=50-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */19");

  Reply first = Send(node_->port(), "GET", "/assets/app-1234.js");
  EXPECT_EQ(first.Header("ETag"), "\"s1\"");
  Reply same = Send(node_->port(), "GET", "/assets/app-1234.js", "", {{"If-None-Match", "\"s1\""}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  Reply changed =
      Send(node_->port(), "GET", "/assets/app-1234.js", "", {{"If-None-Match", "\"old\""}});
  EXPECT_EQ(changed.status, 200);
  // If-Range makes the range conditional: the ETag no longer matches, so the whole file comes back
  // with 200 instead of a piece that would not fit the client's older copy.
  Reply stale_range = Send(node_->port(), "GET", "/assets/app-1234.js", "",
                           {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(stale_range.status, 200);
}

TEST(StaticTreeTest, StartFailsWithoutTheDistTree) {
  static const unsigned char kData[] = "x";
  // The only file lies under "build/", so the lookup of "dist" inside the tree has to fail.
  FileTree elsewhere({{"build/index.html", kData, 1, "\"x\""}});
  testing::FakeManager manager;
  lorvane::testing::TempDir dir;
  config::Config cfg;
  cfg.jwt_secret = "s";
  auto db = std::move(state::NewDB(dir.path() / "state.db")).value();
  ServerOptions options;
  options.ui = &elsewhere;
  options.listen_host = "127.0.0.1";
  auto server =
      NewServer(cfg, dir.path() / "config.json", *db, nullptr, nullptr, &manager, nullptr, options);
  // Port 0 lets the system pick a free port, so a port conflict cannot be the cause of the
  // failure.
  auto started = server->Start("0");
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message().starts_with("Critical: Failed to load UI filesystem: "))
      << started.error().message();
}

TEST(StaticTreeTest, ListenFailureIsReported) {
  ApiNode node;
  testing::FakeManager manager;
  lorvane::testing::TempDir dir;
  config::Config cfg;
  cfg.jwt_secret = "s";
  auto db = std::move(state::NewDB(dir.path() / "state.db")).value();
  ServerOptions options;
  options.listen_host = "127.0.0.1";
  auto server =
      NewServer(cfg, dir.path() / "config.json", *db, nullptr, nullptr, &manager, nullptr, options);
  // The running node still holds this port, so the second server cannot bind it. The node must
  // stay alive until Start has returned.
  auto started = server->Start(std::to_string(node.port()));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message().starts_with("HTTP server failed: "))
      << started.error().message();
}

TEST(EmbeddedUiTest, BuildOutputIsCompiledIn) {
  auto dist = EmbeddedUi().Sub("dist");
  ASSERT_TRUE(dist) << dist.error().message();
  auto index = dist->Open("index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->content.find("<title>Lorvane - Decentralized File Sync</title>"),
            std::string_view::npos);
  ASSERT_TRUE(dist->Open("favicon.ico"));
  auto assets = dist->Open("assets");
  ASSERT_TRUE(assets);
  EXPECT_TRUE(assets->is_dir);
  // index.html loads the hashed script and style sheet by absolute paths under /assets/.
  const std::string html(index->content);
  // The quoted "/assets/app-…" names in index.html, without the leading slash.
  std::vector<std::string> names;
  // Here "at" is the opening quote, and at + 2 skips the quote and the slash. For
  // "/assets/app-1.js" with at = 0 the closing quote is at 17, giving length 17 - 0 - 2 = 15 and
  // the name assets/app-1.js. Dropping the slash makes the name relative to the dist tree, as Open
  // is given it below. Searching on from at + 1 keeps the loop from finding the same name again.
  for (size_t at = html.find("\"/assets/app-"); at != std::string::npos;
       at = html.find("\"/assets/app-", at + 1)) {
    names.push_back(html.substr(at + 2, html.find('"', at + 1) - at - 2));
  }
  const std::pair<std::string, std::string> files[] = {{".js", "text/javascript; charset=utf-8"},
                                                       {".css", "text/css; charset=utf-8"}};
  for (const auto& [ext, type] : files) {
    SCOPED_TRACE(ext);
    auto name = std::find_if(names.begin(), names.end(),
                             [&](const std::string& n) { return n.ends_with(ext); });
    // Stops here if the page references no file of this kind, since the lines below dereference
    // the iterator.
    ASSERT_NE(name, names.end());
    auto file = dist->Open(*name);
    ASSERT_TRUE(file) << *name;
    EXPECT_FALSE(file->is_dir);
    EXPECT_EQ(ContentTypeFor(*name), type);
  }
}

}  // namespace
}  // namespace lorvane::api
