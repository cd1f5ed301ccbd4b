/*
 * Keeps the discovery protocol's state and decides what each message, datagram, HTTP request and
 * message from another instance leads to. A session starts with a challenge, becomes authenticated
 * by signing it, and registers its presence in the store before it may relay, connect or unpair.
 * Two devices see each other only when each lists the other as paired. Whatever is meant for a
 * device goes straight to its session here, or through the store to the instance named in its
 * presence record, where OnRemote takes it up. There are no locks: all calls must come from one
 * thread, and a Conn must not call back into the hub from within Send, Close, Pause or Resume.
 */
#include "discovery/server_hub.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "crypto/encoding.h"
#include "crypto/keys.h"
#include "crypto/random.h"
#include "discovery/relay_frame.h"
#include "logger/logger.h"
#include "util/sha256.h"

namespace lorvane::discovery {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;
constexpr std::string_view kTag = "DISCOVERY";
// Lengths here are counted in bytes, not characters.
constexpr size_t kMaxNameLength = 256;
constexpr size_t kMaxAddresses = 32;
constexpr size_t kMaxAddressLength = 128;
constexpr size_t kMaxIdLength = 128;  // session and request ids chosen by nodes
constexpr std::chrono::seconds kConnectionRequestLife{60};
// One text for a device that is offline, unknown or not paired with the asker, so the answer does
// not tell these cases apart.
constexpr std::string_view kPeerUnavailable = "peer not available";

// A missing key and a value of another type both give an empty text, which the callers' checks,
// such as IsUuid, then refuse.
std::string Str(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only the lowercase form passes, so a device has one spelling as a map key and in comparisons.
// The hyphens must stand at positions 8, 13, 18 and 23; version bits are not looked at.
bool IsUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool IsSixDigits(std::string_view s) {
  return s.size() == 6 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidOpaqueId(std::string_view s) { return !s.empty() && s.size() <= kMaxIdLength; }

// A list of short texts from a JSON value; null, a wrong type and overlong entries give fewer.
std::vector<std::string> Texts(const Json& object, const char* key, size_t max_count,
                               size_t max_length) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const Json& v : *it) {
    if (out.size() >= max_count) break;
    // An overlong entry is skipped without using up a place in max_count.
    if (v.is_string() && v.get_ref<const std::string&>().size() <= max_length) {
      out.push_back(v.get<std::string>());
    }
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

OJson PeerUpdate(const PresenceRecord& r, std::string_view status) {
  OJson p;
  p["id"] = r.id;
  p["name"] = r.name;
  // An offline update carries an empty address list and no publicAddr.
  p["addresses"] = status == "online" ? r.addresses : std::vector<std::string>{};
  if (!r.public_addr.empty() && status == "online") p["publicAddr"] = r.public_addr;
  p["status"] = status;
  return p;
}

std::string Envelope(std::string_view type, const OJson& payload) {
  OJson m;
  m["type"] = type;
  m["payload"] = payload;
  // By default dump throws on invalid UTF-8. A name cut at a byte limit can end inside a
  // character, so broken bytes are replaced instead.
  return m.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ErrorBody(std::string_view error) {
  return OJson{{"error", error}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

HttpAnswer Answer(int status, const OJson& body) {
  return {status, body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json"};
}
HttpAnswer AnswerError(int status, std::string_view error) {
  return {status, ErrorBody(error), "application/json"};
}

// A base64 text that decodes to exactly `size` bytes.
std::optional<crypto::Bytes> DecodeSized(std::string_view text, size_t size) {
  auto bytes = crypto::Base64Decode(text);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(*bytes);
}

// Checks an Ed25519 signature given as base64 over `message` with a base64 public key.
bool VerifySignature(std::string_view public_key, std::string_view signature,
                     std::string_view message) {
  auto key = DecodeSized(public_key, crypto::kPublicKeySize);
  auto sig = DecodeSized(signature, crypto::kSignatureSize);
  if (!key || !sig) return false;
  // Checking a signature needs the public half alone, so the private key stays unset.
  crypto::Keypair verifier;
  verifier.public_key = std::move(*key);
  return verifier.Verify(message, *sig);
}

std::string RandomHex(size_t bytes) {
  auto random = crypto::RandomBytes(bytes);
  // The system's random source failing leaves nothing safe to hand out.
  if (!random) logger::Fatal("discovery: random source failed: %s", random.error().message());
  // Each byte gives two digits: a 32-byte challenge is 64 characters, a 16-byte token 32.
  return util::HexEncode(*random);
}

// Six decimal digits, uniform: values of the last incomplete million are drawn again.
std::string RandomPin() {
  for (;;) {
    auto random = crypto::RandomBytes(4);
    if (!random) logger::Fatal("discovery: random source failed: %s", random.error().message());
    uint32_t v = 0;
    for (uint8_t b : *random) v = (v << 8) | b;
    // 2^32 is 4,294,967,296. Keeping the values from 4,294,000,000 up would make the PINs 000000
    // to 967295 slightly more likely than the rest.
    if (v >= 4'294'000'000u) continue;
    // Leading zeros are kept: 1,000,042 gives "000042".
    return fmt::format("{:06d}", v % 1'000'000);
  }
}

}  // namespace

// The hub's side of one connection, owned by sessions_ under its Conn pointer. by_device_ and
// by_udp_token_ point to it without owning it, so endSession must clear those entries before it is
// destroyed.
struct Hub::Session {
  std::shared_ptr<Conn> conn;
  // Tells sessions of one device on this instance apart. It is stored in the presence record, so
  // that an ending session can name the record it means.
  uint64_t number = 0;
  std::string challenge;  // empty once answered
  bool authenticated = false;
  bool registered = false;
  bool replaced = false;  // a newer session of the same device took over
  bool held = false;      // not read because a relay reader is behind: its silence is ours
  std::string device;
  std::string public_key;
  std::string udp_token;
  PresenceRecord presence;  // valid once registered
  // May lie in the future: relayData moves it ahead by the length of a pause that it imposed.
  SteadyClock::time_point last_seen;
  SteadyClock::time_point last_store_touch;
  std::set<std::string> relays;
  // These pointers may outlive their connections, so resumeWaiters looks each one up in sessions_
  // before using it.
  std::vector<Conn*> waiters;  // relay senders paused until this session's queue drains
};

// A relay session between end 0 (the requester) and end 1. An end on another instance is
// `local[i] == false`; its instance is `remote_instance`.
struct Hub::Relay {
  std::string id;
  std::string end[2];
  std::string name[2];
  // Ends are tied to devices, not to connections, and at least one of them is local.
  bool local[2] = {true, true};
  std::string remote_instance;
  // Bytes this relay may still pass on; negative after a frame larger than what was left.
  double tokens = 0;
  SteadyClock::time_point refilled;

  // Gives the device's end, or -1 for a device that has no part in the relay.
  int Index(std::string_view device) const {
    if (end[0] == device) return 0;
    if (end[1] == device) return 1;
    return -1;
  }
};

Hub::Hub(Store& store, HubOptions options) : store_(store), options_(std::move(options)) {}
Hub::~Hub() = default;

// The store keeps a record longer than the sweep keeps a silent session, so that the session's
// end, not the record's expiry, tells the peers; the expiry only covers an instance that died.
std::chrono::milliseconds Hub::presenceTtl() const { return 5 * options_.heartbeat_period; }

int64_t Hub::unixNow() const {
  // A clock given in the options takes the place of the system clock for timestamps and PIN
  // expiry.
  if (options_.unix_now) return options_.unix_now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Finds the newest authenticated session of the device. It may not have registered yet, and a
// session that has been replaced is no longer found.
Hub::Session* Hub::localSession(std::string_view device) {
  auto it = by_device_.find(std::string(device));
  return it == by_device_.end() ? nullptr : it->second;
}

void Hub::sendTo(Session& s, std::string_view type, const OJson& payload) {
  sendText(s, Envelope(type, payload));
}

void Hub::sendText(Session& s, std::string text) {
  s.conn->Send(std::move(text));
  // Checked after queueing, so the text that crosses the limit is what triggers the close. Close
  // only starts the shutdown and OnClose follows later, so `s` is still valid when this returns.
  if (s.conn->QueuedBytes() > options_.write_hard_limit) {
    s.conn->Close(1013, "reader too slow");
  }
}

void Hub::fail(Session& s, std::string_view type, std::string_view error) {
  // A refused message is counted and answered, but the session stays open, unlike after a failed
  // authentication.
  ++stats_.messages_dropped;
  sendTo(s, "error", OJson{{"type", type}, {"error", error}});
}

void Hub::OnOpen(const std::shared_ptr<Conn>& conn) {
  auto session = std::make_unique<Session>();
  session->conn = conn;
  session->number = next_session_++;
  session->challenge = RandomHex(32);
  session->last_seen = SteadyClock::now();
  // The session lives on the heap, so this reference still holds after the pointer has moved into
  // the map.
  Session& s = *session;
  sessions_[conn.get()] = std::move(session);
  sendTo(s, "auth_challenge", OJson{{"challenge", s.challenge}});
}

// Any message of an authenticated session proves it alive, so a busy client needs no separate
// heartbeats. A session that never authenticates is not touched and falls to Sweep, however much
// it sends.
void Hub::touch(Session& s) {
  auto now = SteadyClock::now();
  s.last_seen = now;
  // The store's copy lives three periods; refreshing it once a period is enough.
  if (s.registered && now - s.last_store_touch >= options_.heartbeat_period) {
    s.last_store_touch = now;
    if (auto st = store_.TouchPresence(s.device, options_.instance, s.number, presenceTtl()); !st) {
      logger::Warn(kTag, "Failed to refresh presence of %s: %s", s.device, st.error().message());
    }
  }
}

void Hub::OnMessage(Conn* conn, std::string_view text) {
  auto it = sessions_.find(conn);
  if (it == sessions_.end()) return;
  Session& s = *it->second;
  ++stats_.messages_in;
  // Relay frames are most of the traffic and the largest messages: the plain ones skip the
  // document.
  if (s.authenticated && s.registered) {
    // Before registration the fast path is skipped, so an early relay frame gets its proper
    // refusal further down.
    if (auto frame = ReadRelayFrame(text)) {
      touch(s);
      return relayData(s, frame->session_id, frame->data, true);
    }
  }
  // The false turns exceptions off: bad JSON gives a discarded value, tested first below.
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("type") ||
      !message["type"].is_string()) {
    return fail(s, "", "invalid message: expected a JSON object with a text type");
  }
  const std::string type = message["type"].get<std::string>();
  // Static so that the reference taken below outlives this statement. A missing or null payload
  // acts as an empty object, and the handlers then report the fields they miss.
  static const Json kEmpty = Json::object();
  auto p = message.find("payload");
  const Json& payload = p != message.end() && p->is_object() ? *p : kEmpty;
  if (p != message.end() && !p->is_object() && !p->is_null()) {
    return fail(s, type, "invalid message: payload must be an object");
  }

  // The order of these checks is the protocol's gate: anyone may answer the challenge, heartbeat
  // and register need authentication, and everything below them needs registration as well.
  if (type == "auth_response") return handleAuth(s, payload);
  if (!s.authenticated) return fail(s, type, "not authenticated");
  touch(s);
  if (type == "heartbeat") return;
  if (type == "register") return handleRegister(s, payload);
  if (!s.registered) return fail(s, type, "not registered");
  if (type == "relay_data") return handleRelayData(s, payload);
  if (type == "relay_request") return handleRelayRequest(s, payload);
  if (type == "relay_close") return handleRelayEnd(s, payload, false);
  if (type == "relay_response") {
    auto accepted = payload.find("accepted");
    // A relay is already connected when it is requested, so acceptance changes nothing. Only an
    // explicit false ends it.
    if (accepted != payload.end() && accepted->is_boolean() && !accepted->get<bool>()) {
      return handleRelayEnd(s, payload, true);
    }
    return;
  }
  if (type == "connection_request") return handleConnectionRequest(s, payload);
  if (type == "connection_response") return handleConnectionResponse(s, payload);
  if (type == "unpair") return handleUnpair(s, payload);
  fail(s, type, "unknown message type");
}

// --- authentication ---

void Hub::handleAuth(Session& s, const Json& payload) {
  // Every refusal closes the connection, so another try needs a new connection and a new
  // challenge.
  auto refuse = [&](std::string_view why) {
    ++stats_.auth_failures;
    logger::Warn(kTag, "Authentication refused for %s: %s", s.conn->RemoteIp(), why);
    sendTo(s, "auth_failed", OJson{{"error", why}});
    s.conn->Close(1008, "authentication failed");
  };
  // The challenge is good for one answer, right or wrong.
  std::string challenge = std::exchange(s.challenge, std::string());
  // A session that is already authenticated has used up its challenge, so a second auth_response
  // also ends here and costs it the connection.
  if (s.authenticated || challenge.empty()) return refuse("no challenge pending");

  std::string device = Str(payload, "deviceId");
  std::string public_key = Str(payload, "publicKey");
  std::string signature = Str(payload, "signature");
  auto ts = payload.find("timestamp");
  // The plain format and clock checks come first, so the signature and the store are only reached
  // by well-formed answers.
  if (!IsUuid(device)) return refuse("deviceId must be a lowercase UUID");
  if (ts == payload.end() || !ts->is_number_integer()) return refuse("timestamp missing");
  int64_t timestamp = ts->get<int64_t>();
  if (std::llabs(timestamp - unixNow()) > options_.max_clock_skew.count()) {
    return refuse("timestamp outside the allowed clock skew");
  }
  // The three parts are joined without separators. The challenge is always 64 characters and the
  // device id 36, so the text can be split in one way only.
  if (!VerifySignature(public_key, signature,
                       fmt::format("{}{}{}", challenge, device, timestamp))) {
    return refuse("invalid signature");
  }

  // A device keeps its key while it is known: another connection with another key is refused.
  auto known = store_.GetPresences({device});
  // Without the store the device's known key cannot be compared, so the answer is a refusal.
  if (!known) return refuse("presence store unavailable");
  const std::optional<PresenceRecord>& present = known->front();
  Session* previous = localSession(device);
  // Both places are asked because a session that has authenticated but not registered has no
  // presence record; only by_device_ knows its key.
  if ((present && present->public_key != public_key) ||
      (previous != nullptr && previous->public_key != public_key)) {
    return refuse("device is connected with another key");
  }

  s.authenticated = true;
  s.device = device;
  s.public_key = public_key;
  s.udp_token = RandomHex(16);
  if (previous != nullptr) {
    // Set before the close so that endSession, which runs later, leaves the presence record alone
    // and sends no "offline" to the peers.
    previous->replaced = true;
    // A datagram with the old token would otherwise keep the replaced session looking alive.
    by_udp_token_.erase(previous->udp_token);
    previous->conn->Close(1000, "replaced by a new connection");
  }
  // The new session takes over the presence record so peers see no flap.
  if (present) {
    // The old session is on another instance. Its number goes along so that the other instance
    // closes just that session and not one the device has opened there since.
    if (present->instance != options_.instance) {
      deliverRemote(
          present->instance,
          OJson{{"op", "replaced"}, {"to", device}, {"session", present->session}}.dump());
    }
    // The name, addresses and pairings come over from the record, so the device may use relays at
    // once without a new register message.
    s.registered = true;
    s.presence = *present;
    s.presence.instance = options_.instance;
    s.presence.session = s.number;
    s.last_store_touch = SteadyClock::now();
    if (auto st = store_.PutPresence(s.presence, presenceTtl()); !st) {
      logger::Warn(kTag, "Failed to store presence of %s: %s", device, st.error().message());
    }
  }
  // Overwrites the entry of a replaced session. endSession compares pointers, so the old session's
  // end does not remove this one.
  by_device_[device] = &s;
  by_udp_token_[s.udp_token] = &s;
  sendTo(s, "auth_success", OJson{{"udpToken", s.udp_token}});
}

// --- presence ---

std::vector<PresenceRecord> Hub::visiblePeers(const PresenceRecord& self) {
  std::vector<PresenceRecord> out;
  if (self.paired.empty()) return out;
  auto records = store_.GetPresences(self.paired);
  if (!records) {
    logger::Warn(kTag, "Failed to read presence: %s", records.error().message());
    return out;
  }
  for (auto& r : *records) {
    if (r && r->id != self.id && Contains(r->paired, self.id)) out.push_back(std::move(*r));
  }
  return out;
}

// The rule of visiblePeers for a single device. Not registered, not paired, offline and a failing
// store all give nullopt.
std::optional<PresenceRecord> Hub::visiblePeer(const Session& s, std::string_view id) {
  if (!s.registered || !Contains(s.presence.paired, id)) return std::nullopt;
  auto records = store_.GetPresences({std::string(id)});
  if (!records || !records->front() || !Contains(records->front()->paired, s.device)) {
    return std::nullopt;
  }
  return std::move(records->front());
}

// Takes the finished message text and sends it on unchanged. True means it was queued here or
// passed to the other instance's channel, not that the device received it.
bool Hub::deliver(std::string_view device, std::string_view instance, const std::string& text) {
  if (instance == options_.instance) {
    Session* target = localSession(device);
    if (target == nullptr || target->replaced) return false;
    target->conn->Send(text);
    if (target->conn->QueuedBytes() > options_.write_hard_limit) {
      target->conn->Close(1013, "reader too slow");
    }
    return true;
  }
  deliverRemote(instance, OJson{{"op", "send"}, {"to", device}, {"text", text}}.dump());
  return true;
}

void Hub::deliverRemote(std::string_view instance, const std::string& op_json) {
  // A lost message is only logged. Nothing is sent again, so callers must not depend on its
  // arrival.
  if (auto st = store_.Publish(instance, op_json); !st) {
    logger::Warn(kTag, "Failed to reach instance %s: %s", instance, st.error().message());
  }
}

// Does not check pairing itself: callers pass ids they have already found visible. The records are
// read for the instance each peer is on, and peers that are offline are skipped.
void Hub::notifyPeers(const PresenceRecord& self, const std::vector<std::string>& ids,
                      std::string_view status) {
  if (ids.empty()) return;
  auto records = store_.GetPresences(ids);
  if (!records) return;
  std::string text = Envelope("peer_update", PeerUpdate(self, status));
  for (const auto& r : *records) {
    if (r && r->id != self.id) deliver(r->id, r->instance, text);
  }
}

void Hub::handleRegister(Session& s, const Json& payload) {
  std::vector<std::string> visible_before;
  if (s.registered) {
    // Collected before the record is overwritten, because the old pairing list is needed to find
    // out who loses sight of this device.
    for (const auto& r : visiblePeers(s.presence)) visible_before.push_back(r.id);
  }
  PresenceRecord& r = s.presence;
  r.id = s.device;
  r.name = Str(payload, "name").substr(0, kMaxNameLength);
  r.public_key = s.public_key;
  r.addresses = Texts(payload, "addresses", kMaxAddresses, kMaxAddressLength);
  r.public_addr = Str(payload, "publicAddr").substr(0, kMaxAddressLength);
  r.paired.clear();
  for (auto& id : Texts(payload, "pairedDevices", options_.max_paired_devices, 36)) {
    // Drops malformed ids, duplicates and the device's own id. Without its own id in the list a
    // device cannot open a relay to itself, which relayData relies on to tell the two ends apart.
    if (IsUuid(id) && id != s.device && !Contains(r.paired, id)) r.paired.push_back(id);
  }
  r.instance = options_.instance;
  r.session = s.number;
  // Stored before any peer is told, so that a peer reacting to the update finds the new record.
  if (auto st = store_.PutPresence(r, presenceTtl()); !st) {
    logger::Warn(kTag, "Failed to store presence of %s: %s", s.device, st.error().message());
    return fail(s, "register", "presence store unavailable");
  }
  s.registered = true;
  s.last_store_touch = SteadyClock::now();

  std::vector<PresenceRecord> visible = visiblePeers(r);
  OJson peers = OJson::object();
  std::vector<std::string> visible_now;
  for (const auto& peer : visible) {
    peers[peer.id] = PeerUpdate(peer, "online");
    visible_now.push_back(peer.id);
  }
  // The device gets the full list before its peers hear of it.
  sendTo(s, "all_peers", OJson{{"peers", peers}});
  notifyPeers(r, visible_now, "online");
  // Devices no longer declared stop hearing about this one.
  std::vector<std::string> gone;
  for (const auto& id : visible_before) {
    // With B and C visible before and only C now, B is told "offline". A peer that has itself gone
    // has no record, and notifyPeers skips it.
    if (!Contains(visible_now, id)) gone.push_back(id);
  }
  notifyPeers(r, gone, "offline");
}

void Hub::OnDatagram(std::string_view datagram) {
  constexpr std::string_view kPrefix = "HEARTBEAT ";
  if (!datagram.starts_with(kPrefix)) return;
  // The rest of the datagram must be exactly the token; a trailing line break makes it unknown.
  // Unknown tokens are dropped without an answer.
  auto it = by_udp_token_.find(std::string(datagram.substr(kPrefix.size())));
  if (it == by_udp_token_.end()) return;
  ++stats_.udp_heartbeats;
  touch(*it->second);
}

void Hub::Sweep() {
  auto deadline = SteadyClock::now() - 3 * options_.heartbeat_period;
  for (auto& [conn, s] : sessions_) {
    // Closing does not change sessions_ here, since OnClose arrives later from the connection's
    // own handlers, so the loop may go on. A held session is spared because the hub itself has
    // stopped reading it.
    if (s->last_seen < deadline && !s->held) conn->Close(1001, "heartbeat timeout");
  }
}

void Hub::CloseAll() {
  for (auto& [conn, s] : sessions_) conn->Close(1001, "server shutting down");
}

void Hub::OnClose(Conn* conn) {
  auto it = sessions_.find(conn);
  if (it == sessions_.end()) return;
  // Taken out of the map first, so a lookup by connection no longer finds it, while the object
  // lives until endSession is done.
  std::unique_ptr<Session> s = std::move(it->second);
  sessions_.erase(it);
  endSession(*s);
}

void Hub::endSession(Session& s) {
  // Senders waiting for this reader would otherwise stay paused, as its queue will never report a
  // drain.
  resumeWaiters(s);
  // A copy, because endRelay erases the id from the session's own set while this loop runs.
  std::set<std::string> relays = s.relays;
  for (const auto& id : relays) endRelay(id, s.device, true, "");
  if (!s.authenticated) return;
  by_udp_token_.erase(s.udp_token);
  // After a takeover the entry belongs to the newer session and must stay.
  if (auto found = by_device_.find(s.device); found != by_device_.end() && found->second == &s) {
    by_device_.erase(found);
  }
  if (s.replaced || !s.registered) return;
  auto removed = store_.RemovePresence(s.device, options_.instance, s.number);
  // The store is given the instance and session number, and peers are told only when it reports
  // that a record was removed. If the device has moved to another session meanwhile, they hear
  // nothing.
  if (removed && *removed) {
    std::vector<std::string> ids;
    for (const auto& r : visiblePeers(s.presence)) ids.push_back(r.id);
    notifyPeers(s.presence, ids, "offline");
  }
}

// --- unpair ---

void Hub::handleUnpair(Session& s, const Json& payload) {
  std::string target = Str(payload, "targetPeerId");
  if (!IsUuid(target)) return fail(s, "unpair", "targetPeerId must be a device id");
  logger::Info("UNPAIR", "%s unpairs %s", s.device, target);
  auto records = store_.GetPresences({target});
  // Asked before the target is erased from the pairing list, because afterwards the answer would
  // be no.
  bool was_visible = visiblePeer(s, target).has_value();
  if (records && records->front()) {
    // The event is sent even when the target does not list this device; only the "offline" update
    // depends on having been visible.
    deliver(target, records->front()->instance,
            Envelope("unpair_event",
                     OJson{{"unpairedById", s.device}, {"unpairedByName", s.presence.name}}));
    // The target stops seeing this device at once, as if it had re-registered without it.
    if (was_visible) notifyPeers(s.presence, {target}, "offline");
  }
  // Only this device's list changes. That is enough to hide the two from each other, since
  // visibility needs both lists.
  std::erase(s.presence.paired, target);
  if (auto st = store_.PutPresence(s.presence, presenceTtl()); !st) {
    logger::Warn(kTag, "Failed to store presence of %s: %s", s.device, st.error().message());
  }
}

// --- relay ---

void Hub::handleRelayRequest(Session& s, const Json& payload) {
  std::string id = Str(payload, "sessionId");
  std::string target = Str(payload, "targetPeerId");
  auto error = [&](std::string_view why) {
    sendTo(s, "relay_error", OJson{{"sessionId", id}, {"error", why}});
  };
  if (!ValidOpaqueId(id)) return error("invalid sessionId");
  // Requesters choose the ids, so a clash must be refused here or it would replace a relay in use.
  if (relays_.contains(id)) return error("session id in use");
  if (s.relays.size() >= options_.relay_sessions_per_node) return error("too many relay sessions");
  if (relays_.size() >= options_.relay_sessions_total) return error("relay capacity reached");
  std::optional<PresenceRecord> peer = visiblePeer(s, target);
  Session* local_peer =
      peer && peer->instance == options_.instance ? localSession(target) : nullptr;
  // A record that names this instance while no session is here is out of date, and counts as
  // offline.
  if (!peer || (peer->instance == options_.instance && local_peer == nullptr)) {
    return error(kPeerUnavailable);
  }
  // The limit holds for the target too, so requests from many devices cannot pile up relays on
  // one.
  if (local_peer != nullptr && local_peer->relays.size() >= options_.relay_sessions_per_node) {
    return error("too many relay sessions");
  }

  auto relay = std::make_unique<Relay>();
  relay->id = id;
  relay->end[0] = s.device;
  relay->name[0] = s.presence.name;
  relay->end[1] = target;
  relay->name[1] = peer->name;
  // Starts with a full second's budget, so the first frames pass without a pause.
  relay->tokens = static_cast<double>(options_.relay_bytes_per_second);
  relay->refilled = SteadyClock::now();
  if (local_peer == nullptr) {
    relay->local[1] = false;
    relay->remote_instance = peer->instance;
    // The other instance sets up its own half in startRelayRemote. The requester hears
    // relay_connected without waiting for it; if that side refuses, its relay_fail comes back
    // through OnRemote and ends this half.
    deliverRemote(peer->instance, OJson{{"op", "relay_open"},
                                        {"to", target},
                                        {"sessionId", id},
                                        {"peer", s.device},
                                        {"peerName", s.presence.name},
                                        {"peerInstance", options_.instance}}
                                      .dump());
  }
  relays_[id] = std::move(relay);
  s.relays.insert(id);
  sendTo(s, "relay_connected",
         OJson{{"sessionId", id}, {"peerId", target}, {"peerName", peer->name}});
  if (local_peer != nullptr) {
    local_peer->relays.insert(id);
    sendTo(*local_peer, "relay_connected",
           OJson{{"sessionId", id}, {"peerId", s.device}, {"peerName", s.presence.name}});
  }
}

// The mirror image of handleRelayRequest on the target's instance: end 0 is still the requester
// but is not local. The limits are checked again because each instance counts only its own
// sessions.
void Hub::startRelayRemote(const std::string& id, const std::string& local,
                           const std::string& remote, const std::string& remote_name,
                           const std::string& remote_instance) {
  auto fail_remote = [&](std::string_view why) {
    deliverRemote(
        remote_instance,
        OJson{{"op", "relay_fail"}, {"to", remote}, {"sessionId", id}, {"error", why}}.dump());
  };
  Session* s = localSession(local);
  if (s == nullptr || s->replaced) return fail_remote(kPeerUnavailable);
  if (relays_.contains(id)) return fail_remote("session id in use");
  if (s->relays.size() >= options_.relay_sessions_per_node) {
    return fail_remote("too many relay sessions");
  }
  if (relays_.size() >= options_.relay_sessions_total) return fail_remote("relay capacity reached");
  auto relay = std::make_unique<Relay>();
  relay->id = id;
  relay->end[0] = remote;
  relay->name[0] = remote_name;
  relay->local[0] = false;
  relay->end[1] = local;
  relay->name[1] = s->presence.name;
  relay->remote_instance = remote_instance;
  relay->tokens = static_cast<double>(options_.relay_bytes_per_second);
  relay->refilled = SteadyClock::now();
  relays_[id] = std::move(relay);
  s->relays.insert(id);
  sendTo(*s, "relay_connected",
         OJson{{"sessionId", id}, {"peerId", remote}, {"peerName", remote_name}});
}

// Finds the relay and sets `me` to the sender's end. An unknown id and a relay of other devices
// get the same error, so ids in use are not revealed.
Hub::Relay* Hub::ownRelay(Session& s, const std::string& id, int& me) {
  auto it = relays_.find(id);
  me = it == relays_.end() ? -1 : it->second->Index(s.device);
  // A device whose end is on another instance may not use the relay from here, even though its id
  // matches.
  if (me < 0 || !it->second->local[me]) {
    sendTo(s, "relay_error", OJson{{"sessionId", id}, {"error", "unknown relay session"}});
    return nullptr;
  }
  return it->second.get();
}

// The general way for frames that ReadRelayFrame did not take, such as those with escapes or
// additional keys.
void Hub::handleRelayData(Session& s, const Json& payload) {
  const std::string id = Str(payload, "sessionId");
  auto data = payload.find("data");
  if (data != payload.end() && data->is_string()) {
    return relayData(s, id, data->get_ref<const std::string&>(), false);
  }
  int me = -1;
  // ownRelay comes first so that an unknown session id gets its own error rather than a complaint
  // about the data.
  if (ownRelay(s, id, me) != nullptr) fail(s, "relay_data", "data must be a base64 text");
}

// `bytes` is the base64 text, so budget and counters measure its length and not that of the
// decoded data. `plain` means ReadRelayFrame took the frame, so it can be written out again
// without escaping.
void Hub::relayData(Session& s, std::string_view session_id, std::string_view bytes, bool plain) {
  const std::string id(session_id);
  int me = -1;
  Relay* found = ownRelay(s, id, me);
  if (found == nullptr) return;
  Relay& relay = *found;
  stats_.relay_bytes += bytes.size();

  // Bytes per second per session: over the budget, the sender stops being read for as long as
  // the excess takes to earn back.
  auto now = SteadyClock::now();
  double rate = static_cast<double>(options_.relay_bytes_per_second);
  // Time since the last frame earns tokens, up to one second's worth, so a long quiet spell does
  // not allow a longer burst.
  relay.tokens = std::min(
      rate, relay.tokens + rate * std::chrono::duration<double>(now - relay.refilled).count());
  relay.refilled = now;
  relay.tokens -= static_cast<double>(bytes.size());
  if (relay.tokens < 0) {
    // With a rate of 1,000,000, 200,000 tokens left and a frame of 300,000, the balance is
    // -100,000 and the pause 101 ms. The added millisecond makes up for the rounding down. The
    // frame itself is still passed on.
    auto wait = std::chrono::milliseconds(static_cast<int64_t>(-relay.tokens / rate * 1000) + 1);
    s.conn->Pause(wait);
    // The hub causes this silence, so Sweep must not count it against the sender.
    s.last_seen = now + wait;
  }

  int other = 1 - me;
  if (!relay.local[other]) {
    deliverRemote(
        relay.remote_instance,
        OJson{{"op", "relay_data"}, {"to", relay.end[other]}, {"sessionId", id}, {"data", bytes}}
            .dump());
    return;
  }
  Session* reader = localSession(relay.end[other]);
  // The frame is dropped when the reader has no session here.
  if (reader == nullptr) return;
  sendText(*reader, plain ? RelayFrameText(id, bytes)
                          : Envelope("relay_data", OJson{{"sessionId", id}, {"data", bytes}}));
  // Back-pressure: a reader that falls behind holds its senders instead of growing a queue.
  if (reader->conn->QueuedBytes() > options_.write_high_water) {
    s.conn->Pause();
    // Exempts the sender from Sweep until resumeWaiters clears it, which happens when the reader
    // drains or its session ends.
    s.held = true;
    if (std::find(reader->waiters.begin(), reader->waiters.end(), s.conn.get()) ==
        reader->waiters.end()) {
      reader->waiters.push_back(s.conn.get());
    }
  }
}

void Hub::OnDrained(Conn* conn) {
  auto it = sessions_.find(conn);
  if (it == sessions_.end()) return;
  resumeWaiters(*it->second);
}

void Hub::resumeWaiters(Session& s) {
  // The list is emptied before anyone resumes. A sender that finds the reader behind again is
  // simply added anew.
  std::vector<Conn*> waiters = std::exchange(s.waiters, {});
  for (Conn* w : waiters) {
    auto it = sessions_.find(w);
    if (it == sessions_.end()) continue;
    // A sender held by two readers resumes with whichever drains first; its next frame to the
    // slower one holds it again.
    it->second->held = false;
    // The time it was held does not count as silence, so it gets the full limit from now.
    it->second->last_seen = SteadyClock::now();
    w->Resume();
  }
}

void Hub::handleRelayEnd(Session& s, const Json& payload, bool rejected) {
  std::string id = Str(payload, "sessionId");
  auto it = relays_.find(id);
  int me = it == relays_.end() ? -1 : it->second->Index(s.device);
  if (me < 0 || !it->second->local[me]) {
    return sendTo(s, "relay_error", OJson{{"sessionId", id}, {"error", "unknown relay session"}});
  }
  // A rejection gives the other end a relay_error with a reason; an ordinary close gives it
  // relay_closed.
  endRelay(id, s.device, true, rejected ? "relay rejected by peer" : "");
}

// Ends a relay session closed by `closer_device` (an end): the other end hears relay_closed,
// or relay_error with `reason` when one is given.
void Hub::endRelay(const std::string& id, const std::string& closer_device, bool tell_remote,
                   std::string_view reason) {
  auto it = relays_.find(id);
  if (it == relays_.end()) return;
  // Taken out of the map at once, so the id is free again and a second call for it finds nothing.
  std::unique_ptr<Relay> relay = std::move(it->second);
  relays_.erase(it);
  int me = relay->Index(closer_device);
  // Both local ends forget the id. Their sets count against relay_sessions_per_node, so one left
  // behind would use up a place.
  for (int i = 0; i < 2; ++i) {
    if (!relay->local[i]) continue;
    if (Session* s = localSession(relay->end[i]); s != nullptr) s->relays.erase(id);
  }
  if (me < 0) return;
  int other = 1 - me;
  if (relay->local[other]) {
    if (Session* s = localSession(relay->end[other]); s != nullptr) {
      if (reason.empty()) {
        sendTo(*s, "relay_closed", OJson{{"sessionId", id}});
      } else {
        sendTo(*s, "relay_error", OJson{{"sessionId", id}, {"error", reason}});
      }
    }
  } else if (tell_remote) {
    deliverRemote(relay->remote_instance,
                  OJson{{"op", reason.empty() ? "relay_close" : "relay_fail"},
                        {"to", relay->end[other]},
                        {"sessionId", id},
                        {"error", reason}}
                      .dump());
  }
}

// --- connection requests ---

void Hub::handleConnectionRequest(Session& s, const Json& payload) {
  std::string request_id = Str(payload, "requestId");
  std::string target = Str(payload, "targetPeerId");
  // A refusal has the shape of the target's own "no", so the requester handles both in the same
  // way.
  auto refuse = [&](std::string_view why) {
    OJson answer;
    answer["requestId"] = request_id;
    answer["requesterId"] = s.device;
    answer["accepted"] = false;
    answer["error"] = why;
    sendTo(s, "connection_response", answer);
  };
  if (!ValidOpaqueId(request_id)) return refuse("invalid requestId");
  // Counted before the target is looked up, so requests for unavailable peers use up the allowance
  // too.
  auto count = store_.Hit("connreq:" + s.device, std::chrono::minutes(1));
  if (count && *count > options_.connection_requests_per_node) return refuse("too many requests");
  std::optional<PresenceRecord> peer = visiblePeer(s, target);
  if (!peer) return refuse(kPeerUnavailable);
  // Remembers for a minute who asked whom under this id. handleConnectionResponse accepts an
  // answer only if it matches this pair, and an id still pending cannot be taken over by another
  // request.
  auto fresh = store_.PutValue("connreq:" + request_id, s.device + " " + target,
                               kConnectionRequestLife, true);
  if (!fresh || !*fresh) return refuse("request id in use");

  OJson forward;
  forward["requesterId"] = s.device;
  forward["requesterName"] = s.presence.name;
  forward["requestId"] = request_id;
  forward["targetPeerId"] = target;
  // Passed on within the same limits as at registration.
  forward["addresses"] = Texts(payload, "addresses", kMaxAddresses, kMaxAddressLength);
  forward["publicAddr"] = Str(payload, "publicAddr").substr(0, kMaxAddressLength);
  deliver(target, peer->instance, Envelope("connection_request", forward));
}

void Hub::handleConnectionResponse(Session& s, const Json& payload) {
  std::string request_id = Str(payload, "requestId");
  std::string requester = Str(payload, "requesterId");
  if (!ValidOpaqueId(request_id)) return fail(s, "connection_response", "invalid requestId");
  // Only the target of a pending request may answer it, once.
  auto pending = store_.TakeValue("connreq:" + request_id);
  // The stored text is "requester target". Device ids hold no spaces, so only the device that was
  // asked, naming the right requester, can match it. Anyone else gets an error, and the entry
  // taken out is put back for the real target.
  if (!pending || !*pending || **pending != requester + " " + s.device) {
    if (pending && *pending) {
      (void)store_.PutValue("connreq:" + request_id, **pending, kConnectionRequestLife, true);
    }
    return fail(s, "connection_response", "no such connection request");
  }
  // Checked again because the two may have unpaired since the request; the answer is then dropped
  // silently.
  std::optional<PresenceRecord> peer = visiblePeer(s, requester);
  if (!peer) return;
  OJson answer;
  answer["requestId"] = request_id;
  answer["requesterId"] = requester;
  auto accepted = payload.find("accepted");
  // Only a JSON true accepts. A missing field or another type counts as no.
  answer["accepted"] = accepted != payload.end() && accepted->is_boolean() && accepted->get<bool>();
  if (std::string error = Str(payload, "error"); !error.empty()) {
    answer["error"] = error.substr(0, kMaxNameLength);
  }
  deliver(requester, peer->instance, Envelope("connection_response", answer));
}

// --- messages from other instances ---

void Hub::OnRemote(std::string_view message) {
  Json m = Json::parse(message, nullptr, false);
  // Messages from other instances that make no sense are dropped, as there is no session to
  // answer.
  if (m.is_discarded() || !m.is_object()) return;
  std::string op = Str(m, "op");
  std::string to = Str(m, "to");
  std::string id = Str(m, "sessionId");
  if (op == "send") {
    if (Session* s = localSession(to); s != nullptr && !s->replaced) {
      // The text is a complete message built by the sending instance, so it goes out as it is.
      s->conn->Send(Str(m, "text"));
      if (s->conn->QueuedBytes() > options_.write_hard_limit)
        s->conn->Close(1013, "reader too slow");
    }
  } else if (op == "replaced") {
    Session* s = localSession(to);
    auto session = m.find("session");
    // The device may have come back here with a newer session since this was sent. The number
    // makes sure that only the session meant is closed.
    if (s != nullptr && session != m.end() && session->is_number_unsigned() &&
        session->get<uint64_t>() == s->number) {
      s->replaced = true;
      s->conn->Close(1000, "replaced by a new connection");
    }
  } else if (op == "relay_open") {
    startRelayRemote(id, to, Str(m, "peer"), Str(m, "peerName"), Str(m, "peerInstance"));
  } else {
    // The remaining operations concern a relay that must be known here, with `to` as its local
    // end. A late message for an ended relay is ignored.
    auto it = relays_.find(id);
    if (it == relays_.end()) return;
    Relay& relay = *it->second;
    int me = relay.Index(to);
    if (me < 0 || !relay.local[me]) return;
    Session* s = localSession(to);
    // The sender's instance has already charged the frame to the relay's budget, so it is not
    // charged again here.
    if (op == "relay_data") {
      if (s != nullptr)
        sendTo(*s, "relay_data", OJson{{"sessionId", id}, {"data", Str(m, "data")}});
    } else if (op == "relay_close" || op == "relay_fail") {
      // The remote end is passed as the closer, so the local end is the one told.
      endRelay(id, relay.end[1 - me], false, op == "relay_fail" ? Str(m, "error") : "");
    }
  }
}

// --- HTTP ---

HttpAnswer Hub::HandleHttp(std::string_view method, std::string_view path, std::string_view body,
                           const std::string& remote_ip) {
  // Paths must match exactly, and the caller has already removed the query. A known path with a
  // wrong method gives 405, an unknown path 404.
  if (path == "/health") {
    if (method != "GET" && method != "HEAD") return AnswerError(405, "method not allowed");
    return Answer(200, OJson{{"status", "ok"}});
  }
  if (path == "/metrics") {
    if (method != "GET" && method != "HEAD") return AnswerError(405, "method not allowed");
    return {200, MetricsText(), "text/plain; version=0.0.4"};
  }
  if (path == "/api/pin/register" || path == "/api/pin/pair" || path == "/api/unpair") {
    if (method != "POST") return AnswerError(405, "method not allowed");
    if (path == "/api/pin/register") return pinRegister(body, remote_ip);
    if (path == "/api/pin/pair") return pinPair(body, remote_ip);
    return unpairHttp(body);
  }
  return AnswerError(404, "not found");
}

HttpAnswer Hub::pinRegister(std::string_view body, const std::string& ip) {
  // Counted before the body is parsed, so malformed requests use up the address's allowance too.
  auto hits = store_.Hit("pinreq:" + ip, options_.attempt_window);
  if (!hits) return AnswerError(503, "store unavailable");
  if (*hits > options_.pin_requests_per_address) return AnswerError(429, "too many PIN requests");
  Json request = Json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return AnswerError(400, "invalid JSON body");
  PinRecord record;
  record.device_id = Str(request, "deviceId");
  record.name = Str(request, "name");
  record.public_key = Str(request, "publicKey");
  if (!IsUuid(record.device_id)) return AnswerError(400, "deviceId must be a lowercase UUID");
  // Refused rather than cut as in handleRegister: here the caller gets an answer it can act on.
  if (record.name.size() > kMaxNameLength) return AnswerError(400, "name too long");
  if (!DecodeSized(record.public_key, crypto::kPublicKeySize)) {
    return AnswerError(400, "publicKey must be a base64 Ed25519 public key");
  }
  // The PIN is issued only to a device connected with the same key: anyone else could claim
  // its id and have the pairing delivered to it.
  auto present = store_.GetPresences({record.device_id});
  if (!present) return AnswerError(503, "store unavailable");
  if (!present->front() || present->front()->public_key != record.public_key) {
    return AnswerError(403, "device must be connected to the discovery server with this key");
  }
  // Counted only after the key check, so a stranger cannot use up the PIN allowance of someone
  // else's device.
  auto open = store_.Hit("pins:" + record.device_id, options_.pin_life);
  if (!open) return AnswerError(503, "store unavailable");
  if (*open > options_.max_open_pins_per_device) {
    return AnswerError(429, "too many open PINs for this device");
  }
  record.expires_at = unixNow() + options_.pin_life.count();
  // A PIN that is already in use is not stored, and another is drawn. Twenty misses in a row mean
  // that most numbers are taken, and the caller is asked to try later.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string pin = RandomPin();
    auto stored = store_.PutPin(pin, record, options_.pin_life);
    if (!stored) return AnswerError(503, "store unavailable");
    if (*stored) {
      ++stats_.pins_issued;
      logger::Info("PAIRING", "PIN issued to %s", record.device_id);
      return Answer(200, OJson{{"pin", pin}, {"expiresAt", record.expires_at}});
    }
  }
  return AnswerError(503, "no free PIN, try again");
}

HttpAnswer Hub::pinPair(std::string_view body, const std::string& ip) {
  auto hits = store_.Hit("pair:" + ip, options_.attempt_window);
  if (!hits) return AnswerError(503, "store unavailable");
  if (*hits > options_.pair_attempts_per_address) {
    return AnswerError(429, "too many pairing attempts");
  }
  Json request = Json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return AnswerError(400, "invalid JSON body");
  std::string pin = Str(request, "pin");
  std::string requester = Str(request, "requesterId");
  std::string requester_name = Str(request, "requesterName");
  std::string requester_key = Str(request, "requesterPublicKey");
  if (!IsUuid(requester)) return AnswerError(400, "requesterId must be a lowercase UUID");
  if (requester_name.size() > kMaxNameLength) return AnswerError(400, "requesterName too long");
  if (!DecodeSized(requester_key, crypto::kPublicKeySize)) {
    return AnswerError(400, "requesterPublicKey must be a base64 Ed25519 public key");
  }
  // Text that cannot be a PIN gets the answer of an unknown PIN, before any counter is made under
  // it.
  if (!IsSixDigits(pin)) return AnswerError(404, "PIN not found or expired");
  // Guesses of one PIN are counted too; the counter never touches the PIN's own life.
  auto guesses = store_.Hit("pinguess:" + pin, options_.pin_life);
  if (!guesses) return AnswerError(503, "store unavailable");
  if (*guesses > options_.pair_attempts_per_pin)
    return AnswerError(429, "too many attempts for this PIN");
  auto taken = store_.TakePin(pin);
  if (!taken) return AnswerError(503, "store unavailable");
  // A failing store gives 503 and an unknown PIN 404, so the caller can tell whether trying again
  // makes sense.
  if (!*taken) return AnswerError(404, "PIN not found or expired");
  const PinRecord& issuer = **taken;
  ++stats_.pairings;
  logger::Info("PAIRING", "PIN of %s used by %s", issuer.device_id, requester);

  auto present = store_.GetPresences({issuer.device_id});
  // The issuer may have gone offline since it got the PIN. The pairing still counts, and only its
  // event is left out.
  if (present && present->front()) {
    OJson event;
    event["deviceId"] = requester;
    event["name"] = requester_name;
    event["publicKey"] = requester_key;
    deliver(issuer.device_id, present->front()->instance, Envelope("pairing_complete", event));
  }
  // The requester gets the issuer's key in this answer and the issuer gets the requester's in the
  // event, so each side ends up with the other's.
  OJson answer;
  answer["success"] = true;
  answer["deviceId"] = issuer.device_id;
  answer["name"] = issuer.name;
  answer["publicKey"] = issuer.public_key;
  return Answer(200, answer);
}

HttpAnswer Hub::unpairHttp(std::string_view body) {
  Json request = Json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return AnswerError(400, "invalid JSON body");
  std::string requester = Str(request, "requesterId");
  std::string requester_name = Str(request, "requesterName");
  std::string target = Str(request, "targetPeerId");
  std::string signature = Str(request, "signature");
  auto ts = request.find("timestamp");
  if (!IsUuid(requester) || !IsUuid(target)) {
    return AnswerError(400, "requesterId and targetPeerId must be device ids");
  }
  // An unsigned request is refused with 401 before the store is read.
  if (signature.empty() || ts == request.end() || !ts->is_number_integer()) {
    return AnswerError(401, "unpair needs the requester's signature and timestamp");
  }
  int64_t timestamp = ts->get<int64_t>();
  if (std::llabs(timestamp - unixNow()) > options_.max_clock_skew.count()) {
    return AnswerError(401, "timestamp outside the allowed clock skew");
  }
  // The requester's key is the one it is connected with.
  auto records = store_.GetPresences({requester, target});
  if (!records) return AnswerError(503, "store unavailable");
  // The records come in the order of the ids asked for: the requester first, then the target.
  const auto& self = (*records)[0];
  if (!self) return AnswerError(401, "requester is not connected");
  // The name comes last because it alone may hold line breaks. The leading "unpair" keeps a
  // signature made for auth_response, whose text starts with the hex challenge, from fitting here.
  std::string message =
      fmt::format("unpair\n{}\n{}\n{}\n{}", requester, target, timestamp, requester_name);
  if (!VerifySignature(self->public_key, signature, message)) {
    return AnswerError(401, "invalid signature");
  }
  logger::Info("UNPAIR", "%s unpairs %s", requester, target);
  // This only passes the event on. Unlike handleUnpair it changes no pairing list in the store.
  if (const auto& other = (*records)[1]; other) {
    deliver(target, other->instance,
            Envelope("unpair_event",
                     OJson{{"unpairedById", requester},
                           {"unpairedByName", self->name.empty() ? requester_name : self->name}}));
  }
  return Answer(200, OJson{{"success", true}});
}

// --- metrics ---

HubStats Hub::Stats() const {
  HubStats st = stats_;
  st.connections = sessions_.size();
  // Counts devices rather than connections: a replaced session that is still closing is not
  // included.
  st.authenticated = by_device_.size();
  st.registered = 0;
  for (const auto& [conn, s] : sessions_) st.registered += s->registered ? 1 : 0;
  st.relay_sessions = relays_.size();
  return st;
}

std::string Hub::MetricsText() const {
  HubStats st = Stats();
  std::string out;
  auto metric = [&](std::string_view name, std::string_view kind, std::string_view help,
                    uint64_t value) {
    // Writes three lines per metric, the last of them the name and the value, in the text format
    // that Prometheus reads.
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, kind, name, value);
  };
  metric("lorvane_discovery_connections", "gauge", "Open WebSocket connections.", st.connections);
  metric("lorvane_discovery_authenticated", "gauge", "Authenticated sessions.", st.authenticated);
  metric("lorvane_discovery_registered", "gauge", "Registered devices.", st.registered);
  metric("lorvane_discovery_relay_sessions", "gauge", "Open relay sessions.", st.relay_sessions);
  metric("lorvane_discovery_relay_bytes_total", "counter", "Relay payload bytes forwarded.",
         st.relay_bytes);
  metric("lorvane_discovery_messages_total", "counter", "Messages received.", st.messages_in);
  metric("lorvane_discovery_messages_refused_total", "counter", "Messages answered with an error.",
         st.messages_dropped);
  metric("lorvane_discovery_auth_failures_total", "counter", "Refused authentications.",
         st.auth_failures);
  metric("lorvane_discovery_pins_issued_total", "counter", "PINs issued.", st.pins_issued);
  metric("lorvane_discovery_pairings_total", "counter", "PINs used for pairing.", st.pairings);
  metric("lorvane_discovery_udp_heartbeats_total", "counter", "UDP heartbeats accepted.",
         st.udp_heartbeats);
  return out;
}

}  // namespace lorvane::discovery
