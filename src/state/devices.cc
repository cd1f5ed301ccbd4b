/*
 * Keeps the table of paired devices, keyed by peer id. Pairing writes a row and the lookups by
 * peer id read it back. Forgetting a device also clears its folder shares and links in the same
 * transaction, so no folder stays tied to a peer that is gone.
 */
#include "state/db.h"

namespace lorvane::state {

Status DB::AddPairedDevice(const core::PeerID& peer_id, const std::string& name,
                           const std::string& public_key, int64_t now) {
  // Pairing a known peer again overwrites its name, key and both times, so a device that returns
  // with a new key replaces the old one. `now` is bound twice, as paired_at and last_seen_at.
  auto written = Exec(
      "INSERT INTO devices (peer_id, name, public_key, status, paired_at, last_seen_at) VALUES "
      "(?, ?, ?, 'paired', ?, ?) ON CONFLICT(peer_id) DO UPDATE SET name = excluded.name, "
      "public_key = excluded.public_key, status = 'paired', paired_at = excluded.paired_at, "
      "last_seen_at = excluded.last_seen_at",
      {peer_id, name, public_key, now, now});
  if (!written) return written.error();
  return OkStatus();
}

Result<std::vector<DB::Device>> DB::ListDevices() {
  std::vector<Device> devices;
  auto read = Query(
      "SELECT peer_id, name, public_key, COALESCE(paired_at, 0), COALESCE(status, ''), "
      "COALESCE(last_seen_at, 0) FROM devices",
      {}, [&](const Row& r) {
        devices.push_back(Device{r.Text(0), r.Text(1), r.Text(2), r.Int(3), r.Text(4), r.Int(5)});
        return OkStatus();
      });
  if (!read) return read.error();
  return devices;
}

Result<bool> DB::IsPairedDevice(const core::PeerID& peer_id) {
  int64_t count = 0;
  // COUNT(*) yields a row even with no match, so an unknown peer gives false and not a NotFound
  // error.
  auto read =
      QueryRow("SELECT COUNT(*) FROM devices WHERE peer_id = ?", {peer_id}, [&](const Row& r) {
        count = r.Int(0);
        return OkStatus();
      });
  if (!read) return read.error();
  return count > 0;
}

Result<std::string> DB::DeviceName(const core::PeerID& peer_id) {
  std::string name;
  auto read = QueryRow("SELECT name FROM devices WHERE peer_id = ?", {peer_id}, [&](const Row& r) {
    name = r.Text(0);
    return OkStatus();
  });
  if (!read) return read.error();
  return name;
}

Result<std::string> DB::DevicePublicKey(const core::PeerID& peer_id) {
  std::string key;
  auto read =
      QueryRow("SELECT public_key FROM devices WHERE peer_id = ?", {peer_id}, [&](const Row& r) {
        key = r.Text(0);
        return OkStatus();
      });
  // An unknown peer gives an empty key and no error, where DeviceName passes NotFound on.
  if (!read && !read.error().Is(ErrorCode::kNotFound)) return read.error();
  return key;
}

Status DB::ForgetDevice(const core::PeerID& peer_id, bool pending_offers) {
  auto tx = Begin();
  if (!tx) return tx.error();
  for (const char* sql :
       {"DELETE FROM devices WHERE peer_id = ?", "DELETE FROM folder_shares WHERE peer_id = ?",
        "DELETE FROM folder_links WHERE peer_id = ?"}) {
    if (auto done = tx->Exec(sql, {peer_id}); !done) return done.error();
  }
  // Pending offers stay unless the caller asks for their removal. A failure here returns before
  // Commit, so the deletes above are not committed either.
  if (pending_offers) {
    auto done = tx->Exec("DELETE FROM pending_shares WHERE peer_id = ?", {peer_id});
    if (!done) return done.error();
  }
  return tx->Commit();
}

}  // namespace lorvane::state
