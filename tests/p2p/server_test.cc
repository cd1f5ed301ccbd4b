// The peer server's identification, folder resolution, handshake, index exchange, offers and
// unpairing, over real TLS connections on 127.0.0.1.

#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "p2p_testing.h"
#include "state/folders.h"

namespace lorvane::p2p {
namespace {

namespace pb = ::p2p;
using lorvane::testing::WaitUntil;
using testing::Identity;
using testing::kCallTimeout;
using testing::MakeIdentity;
using testing::MakeIdentityWithoutCommonName;
using testing::TestNode;

// Calls each of the ten methods once with a minimal request naming `peer_id` where the request
// has one; returns the statuses by method name.
std::map<std::string, grpc::Status> callEveryMethod(pb::Lorvane::Stub& stub,
                                                    const std::string& peer_id,
                                                    const std::string& folder_id) {
  // Each call gets its own scope and its own ClientContext, because gRPC lets a context serve a
  // single call. A method that fails still gets an entry, so a caller can check that all ten were
  // tried.
  std::map<std::string, grpc::Status> out;
  {
    grpc::ClientContext ctx;
    pb::HandshakeRequest req;
    req.set_peer_id(peer_id);
    pb::HandshakeResponse resp;
    out["Handshake"] = stub.Handshake(&ctx, req, &resp);
  }
  {
    grpc::ClientContext ctx;
    auto stream = stub.ExchangeIndex(&ctx);
    pb::IndexUpdateRequest req;
    req.set_folder_id(folder_id);
    // The result of Write is ignored on purpose. A server that refuses the call may end the stream
    // before the message lands, and the reason then comes from Finish.
    stream->Write(req);
    stream->WritesDone();
    pb::IndexUpdateRequest resp;
    // Finish on a two-way stream waits for the final status, so the messages still queued are read
    // off first.
    while (stream->Read(&resp)) {
    }
    out["ExchangeIndex"] = stream->Finish();
  }
  {
    grpc::ClientContext ctx;
    pb::BlockListRequest req;
    req.set_folder_id(folder_id);
    req.set_relative_path("a.txt");
    pb::BlockListResponse resp;
    out["GetBlockList"] = stub.GetBlockList(&ctx, req, &resp);
  }
  {
    grpc::ClientContext ctx;
    pb::BlockRequest req;
    req.set_folder_id(folder_id);
    req.set_relative_path("a.txt");
    req.add_block_indices(-1);
    auto reader = stub.RequestBlocks(&ctx, req);
    pb::BlockResponse resp;
    while (reader->Read(&resp)) {
    }
    out["RequestBlocks"] = reader->Finish();
  }
  {
    grpc::ClientContext ctx;
    pb::PushBlockResponse resp;
    // The response object is handed over when the call starts and filled in by Finish, so it has
    // to outlive the writer.
    auto writer = stub.PushBlocks(&ctx, &resp);
    pb::PushBlockRequest req;
    req.set_folder_id(folder_id);
    req.set_relative_path("pushed.txt");
    // One message without block data, marked final, forms a whole push. Had a refused caller got
    // through, pushed.txt could appear in the folder, and the test for unidentified callers looks
    // for it there.
    req.set_is_final(true);
    writer->Write(req);
    writer->WritesDone();
    out["PushBlocks"] = writer->Finish();
  }
  {
    grpc::ClientContext ctx;
    pb::PushDeleteRequest req;
    req.set_folder_id(folder_id);
    req.set_relative_path("a.txt");
    pb::PushDeleteResponse resp;
    out["PushDelete"] = stub.PushDelete(&ctx, req, &resp);
  }
  {
    grpc::ClientContext ctx;
    pb::PushRenameRequest req;
    req.set_folder_id(folder_id);
    req.set_source_path("a.txt");
    req.set_destination_path("b.txt");
    pb::PushRenameResponse resp;
    out["PushRename"] = stub.PushRename(&ctx, req, &resp);
  }
  {
    grpc::ClientContext ctx;
    pb::GetSharedFoldersRequest req;
    req.set_peer_id(peer_id);
    pb::GetSharedFoldersResponse resp;
    out["GetSharedFolders"] = stub.GetSharedFolders(&ctx, req, &resp);
  }
  {
    grpc::ClientContext ctx;
    pb::UnpairRequest req;
    req.set_peer_id(peer_id);
    pb::UnpairResponse resp;
    out["Unpair"] = stub.Unpair(&ctx, req, &resp);
  }
  {
    grpc::ClientContext ctx;
    pb::NotifyPendingShareRequest req;
    req.set_peer_id(peer_id);
    req.mutable_folder()->set_folder_id(folder_id);
    pb::NotifyPendingShareResponse resp;
    out["NotifyPendingShare"] = stub.NotifyPendingShare(&ctx, req, &resp);
  }
  return out;
}

// Gives each test a node and an identity `peer` that is not paired until the test calls node.Pair.
// The server's callbacks append to the vectors from its own threads, so tests take mu to read
// them. An index can be recorded after the client already has its answer, so tests poll for it
// with WaitUntil.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node.server->OnPeerConnected = [this](const core::PeerID& id, const std::string& name,
                                          const std::string& host) {
      std::lock_guard lock(mu);
      connected.push_back(id + "|" + name + "|" + host);
    };
    node.server->OnPeerActivity = [this](const core::PeerID& id) {
      std::lock_guard lock(mu);
      activity.push_back(id);
    };
    node.server->OnIndexReceived = [this](const core::PeerID& id, const core::FolderID& folder,
                                          sync::RemoteIndex files) {
      // The entries are read before mu is taken, which keeps that work out of the lock. If reading
      // fails, an empty index is stored with `read` false, so a failure can be told from a peer
      // that really sent no files.
      auto entries = files.entries();
      std::lock_guard lock(mu);
      received.push_back({id, folder, entries ? **entries : sync::Index{}, files.digest(),
                          files.size(), entries.has_value()});
    };
  }

  struct Received {
    core::PeerID peer;
    core::FolderID folder;
    sync::Index files;
    // Lets a test see whether two exchanges delivered the same index without comparing the
    // entries.
    uint64_t digest = 0;
    size_t size = 0;
    bool read = false;  // whether the entries could be read
  };

  // The server's callbacks record into these, so they are declared (and made) before the node
  // and destroyed only after it has stopped the server and joined its threads.
  std::mutex mu;
  std::vector<std::string> connected;  // guarded by mu
  std::vector<std::string> activity;   // guarded by mu
  std::vector<Received> received;      // guarded by mu
  TestNode node;
  Identity peer = MakeIdentity();
};

// The folder is shared with the paired device and the requests carry that device's id. Everything
// but the caller's certificate is therefore in order, and a refusal can only come from
// identification.
TEST_F(ServerTest, UnidentifiedCallersAreRefusedByEveryMethod) {
  const core::FolderID folder = node.AddFolder("docs");
  Identity paired = MakeIdentity();
  node.Pair(paired);
  node.Share(folder, paired.id);
  // The paired device's name on a certificate with another key.
  Identity impostor = MakeIdentity(paired.id);
  Identity nameless = MakeIdentityWithoutCommonName();
  struct Case {
    const char* name;
    Identity caller;
    std::string cause;
  } cases[] = {
      {"right name, wrong key", impostor, "identity mismatch"},
      {"empty common name", nameless, "client certificate missing CommonName (PeerID)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A raw stub is used because the client type would not send some of these requests, such as a
    // block index of -1.
    auto stub = node.RawStub(c.caller);
    auto statuses = callEveryMethod(*stub, paired.id, folder);
    ASSERT_EQ(statuses.size(), 10u);
    for (const auto& [method, status] : statuses) {
      SCOPED_TRACE(method);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
      // Two methods add the cause to the message: the impostor's Handshake gets "auth failed:
      // identity mismatch". The other eight answer with the bare "auth failed", whatever went
      // wrong.
      const bool carries_cause = method == "Handshake" || method == "ExchangeIndex";
      EXPECT_EQ(status.error_message(), carries_cause ? "auth failed: " + c.cause : "auth failed");
    }
  }
  // callEveryMethod also sent Unpair with the paired device's id, so the one remaining row shows
  // that the refused call deleted nothing and that no caller was added.
  EXPECT_EQ(node.QueryInt("SELECT COUNT(*) FROM devices"), 1);
  EXPECT_FALSE(std::filesystem::exists(node.FolderPath(folder) / "pushed.txt"));
  std::lock_guard lock(mu);
  EXPECT_TRUE(connected.empty());
}

// The socket descriptors this process has open.
std::set<int> openSockets() {
  std::set<int> sockets;
  std::error_code ec;
  // With the error_code overload, a directory that can't be opened gives an empty range instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_error;
    // Other threads may close a descriptor between the listing and this read. The link is then
    // gone, link_error is set and the entry is skipped.
    const std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
    // The link of a socket reads like "socket:[12345]", and rfind with position 0 tests for that
    // prefix only. The descriptor of the directory listing itself points to a path and is left
    // out.
    if (!link_error && target.rfind("socket:", 0) == 0) {
      sockets.insert(std::stoi(entry.path().filename().string()));
    }
  }
  return sockets;
}

// The server hands each connection it accepts to the RPC library, which closes it where
// ThreadSanitizer does not look. A directory stream that gets the same number later (opendir is
// not followed as making a descriptor) must not look to it like a race with the accepting thread.
TEST_F(ServerTest, TheNumberOfAClosedConnectionIsTakenAgainWithoutARace) {
  node.Pair(peer);
  // Client and server share this process, so one connection adds a descriptor for each end. With
  // {5, 7} open before and {5, 7, 9, 11} during the connection, the set becomes {9, 11}.
  const std::set<int> before = openSockets();
  std::set<int> connection;  // both ends
  {
    // The client lives only in this scope. Leaving it drops the connection, which has to happen
    // before the numbers can be taken again.
    auto client = node.Connect(peer);
    ASSERT_TRUE(client);
    for (int fd : openSockets()) {
      if (before.count(fd) == 0) connection.insert(fd);
    }
  }
  // An empty set would make the wait below succeed at once and leave rbegin() with no element to
  // refer to.
  ASSERT_FALSE(connection.empty());
  // The ends are closed in the background after the client is gone, so the test polls until none
  // of the recorded numbers is an open socket.
  ASSERT_TRUE(WaitUntil([&] {
    const std::set<int> open = openSockets();
    return std::none_of(connection.begin(), connection.end(),
                        [&](int fd) { return open.count(fd) > 0; });
  })) << "the connection was not closed";
  // Streams are opened on a thread of their own, one after another and kept open, until one has
  // a number at least as high as the connection's.
  std::thread([&] {
    std::vector<DIR*> streams;
    // The system gives out the lowest free number, so streams that stay open climb through the
    // gaps. With {9, 11} closed and 10 free they get 9, 10 and 11, and the loop stops at 11. The
    // cap of 4096 and the null check end it when the number is never reached or descriptors run
    // out.
    while (streams.size() < 4096) {
      DIR* stream = ::opendir(node.dir.path().c_str());
      if (stream == nullptr) break;
      streams.push_back(stream);
      // The set is ordered, so rbegin() is the highest number of the connection.
      if (::dirfd(stream) >= *connection.rbegin()) break;
    }
    // Streams are closed only after the last one is open. Closing each in turn would hand out the
    // same low number again and again.
    for (DIR* stream : streams) ::closedir(stream);
  }).join();
}

// Both devices are paired and the caller's certificate is its own, so the only thing wrong is the
// id inside the request. The folder methods carry no device id, which is why their statuses are
// not checked here.
TEST_F(ServerTest, ACallerNamingAnotherDeviceIsRefused) {
  Identity other = MakeIdentity();
  node.Pair(peer);
  node.Pair(other);
  auto stub = node.RawStub(peer);
  auto statuses = callEveryMethod(*stub, other.id, "no-folder");
  EXPECT_EQ(statuses["Handshake"].error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // The certificate itself passed, so this text lacks the "auth failed: " prefix that an
  // impostor's handshake gets.
  EXPECT_EQ(statuses["Handshake"].error_message(), "identity mismatch");
  for (const char* method : {"GetSharedFolders", "Unpair", "NotifyPendingShare"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(statuses[method].error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(statuses[method].error_message(), "auth failed");
  }
  // The Unpair request named this device; its row must survive a request made by another one.
  EXPECT_EQ(node.QueryInt("SELECT COUNT(*) FROM devices WHERE peer_id = ?", {other.id}), 1);
  std::lock_guard lock(mu);
  EXPECT_TRUE(connected.empty());
}

TEST_F(ServerTest, OnlyAPairedDeviceWithItsKeyCompletesTheHandshake) {
  // The connection is made while the device is still unpaired, and the same client is used again
  // after pairing. Pairing is thus decided for each handshake, not when the TLS connection is set
  // up.
  auto client = node.Connect(peer);
  auto refused = client->Handshake(peer.id, "laptop");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "rpc error: code = PermissionDenied desc = peer not paired");

  node.Pair(peer);
  auto accepted = client->Handshake(peer.id, "laptop");
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_TRUE(accepted->success);
  EXPECT_EQ(accepted->peer_id, node.identity.id);
  EXPECT_EQ(accepted->peer_name, node.cfg.device_name);
  EXPECT_TRUE(accepted->shared_folders.empty());
  std::lock_guard lock(mu);
  // Exactly one entry: the refused handshake must not be reported. The host is passed without its
  // port. The list is read without waiting, so the callback has to have run before the reply
  // reaches the client.
  EXPECT_EQ(connected, std::vector<std::string>{peer.id + "|laptop|127.0.0.1"});
}

// A folder the node shares is offered under its own id and label, while a linked one is offered
// under the peer's id and label for it. The counts come from the node's local index in both cases.
TEST_F(ServerTest, HandshakeOffersSharesThenLinksEachFolderOnce) {
  node.Pair(peer);
  const core::FolderID shared = node.AddFolder("shared");
  const core::FolderID linked = node.AddFolder("linked");
  node.Share(shared, peer.id);
  node.Link(shared, shared, peer.id, "dropped");  // same id as the share: listed once
  node.Link(linked, "remote-id", peer.id, "Their photos");
  // The two live files give a count of 2 and a size of 10 + 5 = 15. The deleted gone.txt must add
  // to neither.
  ASSERT_TRUE(node.db->UpdateFile(shared, "a.txt", 10, core::FromUnixSeconds(1), "h", false, 0));
  ASSERT_TRUE(node.db->UpdateFile(shared, "b.txt", 5, core::FromUnixSeconds(1), "h", false, 0));
  ASSERT_TRUE(node.db->MarkDeleted(shared, "gone.txt", core::FromUnixSeconds(2), ""));
  ASSERT_TRUE(node.db->UpdateFile(linked, "c.txt", 7, core::FromUnixSeconds(1), "h", false, 0));

  auto client = node.Connect(peer);
  auto reply = client->Handshake(peer.id, "laptop");
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  ASSERT_EQ(reply->shared_folders.size(), 2u);
  // The order matters: shares come before links, and the link that repeats the share's id is
  // dropped along with its label.
  EXPECT_EQ(reply->shared_folders[0].folder_id, shared);
  EXPECT_EQ(reply->shared_folders[0].label, "shared");
  EXPECT_EQ(reply->shared_folders[0].file_count, 2);
  EXPECT_EQ(reply->shared_folders[0].total_size, 15);
  EXPECT_EQ(reply->shared_folders[1].folder_id, "remote-id");
  EXPECT_EQ(reply->shared_folders[1].label, "Their photos");
  EXPECT_EQ(reply->shared_folders[1].file_count, 1);
  EXPECT_EQ(reply->shared_folders[1].total_size, 7);

  // Polling must give the same list as the handshake, again with the share first.
  auto polled = client->GetSharedFolders(peer.id);
  ASSERT_TRUE(polled.has_value());
  ASSERT_EQ(polled->size(), 2u);
  EXPECT_EQ((*polled)[0].folder_id, shared);
}

// The peer may name a folder by the node's id or by the id it uses itself. The callback must
// report the local id in both cases, because the rest of the node knows the folder by that one.
TEST_F(ServerTest, ExchangeIndexResolvesAFolderByItsOwnIdAndByALinksRemoteId) {
  node.Pair(peer);
  const core::FolderID shared = node.AddFolder("shared");
  const core::FolderID linked = node.AddFolder("linked");
  node.Share(shared, peer.id);
  node.Link(linked, "their-id", peer.id);
  // Three rows go into the linked folder and two must come out: the live file and the deletion
  // record. The row with the .tmp-lorvane suffix must not be sent.
  ASSERT_TRUE(node.db->UpdateFile(linked, "x.txt", 3, core::FromUnixSeconds(1700000000), "abc",
                                  false, 0644));
  ASSERT_TRUE(node.db->MarkDeleted(linked, "old.txt", core::FromUnixSeconds(1700000100), "def"));
  ASSERT_TRUE(
      node.db->UpdateFile(linked, "x.txt.tmp-lorvane", 1, core::FromUnixSeconds(1), "t", false, 0));

  auto client = node.Connect(peer);
  // The time has a fraction of 250 ms, so the comparison fails if the exchange cuts times down to
  // whole seconds.
  core::FileMetadata mine{"mine.txt", core::FromUnixSeconds(5) + std::chrono::milliseconds(250),
                          4,          "hash",
                          false,      false,
                          0600};
  // Each pair holds the id the client asks for and the local folder it must lead to.
  for (const auto& [requested, local] :
       {std::pair{shared, shared}, std::pair{std::string("their-id"), linked}}) {
    SCOPED_TRACE(requested);
    auto answer = client->ExchangeIndex(
        requested, std::make_shared<const sync::Index>(sync::Index{{mine.relative_path, mine}}),
        kCallTimeout);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mu);
      return !received.empty();
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(received.back().peer, peer.id);
    EXPECT_EQ(received.back().folder, local);
    EXPECT_TRUE(received.back().read);
    EXPECT_EQ(received.back().files, (sync::Index{{mine.relative_path, mine}}));
    EXPECT_EQ(received.back().size, 1u);
    // Without this, the next round's wait would be satisfied by this round's entry and the checks
    // would run on old data.
    received.clear();
    auto entries = answer->entries();
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    const sync::Index& got = **entries;
    if (local == linked) {
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(answer->size(), 2u);
      // A deletion travels as an entry with the deleted flag set, size 0 and mode 0, but keeps its
      // time and the hash given to MarkDeleted, so the other side can tell which version was
      // deleted.
      EXPECT_EQ(got.at("old.txt"), (core::FileMetadata{"old.txt", core::FromUnixSeconds(1700000100),
                                                       0, "def", true, false, 0}));
      EXPECT_EQ(got.at("x.txt"), (core::FileMetadata{"x.txt", core::FromUnixSeconds(1700000000), 3,
                                                     "abc", false, false, 0644}));
    } else {
      // Nothing was recorded for the shared folder, so an empty answer also shows that the linked
      // folder's files don't leak into it.
      EXPECT_TRUE(got.empty());
    }
  }
  std::lock_guard lock(mu);
  EXPECT_FALSE(activity.empty());
}

// The server keeps the answer it built while the folder's index is unchanged, and the client
// the request it built while its snapshot is: an unchanged index arrives with the digest it had
// before, and every change of either index must still reach the other side.
TEST_F(ServerTest, RepeatedExchangesCarryEveryChangeOfEitherIndex) {
  node.Pair(peer);
  const core::FolderID folder = node.AddFolder("shared");
  node.Share(folder, peer.id);
  auto client = node.Connect(peer);
  const auto entry = [](const std::string& path, int64_t size) {
    return core::FileMetadata{path, core::FromUnixSeconds(100), size, "h" + path, false, false,
                              0644};
  };
  // Steps that send an unchanged index pass the same shared pointer, so the client sees the same
  // snapshot again. `second` changes the size of "a" and adds "b".
  const auto first = std::make_shared<const sync::Index>(sync::Index{{"a", entry("a", 1)}});
  const auto second =
      std::make_shared<const sync::Index>(sync::Index{{"a", entry("a", 2)}, {"b", entry("b", 3)}});
  // Each step changes one side, both or neither. Step 1 adds "x" on the node, so only the answer's
  // digest moves; step 2 sends `second`, so only the received one does. Step 3 adds "y", and step
  // 4 changes nothing, so both digests repeat.
  const struct {
    sync::SharedIndex sent;
    const char* served_file;  // written to the node's index before the call, if any
    std::set<std::string> answer;
    bool same_received;  // the server received the index of the step before
    bool same_answer;    // the client received the answer of the step before
  } steps[] = {{first, nullptr, {}, false, false},
               {first, "x", {"x"}, true, false},
               {second, nullptr, {"x"}, false, true},
               {second, "y", {"x", "y"}, true, false},
               {second, nullptr, {"x", "y"}, true, true}};
  // Starting from 0 makes the first step expect digests other than 0, even for the empty answer.
  uint64_t last_received = 0;
  uint64_t last_answer = 0;
  for (const auto& step : steps) {
    // The pointer difference is the step's position in the table, so a failure names the step.
    SCOPED_TRACE(&step - steps);
    if (step.served_file != nullptr) {
      ASSERT_TRUE(node.db->UpdateFile(folder, step.served_file, 1, core::FromUnixSeconds(1), "hash",
                                      false, 0644));
    }
    auto answer = client->ExchangeIndex(folder, step.sent, kCallTimeout);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    std::set<std::string> paths;
    auto entries = answer->entries();
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    for (const auto& [path, meta] : **entries) paths.insert(path);
    EXPECT_EQ(paths, step.answer);
    // The equality is checked in both directions: a stale answer after a change fails just as a
    // new digest for an unchanged index does.
    EXPECT_EQ(answer->digest() == last_answer, step.same_answer);
    last_answer = answer->digest();
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mu);
      return !received.empty();
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(received.back().files, *step.sent);
    EXPECT_EQ(received.back().digest == last_received, step.same_received);
    last_received = received.back().digest;
    received.clear();
  }
}

// A folder that exists but is not shared gets the same answer as an unknown one, so the peer can't
// find out here which ids exist.
TEST_F(ServerTest, ExchangeIndexAnswersOnlyForAFolderThePeerMayUse) {
  node.Pair(peer);
  const core::FolderID private_folder = node.AddFolder("private");
  auto client = node.Connect(peer);
  for (const std::string& folder : {private_folder, std::string("unknown")}) {
    auto answer =
        client->ExchangeIndex(folder, std::make_shared<const sync::Index>(), kCallTimeout);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(),
              "rpc error: code = NotFound desc = folder not found or access denied");
  }
  // A client that sends nothing gets nothing and OK.
  auto stub = node.RawStub(peer);
  grpc::ClientContext ctx;
  auto stream = stub->ExchangeIndex(&ctx);
  stream->WritesDone();
  pb::IndexUpdateRequest msg;
  EXPECT_FALSE(stream->Read(&msg));
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(ServerTest, AccessDeniedIsToldApartFromNotFound) {
  node.Pair(peer);
  const core::FolderID private_folder = node.AddFolder("private");
  auto client = node.Connect(peer);
  // Unlike ExchangeIndex, GetBlockList tells the two cases apart, with a different status code and
  // a text that names the folder.
  auto denied = client->GetBlockList(private_folder, "a.txt", "", kCallTimeout);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(),
            "rpc error: code = PermissionDenied desc = remote access denied for peer " + peer.id +
                " to folder " + private_folder);
  auto missing = client->GetBlockList("nope", "a.txt", "", kCallTimeout);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "rpc error: code = NotFound desc = folder nope not found on remote");
}

TEST_F(ServerTest, LinksLeftBehindByAnUnpairedDeviceGrantNothing) {
  // Links have no foreign key to devices; a device that is gone must not keep its access.
  const core::FolderID linked = node.AddFolder("linked");
  // The peer is never paired in this test, so the link row stands alone, as it would after its
  // device row was removed.
  node.Link(linked, "their-id", peer.id);
  auto client = node.Connect(peer);
  auto answer =
      client->ExchangeIndex("their-id", std::make_shared<const sync::Index>(), kCallTimeout);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message(),
            "rpc error: code = NotFound desc = folder not found or access denied");
  // The listing succeeds with no entries instead of failing, even though the caller is not paired.
  auto offered = client->GetSharedFolders(peer.id);
  ASSERT_TRUE(offered.has_value());
  EXPECT_TRUE(offered->empty());
}

TEST_F(ServerTest, NotifyPendingShareStoresAndRefreshesAnOffer) {
  node.Pair(peer);
  auto client = node.Connect(peer);
  OfferedFolder offer{"their-folder", "Music", 3, 300};
  // value_or(false) turns a failed call into a mismatch, so both an RPC error and a refusal fail
  // the test.
  ASSERT_EQ(client->NotifyPendingShare(peer.id, "laptop", offer).value_or(false), true);
  offer.file_count = 4;
  offer.label = "Music 2";
  ASSERT_EQ(client->NotifyPendingShare(peer.id, "laptop", offer).value_or(false), true);
  // The second notice must update the stored row, not add one. The next query matches on the new
  // label as well, so it finds the count of 4 only if both values were refreshed.
  EXPECT_EQ(node.QueryInt("SELECT COUNT(*) FROM pending_shares"), 1);
  EXPECT_EQ(node.QueryInt("SELECT file_count FROM pending_shares WHERE remote_folder_id = ? AND "
                          "peer_id = ? AND folder_label = 'Music 2' AND peer_name = 'laptop'",
                          {"their-folder", peer.id}),
            4);
}

TEST_F(ServerTest, NotifyPendingShareRefusesOverlongLabelsAndPeerNames) {
  node.Pair(peer);
  auto client = node.Connect(peer);
  // The limit counts bytes and is inclusive: kMaxLabelBytes passes and one more is refused, for
  // the label and the peer name alike.
  const std::string at_limit(state::kMaxLabelBytes, 'x');
  const std::string too_long(state::kMaxLabelBytes + 1, 'x');
  const struct {
    const char* name;
    std::string peer_name;
    std::string label;
    bool stored;
  } cases[] = {
      {"both at the limit", at_limit, at_limit, true},
      {"label too long", "laptop", too_long, false},
      {"peer name too long", too_long, "Music", false},
      {"a megabyte label", "laptop", std::string(1 << 20, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table; otherwise an offer stored by an earlier case would be
    // counted in a later one.
    ASSERT_TRUE(node.db->Exec("DELETE FROM pending_shares"));
    // The fallback is the opposite of what the case expects. For a refused label it is true, so a
    // failed call can't pass for the plain "false" the server has to return.
    EXPECT_EQ(client->NotifyPendingShare(peer.id, c.peer_name, {"their-folder", c.label, 1, 1})
                  .value_or(!c.stored),
              c.stored);
    EXPECT_EQ(node.QueryInt("SELECT COUNT(*) FROM pending_shares"), c.stored ? 1 : 0);
  }
}

// The node already shares this folder with the peer, and the peer now offers the same id back.
// That completes the sharing: a link with equal local and remote ids is made, the waiting offer is
// removed and the share gets its shared_at time.
TEST_F(ServerTest, NotifyPendingShareOfAFolderSharedBackLinksIt) {
  node.Pair(peer);
  const core::FolderID folder = node.AddFolder("docs");
  node.Share(folder, peer.id);
  ASSERT_TRUE(node.db->Exec("INSERT INTO pending_shares (remote_folder_id, peer_id) VALUES (?, ?)",
                            {folder, peer.id}));
  auto client = node.Connect(peer);
  ASSERT_EQ(client->NotifyPendingShare(peer.id, "laptop", {folder, "Docs", 1, 1}).value_or(false),
            true);
  EXPECT_EQ(node.QueryInt("SELECT COUNT(*) FROM folder_links WHERE local_folder_id = ? AND "
                          "remote_folder_id = ? AND peer_id = ? AND remote_folder_label = 'Docs'",
                          {folder, folder, peer.id}),
            1);
  EXPECT_EQ(node.QueryInt("SELECT COUNT(*) FROM pending_shares"), 0);
  EXPECT_GT(node.QueryInt("SELECT shared_at FROM folder_shares WHERE folder_id = ?", {folder}), 0);
}

TEST_F(ServerTest, NotifyPendingShareIsRefusedWithoutAFolderOrFromAStranger) {
  Identity stranger = MakeIdentity();
  node.Pair(peer);
  {
    auto stub = node.RawStub(peer);
    grpc::ClientContext ctx;
    pb::NotifyPendingShareRequest req;
    req.set_peer_id(peer.id);
    pb::NotifyPendingShareResponse resp;
    // Set to true beforehand, so that the false checked below can only come from the server's
    // reply.
    resp.set_success(true);
    ASSERT_TRUE(stub->NotifyPendingShare(&ctx, req, &resp).ok());
    EXPECT_FALSE(resp.success());
  }
  auto client = node.Connect(stranger);
  // A stranger gets a normal reply that says false. The fallback of true makes an RPC error fail
  // the check.
  EXPECT_EQ(
      client->NotifyPendingShare(stranger.id, "spam", {"f", "Free stuff", 1, 1}).value_or(true),
      false);
  EXPECT_EQ(node.QueryInt("SELECT COUNT(*) FROM pending_shares"), 0);
  EXPECT_EQ(node.QueryInt("SELECT COUNT(*) FROM folder_links"), 0);
}

TEST_F(ServerTest, UnpairRemovesThePairingAndLaterHandshakesAreRefused) {
  node.Pair(peer);
  const core::FolderID folder = node.AddFolder("docs");
  node.Share(folder, peer.id);
  node.Link(folder, "their-id", peer.id);
  ASSERT_TRUE(node.db->Exec("INSERT INTO pending_shares (remote_folder_id, peer_id) VALUES (?, ?)",
                            {"offer", peer.id}));
  auto client = node.Connect(peer);
  ASSERT_EQ(client->Unpair(peer.id).value_or(false), true);
  EXPECT_EQ(node.QueryInt("SELECT COUNT(*) FROM devices"), 0);
  EXPECT_EQ(node.QueryInt("SELECT COUNT(*) FROM folder_shares"), 0);
  EXPECT_EQ(node.QueryInt("SELECT COUNT(*) FROM folder_links"), 0);
  // Unpairing clears the device, its shares and its links, but a pending offer stays.
  EXPECT_EQ(node.QueryInt("SELECT COUNT(*) FROM pending_shares"), 1);
  // The connection from before the unpairing is still in use, so the refusal shows that the
  // pairing is looked up again for each handshake.
  auto again = client->Handshake(peer.id, "laptop");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "rpc error: code = PermissionDenied desc = peer not paired");
  // Nothing left to delete is no error.
  EXPECT_EQ(client->Unpair(peer.id).value_or(false), true);
}

TEST(TwoNodesTest, NodesTalkOnlyWhenPairedWithTheRightKey) {
  TestNode a, b;
  a.Pair(b.identity);
  b.Pair(a.identity);
  // Connect is called on the node being dialled and takes the identity of the caller, so
  // a.Connect(b.identity) is b calling a.
  auto b_to_a = a.Connect(b.identity);
  auto a_to_b = b.Connect(a.identity);
  EXPECT_TRUE(b_to_a->Handshake(b.identity.id, "b").has_value());
  EXPECT_TRUE(a_to_b->Handshake(a.identity.id, "a").has_value());
  // A pairing that stored another key refuses the same device.
  ASSERT_TRUE(a.db->Exec("UPDATE devices SET public_key = ?", {MakeIdentity().public_key}));
  // The connection is older than the changed key, so the stored key has to be compared again on
  // this handshake. The device row still exists, hence "identity mismatch" and not "peer not
  // paired".
  auto refused = b_to_a->Handshake(b.identity.id, "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "rpc error: code = Unauthenticated desc = auth failed: identity mismatch");
}

// Hands connections accepted on a loopback socket to the server as a relay listener would.
class FakeRelayListener : public Listener {
 public:
  // Blocks until a descriptor is queued or the listener is closed, and hands descriptors out in
  // the order they were pushed. closed_ is tested first, so none is handed out after Close.
  Result<int> Accept() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !fds_.empty(); });
    if (closed_) return Error(ErrorCode::kCancelled, "listener closed");
    int fd = fds_.front();
    fds_.erase(fds_.begin());
    return fd;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Wakes an Accept that is still waiting; without it the accepting thread would sleep on and
    // could not be joined.
    cv_.notify_all();
  }
  std::string Addr() const override { return "relay"; }
  void Push(int fd) {
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Connections waiting for Accept; guarded by mu_, as is closed_.
  std::vector<int> fds_;
  bool closed_ = false;
};

TEST(SecondaryListenerTest, ServesTheSameServiceAndIsClosedByStop) {
  TestNode node;
  Identity peer = MakeIdentity();
  node.Pair(peer);
  // A second server on its own main socket, with the fake relay as secondary listener.
  auto main_socket = util::TcpListener::Listen("0");
  auto relay_socket = util::TcpListener::Listen("0");
  ASSERT_TRUE(main_socket && relay_socket);
  // Declared before the server, so it is destroyed after it and the pointer given to Start stays
  // valid for the server's whole life.
  FakeRelayListener relay;
  auto server =
      NewServer(node.cfg.device_id, node.cfg.device_name, *node.db, *node.stats, node.cfg);
  ASSERT_TRUE(server->Start(main_socket->fd(), &relay).has_value());
  // Accepting needs its own thread because Dial blocks this one while the connection is being set
  // up, and that can't finish until the server has been given the other end.
  std::thread pump([&] {
    int fd = ::accept(relay_socket->fd(), nullptr, nullptr);
    if (fd >= 0) relay.Push(fd);
  });
  // Dials the relay socket's port, not the main one, so the connection can reach the server only
  // through relay.Push.
  auto client = Dial("127.0.0.1:" + std::to_string(relay_socket->port()), peer.tls,
                     node.identity.id, nullptr, std::chrono::seconds(10));
  // Joined before the first assertion that may return early; destroying a thread that is still
  // joinable would end the process.
  pump.join();
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto reply = (*client)->Handshake(peer.id, "via relay");
  EXPECT_TRUE(reply.has_value()) << reply.error().message();
  server->Stop();
  // Stop has to close the secondary listener itself, as nothing else in the test calls Close. Wait
  // then reports success, so an ordered stop does not count as an error.
  EXPECT_TRUE(relay.closed());
  EXPECT_TRUE(server->Wait().has_value());
}

}  // namespace
}  // namespace lorvane::p2p
