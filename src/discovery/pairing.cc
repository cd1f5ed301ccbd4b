/*
 * Pairs this node with other devices through a discovery server's HTTP interface, and undoes such
 * pairings. GeneratePIN leaves an expiry time in open_pins_, and a later HandlePairingEvent must
 * use one up before it may write a device row; on the side that enters the PIN, PairWithPIN writes
 * the row straight from the server's answer. RemoveDevice starts an unpairing here, while
 * HandleUnpairEvent applies one started elsewhere. After a change of rows, RefreshRegistration
 * sends the full id list through client_. Request threads, event consumers and the background
 * notice share client_ and open_pins_, so both are touched only under mu_, which is never held
 * across a network or database call.
 */
#include "discovery/pairing.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/json_body.h"
#include "api/respond.h"
#include "crypto/encoding.h"
#include "crypto/keys.h"
#include "logger/logger.h"

namespace lorvane::discovery {
namespace {

constexpr char kPairingTag[] = "PAIRING";
// Counted in bytes; PairWithPIN refuses any other length before it calls the server.
constexpr size_t kPinLength = 6;

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The object re-encoded with its keys sorted (plain nlohmann::json keeps them sorted).
api::Json Sorted(const nlohmann::json& value) { return api::Json::parse(value.dump()); }

}  // namespace

std::string getDiscoveryHTTPUrl(const config::Config& cfg) {
  std::string url =
      cfg.custom_discovery_server.empty() ? cfg.discovery_server : cfg.custom_discovery_server;
  if (size_t at = url.find("ws://"); at != std::string::npos) url.replace(at, 5, "http://");
  if (size_t at = url.find("wss://"); at != std::string::npos) url.replace(at, 6, "https://");
  if (url.size() >= 3 && url.compare(url.size() - 3, 3, "/ws") == 0) url.resize(url.size() - 3);
  return url;
}

Status AddPairedDevice(state::DB& db, const core::PeerID& peer_id, const std::string& name,
                       const std::string& public_key) {
  return db.AddPairedDevice(peer_id, name, public_key, SystemNow());
}

std::vector<std::string> PairedDeviceIds(state::DB& db) {
  std::vector<std::string> ids;
  if (auto devices = db.ListDevices()) {
    for (const auto& device : *devices) ids.push_back(device.peer_id);
  }
  // Sorting makes the result depend only on the set of ids, not on the order in which the database
  // returns its rows.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Signs with the configured keypair, and fails if the keys cannot be loaded or the signing fails.
// The values in the signed text and in the JSON must be the same, `now` included, since a verifier
// can only rebuild the text from the body. For requester A, target B, time 1000 and name Desk the
// signed text is "unpair\nA\nB\n1000\nDesk".
Result<std::string> SignedUnpairBody(const config::Config& cfg, const core::PeerID& target,
                                     int64_t now) {
  auto keypair = crypto::LoadKeypair(cfg.public_key, cfg.private_key);
  if (!keypair) return keypair.error();
  auto signature = keypair->Sign(
      fmt::format("unpair\n{}\n{}\n{}\n{}", cfg.device_id, target, now, cfg.device_name));
  if (!signature) return signature.error();
  nlohmann::json body = {{"requesterId", cfg.device_id},
                         {"requesterName", cfg.device_name},
                         {"targetPeerId", target},
                         {"timestamp", now},
                         {"signature", crypto::Base64Encode(*signature)}};
  return body.dump();
}

PairingHandler::PairingHandler(const config::Config& cfg, state::DB& db, api::PeerUnpairer* manager,
                               PairingOptions options)
    : cfg_(cfg), db_(db), manager_(manager), options_(std::move(options)) {}

// Closed here, before any member is destroyed, because the tasks run notifyUnpair on this object
// and use its configuration, options and mutex.
PairingHandler::~PairingHandler() { tasks_.Close(); }

// The test is needed because calling an empty std::function throws std::bad_function_call.
int64_t PairingHandler::now() const { return options_.now ? options_.now() : SystemNow(); }

void PairingHandler::SetDiscoveryClient(Client* client) {
  std::lock_guard lock(mu_);
  client_ = client;
}

// Copies the pointer under the lock and works outside it, so a slow database read or client call
// does not block the other users of mu_. Without a client there is nothing to update and the call
// does nothing.
void PairingHandler::RefreshRegistration() {
  Client* client;
  {
    std::lock_guard lock(mu_);
    client = client_;
  }
  if (client != nullptr) client->SetPairedDevices(PairedDeviceIds(db_));
}

void PairingHandler::RegisterRoutes(api::Router& router, const api::Middleware& token_check) {
  auto add = [&](const char* method, const char* pattern,
                 api::HttpResponse (PairingHandler::*fn)(api::HttpRequest&)) {
    // The stored handler captures `this` and the member pointer by value, since `fn` is gone once
    // `add` returns. The routes therefore stay usable only as long as this PairingHandler lives.
    router.Add(method, pattern, [this, fn](api::HttpRequest& r) { return (this->*fn)(r); },
               {token_check});
  };
  add("POST", "/api/devices/generate-pin", &PairingHandler::GeneratePIN);
  add("POST", "/api/devices/pair", &PairingHandler::PairWithPIN);
  add("DELETE", "/api/devices/{id}", &PairingHandler::RemoveDevice);
  add("GET", "/api/devices", &PairingHandler::ListDevices);
}

// Registers this device with the server and hands the server's whole JSON object back to the
// caller. The PIN itself is not kept here, only the time until which a pairing notice may be
// accepted for it.
api::HttpResponse PairingHandler::GeneratePIN(api::HttpRequest&) {
  const std::string base = getDiscoveryHTTPUrl(cfg_);
  logger::Info(kPairingTag, "Generating PIN via discovery server: %s", base);
  const nlohmann::json body = {
      {"deviceId", cfg_.device_id}, {"name", cfg_.device_name}, {"publicKey", cfg_.public_key}};
  // Logs and returns the same text. It goes through api::Json rather than a literal, as the other
  // handlers use, because the message carries outside text whose quotes need escaping.
  auto fail = [](const std::string& message) {
    logger::Error(kPairingTag, "%s", message);
    return api::RespondJSON(500, api::Json{{"error", message}});
  };
  auto answer =
      HttpPost(base + "/api/pin/register", body.dump(), options_.pin_timeout, options_.tls);
  if (!answer) {
    return fail(fmt::format("Failed to connect to discovery server at {}: {}", base,
                            answer.error().message()));
  }
  if (answer->status != 200) {
    return fail(fmt::format("Discovery server returned {}: {}", answer->status, answer->body));
  }
  // With exceptions turned off, malformed text gives a discarded value instead of throwing. Valid
  // JSON of another kind, such as an array, is refused by the object test.
  nlohmann::json pin = nlohmann::json::parse(answer->body, nullptr, false);
  if (pin.is_discarded() || !pin.is_object()) {
    return fail(fmt::format("Invalid response from discovery server: {}", answer->body));
  }
  // The default holds unless the answer has an integer "expiresAt"; a string or a fraction there
  // is ignored. At time 1000 with the default life of 300 seconds the PIN counts as open until
  // 1300.
  int64_t expires_at = now() + options_.default_pin_life.count();
  if (auto it = pin.find("expiresAt"); it != pin.end() && it->is_number_integer()) {
    expires_at = it->get<int64_t>();
  }
  {
    // Recorded before the reply is sent, so the entry is already there when the user first sees
    // the PIN and passes it on. Several PINs can be open at once, one entry for each.
    std::lock_guard lock(mu_);
    open_pins_.push_back(expires_at);
  }
  logger::Info(kPairingTag, "PIN generated via discovery server %s", base);
  return api::RespondJSON(200, Sorted(pin));
}

// Redeems a PIN shown by another device. The issuer's identity comes from the server's answer, and
// no entry of open_pins_ is needed, because the user of this node started the pairing.
api::HttpResponse PairingHandler::PairWithPIN(api::HttpRequest& request) {
  std::string pin;
  auto body = api::JsonBody::Parse(request.body);
  if (!body || !body->GetString("pin", &pin)) {
    return api::HttpError(400, R"({"error":"Invalid request body"})");
  }
  if (pin.size() != kPinLength) return api::HttpError(400, R"({"error":"Invalid PIN format"})");

  const std::string base = getDiscoveryHTTPUrl(cfg_);
  const nlohmann::json call = {{"pin", pin},
                               {"requesterId", cfg_.device_id},
                               {"requesterName", cfg_.device_name},
                               {"requesterPublicKey", cfg_.public_key}};
  auto answer = HttpPost(base + "/api/pin/pair", call.dump(), options_.pair_timeout, options_.tls);
  if (!answer) {
    logger::Error(kPairingTag, "Error calling discovery server: %s", answer.error().message());
    return api::HttpError(500, R"({"error":"Failed to connect to discovery server"})");
  }
  // The server's 404 becomes a 400 here: the route exists, and it is the PIN in the request that
  // did not match.
  if (answer->status == 404) return api::HttpError(400, R"({"error":"Invalid or expired PIN"})");
  if (answer->status != 200) {
    logger::Error(kPairingTag, "Discovery server error: %s", answer->body);
    return api::HttpError(500, R"({"error":"Discovery server error"})");
  }
  const nlohmann::json issuer = nlohmann::json::parse(answer->body, nullptr, false);
  // A missing member becomes an empty string. An empty name or key is still stored, but an empty
  // id ends the request below.
  const std::string device_id = TextMember(issuer, "deviceId").value_or("");
  const std::string name = TextMember(issuer, "name").value_or("");
  const std::string public_key = TextMember(issuer, "publicKey").value_or("");
  if (device_id == cfg_.device_id) {
    return api::HttpError(400, R"({"error":"Cannot pair with yourself"})");
  }
  // A row without an id would stand for no device at all.
  if (device_id.empty()) {
    logger::Error(kPairingTag, "Discovery server error: %s", "pairing answer without a device id");
    return api::HttpError(500, R"({"error":"Discovery server error"})");
  }
  if (auto added = AddPairedDevice(db_, device_id, name, public_key); !added) {
    logger::Error(kPairingTag, "Error adding paired device: %s", added.error().message());
    return api::HttpError(500, R"({"error":"Failed to add device"})");
  }
  logger::Info(kPairingTag, "Instant pairing complete with %s (%s)", name, device_id);
  RefreshRegistration();
  api::Json reply = api::Json::object();
  reply["deviceId"] = device_id;
  reply["deviceName"] = name;
  reply["message"] = fmt::format("Successfully paired with {}!", name);
  reply["status"] = "paired";
  return api::RespondJSON(200, reply);
}

// Tells the peer first, while the manager still holds it, then forgets the row, and only then
// drops the peer from the manager. An unreachable peer is just logged, so a device that is offline
// can still be removed.
api::HttpResponse PairingHandler::RemoveDevice(api::HttpRequest& request) {
  const std::string id = request.Param("id");
  if (id.empty()) return api::HttpError(400, R"({"error":"Device ID required"})");
  if (manager_ != nullptr) {
    if (auto sent = manager_->UnpairPeer(id); !sent) {
      logger::Error(kPairingTag, "Failed to send unpair signal to %s (peer might be offline): %s",
                    id, sent.error().message());
    } else {
      logger::Info(kPairingTag, "Sent unpair signal to %s", id);
    }
  }
  // Runs in the background so that the reply does not wait for the server, which may take up to
  // unpair_timeout. The id is captured by copy because the task can outlive this call.
  tasks_.Run([this, id] { notifyUnpair(id); });
  if (auto removed = db_.ForgetDevice(id, /*pending_offers=*/true); !removed) {
    logger::Error(kPairingTag, "Failed to remove device %s: %s", id, removed.error().message());
    return api::HttpError(500, R"({"error":"Failed to remove device"})");
  }
  if (manager_ != nullptr) manager_->RemovePeer(id);
  RefreshRegistration();
  logger::Info(kPairingTag, "Removed device %s", id);
  api::HttpResponse reply;
  reply.status = 204;
  return reply;
}

void PairingHandler::notifyUnpair(const core::PeerID& peer_id) {
  Client* client;
  {
    std::lock_guard lock(mu_);
    client = client_;
  }
  // The authenticated session is proof enough for the server; the signed HTTP notice below
  // reaches it also when this node is not connected.
  if (client != nullptr && client->IsConnected()) (void)client->NotifyUnpair(peer_id);
  auto body = SignedUnpairBody(cfg_, peer_id, now());
  if (!body) {
    logger::Error(kPairingTag, "Failed to notify discovery server about unpair: %s",
                  body.error().message());
    return;
  }
  auto answer = HttpPost(getDiscoveryHTTPUrl(cfg_) + "/api/unpair", *body, options_.unpair_timeout,
                         options_.tls);
  if (!answer) {
    logger::Error(kPairingTag, "Failed to notify discovery server about unpair: %s",
                  answer.error().message());
  } else if (answer->status == 200) {
    logger::Info(kPairingTag, "Notified discovery server about unpairing %s", peer_id);
  } else {
    logger::Error(kPairingTag, "Discovery server unpair notification failed with status %d",
                  answer->status);
  }
}

api::HttpResponse PairingHandler::ListDevices(api::HttpRequest&) {
  auto devices = db_.ListDevices();
  if (!devices) return api::HttpError(500, R"({"error":"Failed to list devices"})");
  api::Json list = api::Json::array();
  for (const auto& d : *devices) {
    api::Json item = api::Json::object();
    item["peerId"] = d.peer_id;
    item["name"] = d.name;
    item["publicKey"] = d.public_key;
    // A zero time means that none is recorded, so the member is left out rather than shown as
    // 1970.
    if (d.paired_at != 0) item["pairedAt"] = d.paired_at;
    item["status"] = d.status;
    if (d.last_seen != 0) item["lastSeen"] = d.last_seen;
    list.push_back(std::move(item));
  }
  return api::RespondJSON(200, list);
}

// Purges expired entries, then removes the one generated earliest. With {1200, 1300, 1500} at time
// 1300 the first two go, since a PIN ending exactly now no longer counts; 1500 is used up and the
// next call returns false. Purge and removal share one lock, so two notices cannot take the same
// entry.
bool PairingHandler::takeOpenPin() {
  const int64_t t = now();
  std::lock_guard lock(mu_);
  std::erase_if(open_pins_, [t](int64_t expires_at) { return expires_at <= t; });
  if (open_pins_.empty()) return false;
  open_pins_.erase(open_pins_.begin());
  return true;
}

void PairingHandler::HandlePairingEvent(const PairingEvent& event) {
  if (event.device_id == cfg_.device_id) return;
  logger::Info(kPairingTag, "Received pairing from %s (%s)", event.name, event.device_id);
  // The order matters: an event without an id is turned away before takeOpenPin runs and so does
  // not cost the user a PIN. The node's own id was already filtered out above for the same effect.
  if (event.device_id.empty() || !takeOpenPin()) {
    logger::Warn(kPairingTag,
                 "Ignoring pairing from %s (%s): this device has no unexpired PIN waiting",
                 event.name, event.device_id);
    return;
  }
  if (auto added = AddPairedDevice(db_, event.device_id, event.name, event.public_key); !added) {
    logger::Error(kPairingTag, "Failed to add paired device: %s", added.error().message());
    return;
  }
  logger::Info(kPairingTag, "Successfully paired with %s", event.name);
  RefreshRegistration();
}

// Applies an unpairing made by the other device. It sends no unpair notice of its own, so the two
// nodes do not answer each other in a loop.
void PairingHandler::HandleUnpairEvent(const UnpairEventPayload& event) {
  logger::Info("UNPAIR", "Received unpair notification from %s (%s)", event.unpaired_by_name,
               event.unpaired_by_id);
  if (auto removed = db_.ForgetDevice(event.unpaired_by_id, /*pending_offers=*/false); !removed) {
    logger::Error("UNPAIR", "Failed to remove device: %s", removed.error().message());
  } else {
    logger::Info("UNPAIR", "Removed device %s from local database", event.unpaired_by_name);
  }
  RefreshRegistration();
}

}  // namespace lorvane::discovery
