// The typed stores against a real database file: multi-table writes are all or nothing, and a
// peer's offers are recorded by one set of rules whoever reports them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/folders.h"
#include "state/helpers.h"
#include "state/history.h"
#include "state/offers.h"
#include "testing/testing.h"

namespace lorvane::state {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// SetUp inserts the device under this id as a literal, so the two must change together for the
// device lookups to find it.
constexpr char kPeer[] = "peer-a";

class StoresTest : public ::testing::Test {
 protected:
  // Each test starts from one paired device and one folder, f1, neither shared nor linked. A
  // failed ASSERT here makes gtest skip the test body, so none runs on a null db_.
  void SetUp() override {
    db_ = MustOpen(dir_ / "state.db");
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO devices (peer_id, name, public_key) VALUES ('peer-a', 'Phone', 'k')"));
    ASSERT_TRUE(Folders().Add({"f1", "One", "/one", {}, 0, 0}));
  }

  // Makes every `what` (INSERT, DELETE) on `table` fail, so that a write that reaches it must
  // roll back.
  void Fail(const std::string& what, const std::string& table) {
    // SQLite fires the trigger once per affected row, so a DELETE that matches nothing still
    // succeeds: the table needs a row for the refusal to happen. ABORT undoes only the refused
    // statement, so undoing earlier ones is up to the store. The name holds only the table, so a
    // table takes one such trigger at a time.
    ASSERT_TRUE(db_->Exec("CREATE TRIGGER fail_" + table + " BEFORE " + what + " ON " + table +
                          " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }

  int64_t Count(const std::string& table) {
    return QueryInt(*db_, "SELECT COUNT(*) FROM " + table);
  }
  std::set<std::string> PendingIds() {
    return QueryTexts(*db_, "SELECT remote_folder_id FROM pending_shares");
  }

  FolderStore Folders() { return FolderStore(*db_); }

  testing::TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(StoresTest, AcceptWritesFolderShareLinkAndDropsTheOfferOrNothing) {
  OfferStore(*db_).Record({kPeer, "Phone", {{"remote", "Photos", 3, 30}}, 100, std::nullopt});
  ASSERT_EQ(PendingIds(), std::set<std::string>{"remote"});

  Fail("INSERT", "folder_links");
  // Starts as a step other than the expected one, so kLink below can only come from Accept.
  state::AcceptStep failed = state::AcceptStep::kFolder;
  auto refused = Folders().Accept({"remote", "remote", kPeer, "Photos", "/photos", 200}, &failed);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("create folder link"));
  EXPECT_EQ(failed, state::AcceptStep::kLink);
  // The folder and share written before the link failed are gone with it; the offer stays.
  EXPECT_FALSE(db_->GetFolder("remote"));
  EXPECT_EQ(Count("folder_shares"), 0);
  EXPECT_EQ(PendingIds(), std::set<std::string>{"remote"});

  ASSERT_TRUE(db_->Exec("DROP TRIGGER fail_folder_links"));
  ASSERT_TRUE(Folders().Accept({"remote", "remote", kPeer, "Photos", "/photos", 200}));
  EXPECT_EQ(db_->GetFolder("remote")->local_path, "/photos");
  // Accept keeps the share beside the link, while Link called on its own, as in the next test,
  // removes the share.
  EXPECT_THAT(*Folders().SharedWith("remote"), ElementsAre(kPeer));
  auto links = Folders().Links();
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ(links->front().peer_name, "Phone");  // taken from the device
  EXPECT_THAT(PendingIds(), IsEmpty());
}

TEST_F(StoresTest, DeleteForgetsSharesLinksAndIndexTogether) {
  ASSERT_TRUE(Folders().Share("f1", kPeer, 1));
  ASSERT_TRUE(Folders().Link({"f1", "theirs", kPeer, "Phone", "Theirs"}, 1));
  ASSERT_TRUE(db_->UpdateFile("f1", "a.txt", 1, core::FromUnixSeconds(1), "h", false, 0));

  // A link replaces the share of the same folder with the same peer.
  EXPECT_THAT(*Folders().SharedWith("f1"), IsEmpty());
  EXPECT_THAT(*Folders().Peers("f1"), ElementsAre(kPeer));

  // The folder row goes last: when it cannot, nothing else goes either.
  Fail("DELETE", "folders");
  EXPECT_FALSE(Folders().Delete("f1"));
  // folder_shares is left out here because Link had already emptied it; the loop after the
  // successful delete includes it.
  for (const char* table : {"folders", "folder_links", "file_index"}) {
    EXPECT_EQ(Count(table), 1) << table;
  }
  ASSERT_TRUE(db_->Exec("DROP TRIGGER fail_folders"));
  ASSERT_TRUE(Folders().Delete("f1"));
  for (const char* table : {"folders", "folder_shares", "folder_links", "file_index"}) {
    EXPECT_EQ(Count(table), 0) << table;
  }
}

TEST_F(StoresTest, ForgetDeviceRemovesItWithItsSharesAndLinksOrNothing) {
  ASSERT_TRUE(Folders().Link({"f1", "theirs", kPeer, "Phone", "Theirs"}, 1));
  // Share has to follow Link here: the other way round Link would remove the share, and the count
  // of 1 in folder_shares below would fail.
  ASSERT_TRUE(Folders().Share("f1", kPeer, 1));
  OfferStore(*db_).Record({kPeer, "Phone", {{"offer", "Offer", 0, 0}}, 1, std::nullopt});
  ASSERT_TRUE(*db_->IsPairedDevice(kPeer));
  EXPECT_EQ(*db_->DevicePublicKey(kPeer), "k");

  // The links go after the device and its shares: when they cannot, nothing goes.
  Fail("DELETE", "folder_links");
  EXPECT_FALSE(db_->ForgetDevice(kPeer, /*pending_offers=*/true));
  EXPECT_TRUE(*db_->IsPairedDevice(kPeer));
  EXPECT_EQ(Count("folder_shares"), 1);
  EXPECT_EQ(Count("folder_links"), 1);
  ASSERT_TRUE(db_->Exec("DROP TRIGGER fail_folder_links"));

  // Pending offers stay unless asked for.
  ASSERT_TRUE(db_->ForgetDevice(kPeer, /*pending_offers=*/false));
  EXPECT_FALSE(*db_->IsPairedDevice(kPeer));
  EXPECT_EQ(Count("folder_shares"), 0);
  EXPECT_EQ(Count("folder_links"), 0);
  EXPECT_EQ(PendingIds(), std::set<std::string>{"offer"});
  // An unknown device gives an empty key as a successful result, not an error.
  EXPECT_EQ(*db_->DevicePublicKey(kPeer), "");
  // The device is already gone; the call still succeeds and removes the offer that the one before
  // left.
  ASSERT_TRUE(db_->ForgetDevice(kPeer, /*pending_offers=*/true));
  EXPECT_THAT(PendingIds(), IsEmpty());
}

TEST_F(StoresTest, LinkReplacesTheShareOrWritesNothing) {
  ASSERT_TRUE(Folders().Share("f1", kPeer, 1));
  // The share gives the trigger a row to fire on. The link must be absent afterwards whether Link
  // writes it before or after deleting the share.
  Fail("DELETE", "folder_shares");
  EXPECT_FALSE(Folders().Link({"f1", "theirs", kPeer, "Phone", "Theirs"}, 1));
  EXPECT_EQ(Count("folder_links"), 0);
  EXPECT_THAT(*Folders().SharedWith("f1"), ElementsAre(kPeer));
}

TEST_F(StoresTest, OffersOfSharedFoldersAreLinkedOthersStayPending) {
  ASSERT_TRUE(Folders().Share("f1", kPeer, 1));
  OfferStore offers(*db_);
  // A pending offer of f1 recorded earlier goes once the peer's offer of f1 is linked.
  ASSERT_TRUE(db_->Exec(
      "INSERT INTO pending_shares (remote_folder_id, peer_id, discovered_at) VALUES ('f1', ?, 1)",
      {std::string(kPeer)}));

  // f1 is shared with this peer, so its offer becomes a link; new matches no shared folder, so it
  // becomes the one pending row and the one counted in recorded.
  const OfferOutcome outcome = offers.Record(
      {kPeer, "Phone", {{"f1", "One", 1, 1}, {"new", "New", 2, 2}}, 100, std::nullopt});
  EXPECT_THAT(outcome.linked, ElementsAre("f1"));
  EXPECT_EQ(outcome.recorded, 1);
  EXPECT_THAT(outcome.failed, IsEmpty());
  EXPECT_EQ(PendingIds(), std::set<std::string>{"new"});
  EXPECT_EQ(*Folders().LinkedRemoteId("f1", kPeer), std::optional<core::FolderID>("f1"));

  // The same batch again writes nothing: the link exists.
  const OfferOutcome again =
      offers.Record({kPeer, "Phone", {{"f1", "One", 1, 1}}, 150, std::nullopt});
  EXPECT_THAT(again.linked, IsEmpty());
  EXPECT_THAT(again.already_linked, ElementsAre("f1"));
  EXPECT_EQ(Count("folder_links"), 1);
  // The value is the time of the first batch, 100, and not the 150 of the repeat: an offer already
  // linked leaves the share as it was.
  EXPECT_EQ(QueryInt(*db_, "SELECT shared_at FROM folder_shares WHERE folder_id = 'f1'"), 100);
}

TEST_F(StoresTest, OffersWithOverlongLabelsOrPeerNamesAreRefused) {
  // The limit counts bytes and is inclusive: kMaxLabelBytes passes and one more is refused.
  const std::string at_limit(kMaxLabelBytes, 'l');
  const std::string too_long(kMaxLabelBytes + 1, 'l');
  const struct {
    const char* name;
    std::string peer_name;
    std::string label;
    bool stored;
  } cases[] = {
      {"both at the limit", at_limit, at_limit, true},
      {"label too long", "Phone", too_long, false},
      {"peer name too long", too_long, "Photos", false},
  };
  OfferStore offers(*db_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case offers the same id, so the row stored by the first would otherwise be counted in
    // the later ones.
    ASSERT_TRUE(db_->Exec("DELETE FROM pending_shares"));
    const OfferOutcome outcome =
        offers.Record({kPeer, c.peer_name, {{"offer", c.label, 1, 1}}, 100, std::nullopt});
    EXPECT_EQ(outcome.recorded, c.stored ? 1 : 0);
    // ASSERT and not EXPECT, since failed[0] is read next. An overlong peer name is reported
    // against the offer too, so both refused cases give one entry.
    ASSERT_EQ(outcome.failed.size(), c.stored ? 0u : 1u);
    if (!c.stored) {
      EXPECT_TRUE(outcome.failed[0].second.Is(ErrorCode::kInvalidArgument));
    }
    EXPECT_EQ(Count("pending_shares"), c.stored ? 1 : 0);
  }
}

TEST_F(StoresTest, UnlistedOffersGoOnlyOnceOldEnough) {
  OfferStore offers(*db_);
  offers.Record({kPeer, "Phone", {{"old", "Old", 0, 0}}, 100, std::nullopt});
  offers.Record({kPeer, "Phone", {{"young", "Young", 0, 0}}, 200, std::nullopt});
  // Recorded at 100 like old, but by another peer: it stays in all three cases, since a batch
  // drops only offers of the peer it reports on.
  offers.Record({"peer-b", "Other", {{"elsewhere", "B", 0, 0}}, 100, std::nullopt});

  // The cases run in order on the same rows. With 150, old (100) goes and young (200) stays. With
  // 300, young goes too, while kept stays although its time of 250 is also below 300, because the
  // batch lists it.
  const struct {
    const char* name;
    std::optional<int64_t> drop_since;
    std::vector<std::string> dropped;
    std::set<std::string> left;
  } cases[] = {
      {"no dropping", std::nullopt, {}, {"old", "young", "kept", "elsewhere"}},
      {"older ones only", 150, {"old"}, {"young", "kept", "elsewhere"}},
      {"all unlisted", 300, {"young"}, {"kept", "elsewhere"}},
  };
  for (const auto& c : cases) {
    const OfferOutcome outcome =
        offers.Record({kPeer, "Phone", {{"kept", "Kept", 0, 0}}, 250, c.drop_since});
    EXPECT_THAT(outcome.dropped, ::testing::ElementsAreArray(c.dropped)) << c.name;
    EXPECT_EQ(PendingIds(), c.left) << c.name;
  }
}

TEST_F(StoresTest, PendingLeavesOutOffersAlreadyTakenUp) {
  // Ties local f1 to the peer's id linked, so the three offers below cover a remote id already
  // linked, an id equal to a local folder's, and one that is neither.
  ASSERT_TRUE(Folders().Link({"f1", "linked", kPeer, "Phone", "L"}, 1));
  OfferStore offers(*db_);
  offers.Record({kPeer,
                 "Phone",
                 {{"linked", "L", 0, 0}, {"f1", "Local", 0, 0}, {"open", "Open", 4, 40}},
                 100,
                 std::nullopt});
  auto scan = offers.Pending(false);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->scanned, 3);
  EXPECT_EQ(scan->filtered_by_link, 1);
  EXPECT_EQ(scan->filtered_by_local, 1);
  ASSERT_EQ(scan->offers.size(), 1u);
  EXPECT_EQ(scan->offers[0].remote_folder_id, "open");
  EXPECT_EQ(scan->offers[0].peer_name, "Phone");
  EXPECT_EQ(scan->offers[0].total_size, 40);
}

TEST_F(StoresTest, HistoryBatchIsAllOrNothingAndReadsNewestFirst) {
  HistoryStore history(*db_);
  std::vector<HistoryEntry> batch = {
      {0, "f1", kPeer, "download", "a", 1, 10, true, ""},
      {0, "f1", kPeer, "upload", "b", 2, 30, false, "broken pipe"},
      {0, "f1", kPeer, "download", "c", 3, 20, true, ""},
  };
  ASSERT_TRUE(history.Append(batch));
  // The times are 10, 30 and 20 in insertion order, so newest first gives b, then c; going by
  // insertion would give c, then b.
  auto recent = history.Recent(2);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].relative_path, "b");
  EXPECT_EQ((*recent)[0].error_message, "broken pipe");
  EXPECT_FALSE((*recent)[0].success);
  EXPECT_EQ((*recent)[1].relative_path, "c");
  // The newest entry, b at 30, failed, so the last success is c at 20.
  EXPECT_EQ(*history.LastSuccess("f1"), 20);
  EXPECT_EQ(*history.LastSuccess("none"), 0);

  Fail("INSERT", "sync_history");
  EXPECT_FALSE(history.Append(batch));
  EXPECT_EQ(Count("sync_history"), 3);
}

}  // namespace
}  // namespace lorvane::state
