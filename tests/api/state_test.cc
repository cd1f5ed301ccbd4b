/*
 * Exercises what a dashboard gets from the node: HTTP endpoints, the WebSocket channel, the
 * metrics page, the state hash and the broadcast loop. Endpoint tests start an ApiNode, seed its
 * database, peer manager or stats tracker, and compare replies, often byte for byte, so key order
 * and trailing newlines count. Channel tests connect with a login token and wait until the server
 * counts the client before they cause a push. Loop tests put a FakeDashboard behind BroadcastLoop
 * and call its ticks by hand on their own clock, except for one that runs real timers. The logger
 * is shared by the whole process, so its level must be put back and log frames may turn up in
 * channel tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/broadcast.h"
#include "api/sync_handler.h"
#include "api_testing.h"
#include "logger/logger.h"

namespace lorvane::api {
namespace {

using namespace std::chrono_literals;
using lorvane::testing::WaitUntil;
using testing::ApiNode;
using testing::json;
using testing::kPeerA;
using testing::Reply;
using testing::Send;
using testing::WsClient;

// The process-wide logger, set up once in a directory that lives as long as the process.
void InitLogger() { ASSERT_TRUE(logger::Init(lorvane::testing::ProcessTempDir())); }

// Returns the keys in iteration order. The order checks rely on json keeping the order of the
// parsed text: "peers" before "folders" could not pass with a type that sorts its keys.
std::vector<std::string> Keys(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Fixes the connection to direct and the pairing to true, and leaves addresses, last-seen time and
// shared folders unset. Tests that need other values change the returned copy.
core::Peer MakePeer(const std::string& id, const std::string& name, core::PeerStatus status) {
  core::Peer p;
  p.id = id;
  p.name = name;
  p.status = status;
  p.connection_type = core::ConnectionType::kDirect;
  p.is_paired = true;
  return p;
}

// Derives the path from the label ("One" gives "/One") and enters each id in `shared` as a key
// with the value true.
core::Folder MakeFolder(const std::string& id, const std::string& label,
                        std::vector<std::string> shared = {}) {
  core::Folder f;
  f.id = id;
  f.label = label;
  f.local_path = "/" + label;
  for (auto& p : shared) f.shared_with[p] = true;
  return f;
}

TEST(StateApiTest, DocumentHasItsKeysInOrder) {
  ApiNode node;
  core::Peer peer = MakePeer(kPeerA, "Phone", core::PeerStatus::kConnected);
  peer.addresses = {"10.0.0.2:50051"};
  peer.shared_folders = {{"f1", "One", "sync"}};
  node.manager().SetPeers({peer});
  Reply r = node.Call("GET", "/api/state");
  // The later checks read the body as JSON, so a failed request ends the test here.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // This endpoint writes no newline after the document, unlike /api/sync/activity, whose empty
  // reply is "[]" plus a newline.
  EXPECT_FALSE(r.body.ends_with("\n"));
  json doc = r.Json();
  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"deviceId", "deviceName", "peers", "folders",
                                                 "stats", "pendingShares"}));
  EXPECT_EQ(doc["deviceId"], node.cfg().device_id);
  EXPECT_EQ(doc["deviceName"], "Test Node");
  // Comparing the dumped text pins key order and the spelling of the enum values as well as the
  // data. MakePeer sets no last-seen time, and an unset one is written as the first day of year 1.
  EXPECT_EQ(doc["peers"][0].dump(),
            std::string(R"({"id":")") + kPeerA +
                R"(","name":"Phone","addresses":["10.0.0.2:50051"],"status":"connected",)"
                R"("connectionType":"direct","lastSeen":"0001-01-01T00:00:00Z","isPaired":true,)"
                R"("sharedFolders":[{"folderId":"f1","label":"One","mode":"sync"}]})");
  // With no folders the list is an empty array. Null is kept for a failed query, as
  // FoldersShowLinksNotOffers shows.
  EXPECT_EQ(doc["folders"], json::array());
  EXPECT_EQ(doc["stats"].dump(),
            R"({"totalUpload":0,"totalDownload":0,"currentRateUp":0,"currentRateDown":0,)"
            R"("activeTransfers":[],"lastError":null})");
  // Having no pending offers gives null here, not an empty array, so a client has to accept both
  // null and a list.
  EXPECT_TRUE(doc["pendingShares"].is_null());
}

// The first fetch fills the cache while there are no folders. At an age of 499 ms the old document
// still answers and hides the new folder; at exactly 500 ms it is built again.
TEST(StateApiTest, CachedForHalfASecond) {
  ApiNode::Options options;
  // With a clock moved by hand the test can hit both sides of the limit exactly, without sleeping.
  options.use_fake_clock = true;
  ApiNode node(options);
  EXPECT_EQ(node.Call("GET", "/api/state").Json()["folders"].size(), 0u);
  node.InsertFolder("f1", "One", "/one");
  node.clock().Advance(499ms);
  EXPECT_EQ(node.Call("GET", "/api/state").Json()["folders"].size(), 0u);
  node.clock().Advance(1ms);
  auto folders = node.Call("GET", "/api/state").Json()["folders"];
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].dump(),
            R"({"id":"f1","label":"One","localPath":"/one","sharedWith":{},"fileCount":0,)"
            R"("totalSize":0})");
}

TEST(StateApiTest, FoldersShowLinksNotOffers) {
  ApiNode node;
  node.InsertDevice(kPeerA, "Phone");
  // Inserted in reverse so that the order check below can't pass by insertion order alone.
  node.InsertFolder("f2", "Two", "/two");
  node.InsertFolder("f1", "One", "/one");
  // A row in folder_shares alone is an offer that has not become a link, so it must not show up in
  // shared_with.
  ASSERT_TRUE(node.db().Exec(
      "INSERT INTO folder_shares (folder_id, peer_id, shared_at) VALUES ('f1', ?, 0)",
      {std::string(kPeerA)}));
  auto folders = node.server().GetFoldersWithShares();
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 2u);
  EXPECT_EQ((*folders)[0].id, "f1");  // id order
  EXPECT_TRUE((*folders)[0].shared_with.empty());

  // Links are what fill shared_with. The second row names a peer that was not inserted as a device
  // and still counts, which makes two entries for f1.
  ASSERT_TRUE(node.db().Exec(
      "INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id) VALUES ('f1', 'f1', "
      "?), ('f1', 'x', 'other-peer')",
      {std::string(kPeerA)}));
  folders = node.server().GetFoldersWithShares();
  ASSERT_EQ(folders->size(), 2u);
  EXPECT_EQ((*folders)[0].shared_with.size(), 2u);
  EXPECT_TRUE((*folders)[0].shared_with.count(kPeerA));

  // A failing query gives no list at all.
  ASSERT_TRUE(node.db().Exec("DROP TABLE folder_links"));
  EXPECT_FALSE(node.server().GetFoldersWithShares());
  // This is the test's first fetch of the state, so no document cached before the table was
  // dropped can answer. The failure reaches the client as null, which differs from an empty list.
  EXPECT_TRUE(node.Call("GET", "/api/state").Json()["folders"].is_null());
}

TEST(StateApiTest, PendingOffersInTheDocument) {
  ApiNode node;
  // No offers means no value rather than an empty list, which is where the null in the state
  // document comes from.
  EXPECT_FALSE(node.server().GetPendingShares());
  ASSERT_TRUE(node.db().Exec(
      "INSERT INTO pending_shares (remote_folder_id, peer_id, folder_label) VALUES ('r1', ?, "
      "'Music')",
      {std::string(kPeerA)}));
  auto pending = node.Call("GET", "/api/state").Json()["pendingShares"];
  ASSERT_EQ(pending.size(), 1u);
  // The insert gives only the two ids and the label, so the peer name comes out as empty text and
  // both counts as 0.
  EXPECT_EQ(pending[0].dump(), std::string(R"({"remoteFolderId":"r1","peerId":")") + kPeerA +
                                   R"(","peerName":"","folderLabel":"Music","fileCount":0,)"
                                   R"("totalSize":0})");
}

TEST(LiveChannelTest, RefreshCarriesWhatTheStateEndpointBuilds) {
  ApiNode node;
  node.stats().RegisterTransfer("t1", sync::TransferType::kUpload, "a.bin", "f1", "One", kPeerA,
                                "Phone", 1000);
  WsClient ws(node.port(), "/ws?token=" + node.Login());
  // The server registers the client on its own time. A broadcast sent before that would miss this
  // client and the waits below would run out.
  ASSERT_TRUE(WaitUntil([&] { return node.server().ClientCount() == 1; }));
  // Nothing is pushed on connecting (log entries aside, when the logger is set up).
  for (const json& m : ws.Received()) EXPECT_EQ(m["type"], "log");

  node.server().RefreshAndBroadcast();
  auto state = ws.WaitFor("state");
  ASSERT_TRUE(state);
  EXPECT_EQ(Keys(*state), (std::vector<std::string>{"type", "payload"}));
  // The pushed payload and the fetched document must agree on stats, so a dashboard can use either
  // source in the same way.
  json fetched = node.Call("GET", "/api/state").Json();
  EXPECT_EQ((*state)["payload"]["stats"], fetched["stats"]);
  EXPECT_EQ((*state)["payload"]["stats"]["activeTransfers"][0]["type"], "upload");
  // Pins the full key list of a transfer, in order, since the dump in the first test has an empty
  // transfer list and can't show it.
  EXPECT_EQ(
      Keys((*state)["payload"]["stats"]["activeTransfers"][0]),
      (std::vector<std::string>{"id", "type", "path", "folderLabel", "folderId", "peerId",
                                "peerName", "totalSize", "transferred", "status", "startTime"}));

  // A stats message carries the snapshot directly as its payload, whereas a state message nests it
  // under "stats".
  node.server().BroadcastStats(node.stats().GetStats());
  auto stats = ws.WaitFor("stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["payload"]["activeTransfers"].size(), 1u);

  ws.Close();
  // The server notices the close asynchronously, so the count is polled rather than read once.
  EXPECT_TRUE(WaitUntil([&] { return node.server().ClientCount() == 0; }));
}

TEST(LiveChannelTest, LogEntriesAreStreamed) {
  InitLogger();
  ApiNode node;
  WsClient ws(node.port(), "/ws?token=" + node.Login());
  ASSERT_TRUE(WaitUntil([&] { return node.server().ClientCount() == 1; }));
  // The format is expanded before the entry is streamed: "%d%%" with 97 becomes "97%", the text
  // searched for below.
  logger::Warn("SYNC", "disk almost full: %d%%", 97);
  std::optional<json> entry;
  // Other log entries can arrive before the wanted one. Each try looks at one entry with a short
  // wait of 100 ms, so the outer wait gets to try again, and only the entry with the expected text
  // is kept.
  ASSERT_TRUE(WaitUntil([&] {
    auto log = ws.WaitFor("log", 100ms);
    if (log && (*log)["payload"]["message"] == "disk almost full: 97%") entry = log;
    return entry.has_value();
  }));
  EXPECT_EQ(Keys((*entry)["payload"]),
            (std::vector<std::string>{"timestamp", "level", "message", "category"}));
  EXPECT_EQ((*entry)["payload"]["level"], "WARN");
  EXPECT_EQ((*entry)["payload"]["category"], "SYNC");
}

// Four threads broadcast 40 times each to one socket, so 160 state frames must arrive. Writes that
// overlapped would mix the bytes of two frames and spoil the parsing or the count.
TEST(LiveChannelTest, ConcurrentSendersNeverInterleaveFrames) {
  ApiNode node;
  WsClient ws(node.port(), "/ws?token=" + node.Login());
  ASSERT_TRUE(WaitUntil([&] { return node.server().ClientCount() == 1; }));
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      // Each call has to produce its own frame even when the state has not changed; the total of
      // 160 would not be reached if equal or close calls were merged.
      for (int i = 0; i < kEach; ++i) node.server().RefreshAndBroadcast();
    });
  }
  // The threads use `node` by reference and must be joined before it goes out of scope.
  for (auto& s : senders) s.join();
  auto states = [&] {
    size_t n = 0;
    // is_object() comes first because looking up a key in a json value that is not an object
    // throws. The bool adds 1 for a state frame and 0 for others.
    for (const json& m : ws.Received()) n += m.is_object() && m["type"] == "state";
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return states() == kThreads * kEach; }));
  // Every frame arrived whole (log entries may arrive in between when the logger is set up).
  for (const json& m : ws.Received()) {
    ASSERT_TRUE(m.is_object());
    EXPECT_TRUE(m["payload"].is_object());
  }
}

// A missing or wrong token gives 401, and a valid token with a foreign Origin gives 403. The token
// may come in the query or in a Bearer header.
TEST(LiveChannelTest, UpgradeRules) {
  ApiNode node;
  std::string token = node.Login();
  const std::string host = "127.0.0.1:" + std::to_string(node.port());
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;  // 0: upgraded
  };
  // Rows without an Origin header can still upgrade. When the header is present, its host and port
  // must match the server's, while the case of the scheme does not matter. The literal "null" is
  // refused like any other foreign origin.
  const Case cases[] = {
      {"no token", "/ws", {}, 401},
      {"bad token", "/ws?token=bad", {}, 401},
      {"bearer header", "/ws", {{"Authorization", "Bearer " + token}}, 0},
      {"same origin", "/ws?token=" + token, {{"Origin", "http://" + host}}, 0},
      {"same origin other case",
       "/ws?token=" + token,
       {{"Origin", "HTTP://127.0.0.1:" + std::to_string(node.port())}},
       0},
      {"other origin", "/ws?token=" + token, {{"Origin", "http://evil.example"}}, 403},
      {"other port", "/ws?token=" + token, {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"null origin", "/ws?token=" + token, {{"Origin", "null"}}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::TryUpgrade(node.port(), c.target, c.headers), c.want);
  }
  // A plain GET with a token is no upgrade.
  Reply plain = Send(node.port(), "GET", "/ws?token=" + token);
  EXPECT_EQ(plain.status, 400);
}

// The whole page is compared as text because the scraper's format depends on line order, blank
// lines and the HELP and TYPE lines.
TEST(MetricsTest, EightBlocksWithTransfersInProgress) {
  ApiNode node;
  node.stats().AddUploaded(1500);
  node.stats().AddDownloaded(700);
  // One upload and two downloads give three different numbers below (3, 1 and 2), so swapped
  // gauges would be noticed.
  node.stats().RegisterTransfer("u1", sync::TransferType::kUpload, "u", "f", "F", kPeerA, "P", 10);
  node.stats().RegisterTransfer("d1", sync::TransferType::kDownload, "d", "f", "F", kPeerA, "P",
                                10);
  node.stats().RegisterTransfer("d2", sync::TransferType::kDownload, "e", "f", "F", kPeerA, "P",
                                10);
  // Send is given no token here, and the page still answers 200.
  Reply r = Send(node.port(), "GET", "/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4");
  EXPECT_EQ(r.body,
            "# HELP lorvane_bytes_uploaded_total Total bytes uploaded\n"
            "# TYPE lorvane_bytes_uploaded_total counter\n"
            "lorvane_bytes_uploaded_total 1500\n"
            "\n"
            "# HELP lorvane_bytes_downloaded_total Total bytes downloaded\n"
            "# TYPE lorvane_bytes_downloaded_total counter\n"
            "lorvane_bytes_downloaded_total 700\n"
            "\n"
            "# HELP lorvane_upload_rate_bytes Current upload rate in bytes per second\n"
            "# TYPE lorvane_upload_rate_bytes gauge\n"
            "lorvane_upload_rate_bytes 0\n"
            "\n"
            "# HELP lorvane_download_rate_bytes Current download rate in bytes per second\n"
            "# TYPE lorvane_download_rate_bytes gauge\n"
            "lorvane_download_rate_bytes 0\n"
            "\n"
            "# HELP lorvane_active_transfers Number of active file transfers\n"
            "# TYPE lorvane_active_transfers gauge\n"
            "lorvane_active_transfers 3\n"
            "\n"
            "# HELP lorvane_active_uploads Number of active uploads\n"
            "# TYPE lorvane_active_uploads gauge\n"
            "lorvane_active_uploads 1\n"
            "\n"
            "# HELP lorvane_active_downloads Number of active downloads\n"
            "# TYPE lorvane_active_downloads gauge\n"
            "lorvane_active_downloads 2\n"
            "\n"
            "# HELP lorvane_errors_recent Recent sync errors (1 if error, 0 otherwise)\n"
            "# TYPE lorvane_errors_recent gauge\n"
            "lorvane_errors_recent 0\n");
  // The error gauge is a flag, not a count: one reported error turns 0 into 1. Its block is the
  // last one, so checking the end of the body is enough.
  node.stats().ReportError("f", "P", "disk full");
  EXPECT_TRUE(Send(node.port(), "GET", "/metrics").body.ends_with("lorvane_errors_recent 1\n"));

  // The handler must cope with having no tracker. It then answers with a comment line, which is
  // still valid in the metrics text format.
  MetricsHandler none(nullptr);
  HttpRequest req;
  EXPECT_EQ(none.ServeHTTP(req).body, "# No stats available\n");
}

// Sixty rows get the timestamps 1001 to 1060. Newest first and cut at 50, index 0 is file60 and
// index 49 is file11 (60 - 49).
TEST(SyncApiTest, ActivityNewestFirstAtMostFifty) {
  ApiNode node;
  // An empty history is "[]", not null.
  EXPECT_EQ(node.Call("GET", "/api/sync/activity").body, "[]\n");
  for (int i = 1; i <= 60; ++i) {
    // Only row 60 is a failure with a message; the others store NULL, so one reply shows both
    // forms of an entry.
    ASSERT_TRUE(node.db().Exec(
        "INSERT INTO sync_history (folder_id, peer_id, action, relative_path, size, timestamp, "
        "success, error_message) VALUES ('f1', ?, 'download', ?, 10, ?, ?, ?)",
        {std::string(kPeerA), "file" + std::to_string(i), int64_t{1000 + i},
         int64_t{i == 60 ? 0 : 1}, i == 60 ? state::Value(std::string("boom")) : state::Value()}));
  }
  json list = node.Call("GET", "/api/sync/activity").Json();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0]["relativePath"], "file60");
  EXPECT_EQ(list[0]["success"], false);
  EXPECT_EQ(list[0]["errorMessage"], "boom");
  // A NULL message leaves out the errorMessage key altogether instead of writing null or empty
  // text.
  EXPECT_EQ(Keys(list[1]),
            (std::vector<std::string>{"id", "folderId", "peerId", "action", "relativePath", "size",
                                      "timestamp", "success"}));
  EXPECT_EQ(list[49]["relativePath"], "file11");
}

// The reply merges two sources, rows of active_transfers and transfers held by the stats tracker,
// and sorts them by start time, latest first.
TEST(SyncApiTest, TransfersFromTheTableAndTheTracker) {
  ApiNode node;
  EXPECT_EQ(node.Call("GET", "/api/sync/transfers").body, "[]\n");
  int64_t now = core::ToUnixSeconds(std::chrono::system_clock::now());
  // Both rows are placed relative to the current time because age decides whether they count.
  // "fresh" was updated now, "stale" 400 seconds ago, which is too old to be listed.
  ASSERT_TRUE(node.db().Exec(
      "INSERT INTO active_transfers (id, folder_id, peer_id, relative_path, direction, "
      "total_bytes, transferred_bytes, started_at, updated_at) VALUES "
      "('fresh', 'f1', 'p', 'a', 'download', 200, 50, ?, ?), "
      "('stale', 'f1', 'p', 'b', 'upload', 10, 0, ?, ?)",
      {now - 10, now, now - 1000, now - 400}));
  // A total size of 0 checks that progress is reported as 0.0 instead of the result of dividing by
  // zero.
  node.stats().RegisterTransfer("live", sync::TransferType::kUpload, "c", "f1", "One", "p", "P", 0);
  json list = node.Call("GET", "/api/sync/transfers").Json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "live");  // started last
  EXPECT_EQ(list[0]["progress"], 0.0);
  // Progress is a fraction from 0 to 1, not a percentage: 50 of 200 bytes gives 0.25.
  EXPECT_EQ(list[1].dump(),
            R"({"id":"fresh","folderId":"f1","peerId":"p","relativePath":"a",)"
            R"("direction":"download","totalBytes":200,"transferredBytes":50,"progress":0.25,)"
            R"("startedAt":)" +
                std::to_string(now - 10) + "}");
  // The old row is gone from the table, not just hidden from the reply, so reading this endpoint
  // can change the database.
  EXPECT_EQ(node.Count("SELECT COUNT(*) FROM active_transfers WHERE id = 'stale'"), 0);
}

TEST(SyncApiTest, FolderStatus) {
  ApiNode node;
  Reply missing = node.Call("GET", "/api/folders/nope/status");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"Folder not found\"}\n");
  // The empty path segment still reaches the handler, which tells a missing id (400) from an
  // unknown one (404).
  Reply empty_id = node.Call("GET", "/api/folders//status");
  EXPECT_EQ(empty_id.status, 400);
  EXPECT_EQ(empty_id.body, "{\"error\":\"Folder ID required\"}\n");

  node.InsertFolder("f1", "One", "/one");
  // A folder that has had no sync yet reports "synced" with a lastSyncTime of 0, because nothing
  // is pending or in progress.
  EXPECT_EQ(node.Call("GET", "/api/folders/f1/status").body,
            R"({"folderId":"f1","label":"One","fileCount":0,"totalSize":0,"lastSyncTime":0,)"
            R"("syncedFiles":0,"pendingFiles":0,"activeUploads":0,"activeDownloads":0,)"
            R"("status":"synced"})"
            "\n");
  // The newer row, at 900, is a failure. lastSyncTime takes only successes into account and so
  // stays at 500.
  ASSERT_TRUE(node.db().Exec(
      "INSERT INTO sync_history (folder_id, peer_id, action, relative_path, timestamp, success) "
      "VALUES ('f1', 'p', 'upload', 'a', 500, 1), ('f1', 'p', 'upload', 'b', 900, 0)"));
  // One running download is enough to turn the status from "synced" to "syncing".
  node.stats().RegisterTransfer("d", sync::TransferType::kDownload, "x", "f1", "One", "p", "P", 5);
  json status = node.Call("GET", "/api/folders/f1/status").Json();
  EXPECT_EQ(status["lastSyncTime"], 500);
  EXPECT_EQ(status["activeDownloads"], 1);
  EXPECT_EQ(status["status"], "syncing");
}

TEST(LoggingApiTest, LevelRoundTrip) {
  InitLogger();
  ApiNode node;
  // Expects the level the process starts with, so it holds only if earlier tests have left the
  // level alone.
  EXPECT_EQ(node.Call("GET", "/api/logging/level").body, "{\"level\":\"INFO\"}\n");
  // The level is accepted in lower case and reported in upper case, by the reply and by the logger
  // itself.
  Reply set = node.Call("POST", "/api/logging/level", R"({"level":"debug"})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, "{\"level\":\"DEBUG\"}\n");
  EXPECT_EQ(logger::GetLogLevel(), "DEBUG");
  EXPECT_EQ(node.Call("GET", "/api/logging/level").Json()["level"], "DEBUG");
  // An unknown name and an empty one get the same message; a body that is not JSON gets a
  // different one below.
  for (const char* body : {R"({"level":"verbose"})", R"({"level":""})"}) {
    Reply bad = node.Call("POST", "/api/logging/level", body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "{\"error\":\"Invalid level. Use DEBUG, INFO, WARN, or ERROR\"}\n");
  }
  EXPECT_EQ(node.Call("POST", "/api/logging/level", "x").body,
            "{\"error\":\"Invalid request body\"}\n");
  // The level belongs to the process, so DEBUG would leak into later tests without this.
  ASSERT_EQ(node.Call("POST", "/api/logging/level", R"({"level":"info"})").status, 200);
}

// The opener is a fake that records what it is asked to open, so the test can tell a refused link
// from one that was passed on.
TEST(OpenUrlApiTest, OnlyWebLinksAreOpened) {
  ApiNode node;
  // The space shows that the link is handed over exactly as received, with no escaping.
  Reply ok = node.Call("POST", "/api/open-url", R"({"url":"https://example.com/a b"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"status":"ok"})");
  EXPECT_EQ(node.opener().Opened(), (std::vector<std::string>{"https://example.com/a b"}));

  struct Case {
    const char* body;
    const char* text;
  };
  // The scheme check is case-sensitive, so "HTTPS:" is refused. A missing key, an empty link and a
  // body that is not JSON share one message. The x in the second raw string's delimiter is needed
  // because the text itself contains a parenthesis followed by a quote.
  const Case cases[] = {
      {R"({"url":"file:///etc/passwd"})", R"({"error": "Invalid URL scheme"})"},
      {R"x({"url":"javascript:alert(1)"})x", R"({"error": "Invalid URL scheme"})"},
      {R"({"url":"HTTPS://example.com"})", R"({"error": "Invalid URL scheme"})"},
      {R"({"url":""})", R"({"error": "Invalid URL"})"},
      {"{}", R"({"error": "Invalid URL"})"},
      {"nope", R"({"error": "Invalid URL"})"},
      {R"({"url":"https://example.com/\u0000x"})",
       R"({"error": "URL must not contain a NUL character"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = node.Call("POST", "/api/open-url", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, std::string(c.text) + "\n");
  }
  // Still only the link from the start of the test: none of the refused ones reached the opener.
  EXPECT_EQ(node.opener().Opened().size(), 1u);

  // Makes the opener itself fail, so a link that passes the checks ends in 500 instead of 400.
  node.opener().Fail(true);
  Reply failed = node.Call("POST", "/api/open-url", R"({"url":"http://x.example"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\": \"Failed to open URL\"}\n");
}

// The broadcast loop compares hashes to decide whether to send the state. A field outside the hash
// therefore causes no push by itself and waits for the periodic refresh.
TEST(StateHashTest, CoversWhatTheDashboardShows) {
  std::vector<core::Peer> peers = {MakePeer("p2", "Two", core::PeerStatus::kConnected),
                                   MakePeer("p1", "One", core::PeerStatus::kOnline)};
  std::vector<core::Folder> folders = {MakeFolder("f1", "Docs", {"p1"})};
  const std::string base = computeStateHash(peers, folders, 0);
  // The result is 16 lower-case hex digits, which is 8 bytes of the digest.
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Peer order must not matter, or the same peers listed in another order would look like a
  // change.
  std::vector<core::Peer> reversed = {peers[1], peers[0]};
  EXPECT_EQ(computeStateHash(reversed, folders, 0), base);

  // Applies one mutation to fresh copies of the base input and tells whether the hash moved, so
  // each check is independent of the ones before it.
  auto changed = [&](auto mutate) {
    auto p = peers;
    auto f = folders;
    int count = 0;
    mutate(p, f, count);
    return computeStateHash(p, f, count) != base;
  };
  EXPECT_TRUE(changed([](auto&, auto& f, int&) { f[0].label = "Papers"; }));
  EXPECT_TRUE(changed([](auto& p, auto&, int&) { p[0].status = core::PeerStatus::kDisconnected; }));
  EXPECT_TRUE(
      changed([](auto& p, auto&, int&) { p[0].connection_type = core::ConnectionType::kRelay; }));
  EXPECT_TRUE(changed([](auto& p, auto&, int&) { p[0].name = "Renamed"; }));
  EXPECT_TRUE(changed([](auto&, auto& f, int&) { f[0].shared_with["p2"] = true; }));
  EXPECT_TRUE(changed([](auto&, auto&, int& c) { c = 1; }));
  EXPECT_TRUE(changed([](auto& p, auto&, int&) {
    p[0].shared_folders.push_back({"f", "L", "sync"});
  }));
  // These four fields are left out of the hash on purpose of the checks: file count, local path,
  // addresses and the pairing flag can change without a new hash.
  EXPECT_FALSE(changed([](auto&, auto& f, int&) { f[0].file_count = 99; }));
  EXPECT_FALSE(changed([](auto&, auto& f, int&) { f[0].local_path = "/elsewhere"; }));
  EXPECT_FALSE(changed([](auto& p, auto&, int&) { p[0].addresses = {"1.2.3.4:5"}; }));
  EXPECT_FALSE(changed([](auto& p, auto&, int&) { p[0].is_paired = false; }));
  // A false sharing entry still counts as a key.
  EXPECT_TRUE(changed([](auto&, auto& f, int&) { f[0].shared_with["p9"] = false; }));
  // Counts enter as single bytes: 256 is 0.
  EXPECT_EQ(computeStateHash({}, {}, 256), computeStateHash({}, {}, 0));
}

// Comparisons between hashes can't notice a change of byte layout that affects both sides equally.
// These fixed digests do.
TEST(StateHashTest, KnownDigest) {
  // SHA-256 of the bytes 00 00 00: the three zero counts and nothing else.
  EXPECT_EQ(computeStateHash({}, {}, 0), "709e80c88487a241");
  // One peer and one folder: 01 01 02, "p|connected|direct|n", "fl" + "L", "fL" + "p".
  core::Peer p = MakePeer("p", "n", core::PeerStatus::kConnected);
  p.shared_folders = {{"fl", "L", "sync"}};
  EXPECT_EQ(computeStateHash({p}, {MakeFolder("f", "L", {"p"})}, 2), "d587b9837962f195");
  // A peer without status or connection contributes empty texts: "p||" + "|n".
  p.status = core::PeerStatus::kUnknown;
  p.connection_type = core::ConnectionType::kNone;
  p.shared_folders.clear();
  EXPECT_EQ(computeStateHash({p}, {}, 0), "4035963f0af9490c");
}

// Stands in for the server: hands the loop its folders and records what the loop sends. The lock
// is needed when the loop runs on its own thread; tests that call the ticks themselves read the
// members without it.
class FakeDashboard : public Dashboard {
 public:
  std::optional<std::vector<core::Folder>> GetFoldersWithShares() override {
    std::lock_guard lock(mu);
    return folders;
  }
  void BroadcastState(const AppState& s) override {
    std::lock_guard lock(mu);
    states.push_back(s);
  }
  void BroadcastStats(const sync::StatsSnapshot& s) override {
    std::lock_guard lock(mu);
    stats.push_back(s);
  }
  // Read without the lock, which is why `listeners` is atomic.
  bool HasListeners() override { return listeners; }
  std::atomic<bool> listeners = true;
  // Guards the three vectors below.
  std::mutex mu;
  std::vector<core::Folder> folders;
  std::vector<AppState> states;
  std::vector<sync::StatsSnapshot> stats;
};

class BroadcastLoopTest : public ::testing::Test {
 protected:
  BroadcastLoopTest() {
    cfg_.device_id = "self";
    cfg_.device_name = "Me";
    BroadcastLoop::Options options;
    // Time moves only when a test changes now_, so the 30-second rule can be checked to the exact
    // second.
    options.now = [this] { return now_; };
    loop_ = std::make_unique<BroadcastLoop>(cfg_, dashboard_, &manager_, stats_, options);
  }
  config::Config cfg_;
  FakeDashboard dashboard_;
  testing::FakeManager manager_;
  sync::StatsTracker stats_{nullptr};
  std::chrono::steady_clock::time_point now_{};
  // Declared last so that it is destroyed first, before the config, dashboard, manager and tracker
  // it was given.
  std::unique_ptr<BroadcastLoop> loop_;
};

TEST_F(BroadcastLoopTest, StateOnFirstTickThenOnChangeOrAfterThirtySeconds) {
  loop_->OnStateTick();
  ASSERT_EQ(dashboard_.states.size(), 1u);
  EXPECT_EQ(dashboard_.states[0].device_id, "self");
  EXPECT_FALSE(dashboard_.states[0].pending_shares);
  EXPECT_EQ(dashboard_.states[0].folders->size(), 0u);

  // Six ticks of 5 s bring the clock to 30 s after the first send with nothing changed. The next
  // tick, at 35 s, is the first one over the limit.
  for (int i = 0; i < 6; ++i) {
    now_ += 5s;
    loop_->OnStateTick();
  }
  EXPECT_EQ(dashboard_.states.size(), 1u);  // exactly 30 s is not more than 30 s
  now_ += 5s;
  loop_->OnStateTick();
  EXPECT_EQ(dashboard_.states.size(), 2u);

  // From here on the last send is at most 10 s old at each tick, so a new state can only come from
  // a changed hash.
  now_ += 5s;
  dashboard_.folders.push_back(MakeFolder("f1", "One"));
  loop_->OnStateTick();
  EXPECT_EQ(dashboard_.states.size(), 3u);
  now_ += 5s;
  dashboard_.folders[0].file_count = 10;  // not covered by the hash
  loop_->OnStateTick();
  EXPECT_EQ(dashboard_.states.size(), 3u);
  now_ += 5s;
  manager_.SetPeers({MakePeer("p1", "One", core::PeerStatus::kConnected)});
  loop_->OnStateTick();
  EXPECT_EQ(dashboard_.states.size(), 4u);
}

TEST_F(BroadcastLoopTest, StatsOnlyWhenTheTransferCountChanges) {
  // With no transfers the first tick sends nothing, as the count to compare with starts out equal
  // to zero transfers.
  loop_->OnStatsTick();
  EXPECT_TRUE(dashboard_.stats.empty());
  stats_.RegisterTransfer("t", sync::TransferType::kDownload, "a", "f", "F", "p", "P", 10);
  loop_->OnStatsTick();
  ASSERT_EQ(dashboard_.stats.size(), 1u);
  EXPECT_EQ(dashboard_.stats[0].active_transfers.size(), 1u);
  // Progress changes the bytes but not the number of transfers, so it causes no message.
  stats_.UpdateTransfer("t", 5);
  loop_->OnStatsTick();
  EXPECT_EQ(dashboard_.stats.size(), 1u);
  // The count falls back to 0, and that is sent too, so a dashboard can clear its list.
  stats_.CompleteTransfer("t");
  loop_->OnStatsTick();
  EXPECT_EQ(dashboard_.stats.size(), 2u);
}

TEST_F(BroadcastLoopTest, NothingSentWithoutDashboardsAndAFreshStartWhenOneConnects) {
  stats_.RegisterTransfer("t", sync::TransferType::kDownload, "a", "f", "F", "p", "P", 10);
  loop_->OnStateTick();
  loop_->OnStatsTick();
  ASSERT_EQ(dashboard_.states.size(), 1u);
  ASSERT_EQ(dashboard_.stats.size(), 1u);

  // These ticks send nothing but still matter: they make the loop forget the last hash and count,
  // without which the unchanged data below would be held back.
  dashboard_.listeners = false;
  now_ += 5s;
  loop_->OnStateTick();
  loop_->OnStatsTick();
  EXPECT_EQ(dashboard_.states.size(), 1u);
  EXPECT_EQ(dashboard_.stats.size(), 1u);

  // A dashboard that connects gets the state and the transfers at the next ticks, though
  // neither changed since the last ones sent and the refresh is not due.
  dashboard_.listeners = true;
  now_ += 5s;
  loop_->OnStateTick();
  loop_->OnStatsTick();
  EXPECT_EQ(dashboard_.states.size(), 2u);
  EXPECT_EQ(dashboard_.stats.size(), 2u);
}

TEST(BroadcastLoopThreadTest, RunsOnItsTimers) {
  config::Config cfg;
  FakeDashboard dashboard;
  sync::StatsTracker stats(nullptr);
  BroadcastLoop::Options options;
  // Short intervals keep the test quick; the waits below poll, so they don't depend on exact
  // timing.
  options.state_interval = 20ms;
  options.stats_interval = 10ms;
  // The manager may be null; the state is still sent without one.
  BroadcastLoop loop(cfg, dashboard, nullptr, stats, options);
  loop.Start();
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(dashboard.mu);
    return !dashboard.states.empty();
  }));
  // Registered only now because stats are sent on a change of count, and none would come without a
  // transfer.
  stats.RegisterTransfer("t", sync::TransferType::kDownload, "a", "f", "F", "p", "P", 10);
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(dashboard.mu);
    return !dashboard.stats.empty();
  }));
  // Ends the loop's activity while the dashboard and tracker it uses still exist.
  loop.Stop();
}

}  // namespace
}  // namespace lorvane::api
