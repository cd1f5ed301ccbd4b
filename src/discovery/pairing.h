#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/interfaces.h"
#include "api/router.h"
#include "config/config.h"
#include "core/error.h"
#include "discovery/client.h"
#include "discovery/client_messages.h"
#include "discovery/client_transport.h"
#include "state/db.h"
#include "util/task_group.h"

namespace lorvane::discovery {

using std::chrono::milliseconds;

// Time limits of the calls to the discovery server's HTTP interface, and the clock.
struct PairingOptions {
  milliseconds pin_timeout{std::chrono::seconds(10)};
  milliseconds pair_timeout{std::chrono::seconds(10)};
  milliseconds unpair_timeout{std::chrono::seconds(5)};
  // Life of a PIN when the server's answer names no expiry.
  std::chrono::seconds default_pin_life{300};
  TlsOptions tls;
  // Unix seconds; the system clock when empty.
  std::function<int64_t()> now;
};

// The device endpoints of the API (PIN generation, pairing by PIN, unpairing, the list of
// paired devices) and the two consumers of pairing and unpairing notices from the discovery
// server. Handlers run on request threads; the discovery notice of an unpair runs on a task of
// the handler, joined by its destructor.
//
// A `pairing_complete` notice is taken only while a PIN this node generated is still valid, and
// each one uses up one such PIN: a server cannot make this node pair with a device the user
// never started a pairing with.
class PairingHandler {
 public:
  // `cfg` and `db` must outlive the handler; `manager` may be null.
  PairingHandler(const config::Config& cfg, state::DB& db, api::PeerUnpairer* manager,
                 PairingOptions options = {});
  ~PairingHandler();
  PairingHandler(const PairingHandler&) = delete;
  PairingHandler& operator=(const PairingHandler&) = delete;

  // The running discovery client, for the WebSocket unpair notice and for sending the list of
  // paired devices again after each change; null while there is none. Must outlive its use.
  void SetDiscoveryClient(Client* client);

  // Adds the four routes behind `token_check`.
  void RegisterRoutes(api::Router& router, const api::Middleware& token_check);
  api::HttpResponse GeneratePIN(api::HttpRequest& request);
  api::HttpResponse PairWithPIN(api::HttpRequest& request);
  api::HttpResponse RemoveDevice(api::HttpRequest& request);
  api::HttpResponse ListDevices(api::HttpRequest& request);

  // The consumers of PairingEvents and UnpairEvents.
  void HandlePairingEvent(const PairingEvent& event);
  void HandleUnpairEvent(const UnpairEventPayload& event);

  // Sends the current list of paired devices to the discovery server.
  void RefreshRegistration();

 private:
  int64_t now() const;
  void notifyUnpair(const core::PeerID& peer_id);
  // Uses up one unexpired PIN of this node; false when none is left.
  bool takeOpenPin();

  const config::Config& cfg_;
  state::DB& db_;
  api::PeerUnpairer* const manager_;
  const PairingOptions options_;

  std::mutex mu_;
  Client* client_ = nullptr;          // guarded by mu_
  std::vector<int64_t> open_pins_;    // expiry times of PINs not yet used; guarded by mu_
  util::TaskGroup tasks_{"PAIRING"};  // declared last: joined first
};

// The discovery server's HTTP base: the custom server if set, else the default one, with
// ws:// → http://, wss:// → https:// and a final "/ws" dropped.
std::string getDiscoveryHTTPUrl(const config::Config& cfg);

// Records a paired device (insert or update, status "paired", times now).
Status AddPairedDevice(state::DB& db, const core::PeerID& peer_id, const std::string& name,
                       const std::string& public_key);

// The ids of every device row, for the registration's list of paired devices.
std::vector<std::string> PairedDeviceIds(state::DB& db);

// The body of /api/unpair: the requester's id and name, the target, the Unix time and the
// base64 Ed25519 signature by the requester's key over the lines "unpair", requesterId,
// targetPeerId, timestamp (decimal) and requesterName joined by "\n"; keys sorted.
Result<std::string> SignedUnpairBody(const config::Config& cfg, const core::PeerID& target,
                                     int64_t now);

}  // namespace lorvane::discovery
