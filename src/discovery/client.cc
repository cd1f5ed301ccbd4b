/*
 * Keeps a session with a discovery server: it connects to the first candidate that answers, logs
 * in by signing a challenge, registers this device and turns incoming messages into events on
 * bounded queues. Run starts the read loop, which also reconnects, and the heartbeat; a login adds
 * a UDP heartbeat when a token is known. mu_ guards the connection, the login state and this
 * device's registration, and is released before network calls. relay_mu_ guards the relay event
 * counter and is taken before mu_ where both are held. Close is final.
 */
#include "discovery/client.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/encoding.h"
#include "logger/logger.h"

namespace lorvane::discovery {
namespace {

constexpr char kTag[] = "DISCOVERY";

Error NotConnected() { return Error(ErrorCode::kUnavailable, "not connected"); }
Error NotAuthenticated() {
  return Error(ErrorCode::kUnavailable, "not connected or authenticated");
}

// A connected UDP socket, closed when it goes away.
class UdpSocket {
 public:
  // Takes ownership of `fd`. A negative value, as from a failed socket call, is accepted and not
  // closed.
  explicit UdpSocket(int fd) : fd_(fd) {}
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The numeric "host:port" of a socket address.
std::string AddressText(const sockaddr* addr, socklen_t len) {
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  if (getnameinfo(addr, len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  // An IPv6 address contains colons itself, so brackets keep the port apart.
  return addr->sa_family == AF_INET6 ? fmt::format("[{}]:{}", host, port)
                                     : fmt::format("{}:{}", host, port);
}

}  // namespace

// Whole seconds are tested first, so 0 gives "0s" and 2000 gives "2s"; 250 gives "250ms" and 1500
// gives "1.5s".
std::string FormatDelay(milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

// active_url_ is copied from the member server_url_, because the parameter has been moved from by
// then. The member must therefore stay declared before active_url_.
Client::Client(std::string server_url, std::vector<std::string> fallback_urls, RegisterPayload self,
               std::optional<crypto::Keypair> keypair, ClientOptions options)
    : server_url_(std::move(server_url)),
      fallback_urls_(std::move(fallback_urls)),
      keypair_(std::move(keypair)),
      options_(std::move(options)),
      active_url_(server_url_),
      self_(std::move(self)) {}

// The tasks capture `this`, so the task group is closed before any member is destroyed. Close does
// not do this itself; it only asks the tasks to stop.
Client::~Client() {
  Close();
  tasks_.Close();
}

// The clock in the options, when set, replaces the system clock for heartbeats and login
// signatures.
int64_t Client::unixNow() const {
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Makes one pass over the servers, the main one first, and stops at the first that opens. Waiting
// and repeating are left to reconnect; `attempt` is only logged. An address that does not parse or
// a connection that fails moves on to the next candidate, and the last such error ends up in the
// result.
Status Client::connectWithRetry(int attempt) {
  std::vector<std::string> candidates;
  candidates.push_back(server_url_);
  candidates.insert(candidates.end(), fallback_urls_.begin(), fallback_urls_.end());
  std::optional<Error> last;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string& candidate = candidates[i];
    auto url = ParseUrl(candidate);
    if (!url) {
      last = url.error();
      continue;
    }
    if (i == 0) {
      logger::Info(kTag, "Connecting to discovery server at %s (attempt %d)", candidate, attempt);
    } else {
      logger::Info(kTag, "Trying fallback discovery server at %s", candidate);
    }
    auto opened = WsConnection::Open(*url, options_.handshake_timeout, options_.tls);
    if (!opened) {
      logger::Warn(kTag, "Failed to connect to %s: %s", candidate, opened.error().message());
      last = opened.error();
      continue;
    }
    std::shared_ptr<WsConnection> conn = std::move(opened).value();
    {
      std::lock_guard lock(mu_);
      // Close may have run while the connection was being opened. Storing it now would leave a
      // live connection in a closed client, so it is dropped and the caller learns that retrying
      // is pointless.
      if (closed_) return Error(ErrorCode::kCancelled, "discovery client closed");
      conn_ = conn;
      // The UDP heartbeat later goes to this server, which may be a fallback.
      active_url_ = candidate;
      // A new connection starts logged out, whatever the previous one had reached.
      is_authenticated_ = false;
    }
    if (i > 0) logger::Info(kTag, "Connected to fallback discovery server: %s", candidate);
    return OkStatus();
  }
  return Error(ErrorCode::kUnavailable,
               "all discovery servers failed: " + (last ? last->message() : std::string("<nil>")));
}

// Starts the two background tasks once; a second call, or a call after Close, does nothing. It may
// be called without a connection, since the read loop then begins with the back-off.
void Client::Run() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || is_running_) return;
    is_running_ = true;
  }
  tasks_.Run([this](std::stop_token stop) { readLoop(stop); });
  tasks_.Run([this](std::stop_token stop) {
    util::RunEvery(stop, options_.heartbeat_interval, /*tick_first=*/false, [this] {
      std::shared_ptr<WsConnection> conn;
      {
        std::lock_guard lock(mu_);
        // Rounds before login or during a reconnect are skipped, but the timer keeps running, so
        // heartbeats resume without a restart.
        if (!is_authenticated_) return;
        conn = conn_;
      }
      if (!conn) return;
      Json payload = {{"timestamp", unixNow()}};
      // A failed write is only logged; noticing a lost connection and replacing it is the read
      // loop's work.
      if (auto sent = conn->Write(EncodeMessage("heartbeat", payload)); !sent) {
        logger::Error(kTag, "Discovery heartbeat error: %s", sent.error().message());
      }
    });
  });
}

// Ends the client for good, since closed_ is not reset. The flags are cleared before the
// connection is shut, so that when the read loop's Read fails it sees is_running_ false and leaves
// without a warning or a reconnect.
void Client::Close() {
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    is_running_ = false;
    is_authenticated_ = false;
    // Moved out so that the closing handshake at the end runs without mu_, which the other tasks
    // still need in order to finish.
    conn = std::move(conn_);
  }
  tasks_.RequestStop();
  {
    // Taken so that a relay waiter between its check and its wait cannot miss the wake-up.
    std::lock_guard lock(relay_mu_);
  }
  relay_cv_.notify_all();
  if (conn) conn->Close(1000, options_.close_wait);
}

// An open connection alone is not enough; the login must have succeeded too.
bool Client::IsConnected() {
  std::lock_guard lock(mu_);
  return conn_ != nullptr && is_authenticated_;
}

peers::DiscoverySelfInfo Client::GetSelfInfo() {
  std::lock_guard lock(mu_);
  return {self_.id, self_.name, self_.addresses, self_.public_addr};
}

RegisterPayload Client::Registration() {
  std::lock_guard lock(mu_);
  return self_;
}

std::string Client::ActiveURL() {
  std::lock_guard lock(mu_);
  return active_url_;
}

// Before login only the stored value changes, because authenticated() registers with the latest
// data anyway. After login the whole registration is sent again.
void Client::UpdateAddresses(std::vector<std::string> addresses) {
  bool authenticated;
  {
    std::lock_guard lock(mu_);
    self_.addresses = std::move(addresses);
    authenticated = is_authenticated_;
  }
  if (authenticated) sendRegister();
}

void Client::SetPublicAddress(std::string address) {
  bool authenticated;
  {
    std::lock_guard lock(mu_);
    self_.public_addr = std::move(address);
    authenticated = is_authenticated_;
  }
  if (authenticated) sendRegister();
}

void Client::SetPairedDevices(std::vector<std::string> device_ids) {
  bool authenticated;
  {
    std::lock_guard lock(mu_);
    // An unchanged list causes no traffic. The comparison respects order, so the same ids in
    // another order count as a change.
    if (self_.paired_devices == device_ids) return;
    self_.paired_devices = std::move(device_ids);
    authenticated = is_authenticated_;
  }
  if (authenticated) sendRegister();
}

// Checks the state `need` asks for and writes the message. Relay and connection replies ask only
// for a connection, as the login reply must, since it is sent before the client is authenticated.
Status Client::send(Need need, const std::string& type, const Json& payload) {
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard lock(mu_);
    if (need == Need::kAuthenticated && (!conn_ || !is_authenticated_)) return NotAuthenticated();
    // The copy keeps the connection object alive through the write even if Close or reconnect
    // takes conn_ away meanwhile.
    conn = conn_;
  }
  if (!conn) return NotConnected();
  return conn->Write(EncodeMessage(type, payload));
}

Status Client::RequestRelay(const core::PeerID& target, const std::string& session_id) {
  return send(Need::kAuthenticated, "relay_request",
              Json{{"targetPeerId", target}, {"sessionId", session_id}});
}

Status Client::AcceptRelay(const std::string& session_id) {
  return send(Need::kConnection, "relay_response",
              Json{{"sessionId", session_id}, {"accepted", true}});
}

Status Client::RejectRelay(const std::string& session_id) {
  return send(Need::kConnection, "relay_response",
              Json{{"sessionId", session_id}, {"accepted", false}});
}

Status Client::SendRelayData(const std::string& session_id, const std::string& data) {
  return send(Need::kConnection, "relay_data", Json{{"sessionId", session_id}, {"data", data}});
}

Status Client::CloseRelay(const std::string& session_id) {
  return send(Need::kConnection, "relay_close", Json{{"sessionId", session_id}});
}

Status Client::RequestConnection(const core::PeerID& target, const std::string& request_id) {
  ConnectionRequestPayload request;
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard lock(mu_);
    if (!conn_ || !is_authenticated_) return NotAuthenticated();
    conn = conn_;
    // Built under the same lock as the login check, so name and addresses belong to one state of
    // the registration.
    request = {self_.id, self_.name, request_id, target, self_.addresses, self_.public_addr};
  }
  return conn->Write(EncodeMessage("connection_request", ToJson(request)));
}

Status Client::RespondToConnectionRequest(const std::string& request_id,
                                          const std::string& requester_id, bool accepted,
                                          const std::string& error) {
  return send(Need::kConnection, "connection_response",
              ToJson(ConnectionResponsePayload{request_id, requester_id, accepted, error}));
}

Status Client::NotifyUnpair(const core::PeerID& target) {
  {
    std::lock_guard lock(mu_);
    // Checked here as well as in send, so that the log line below does not announce a notice that
    // cannot go out. The login can still be lost in between, which send then reports.
    if (!conn_ || !is_authenticated_) return NotAuthenticated();
  }
  logger::Info(kTag, "UNPAIR: Notifying discovery server about unpairing %s", target);
  return send(Need::kAuthenticated, "unpair", Json{{"targetPeerId", target}});
}

// Scans the two relay queues for `session_id`, then sleeps until another relay event arrives, the
// client closes or the time is up. A matching event already queued is returned without waiting,
// even with a zero timeout.
Result<peers::RelayConnected> Client::WaitForRelayConnected(const std::string& session_id,
                                                            milliseconds timeout) {
  // Fixed once, so that wake-ups for other sessions do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(relay_mu_);
      // Read before the queues are scanned: an event that arrives during the scan changes the
      // counter, and the wait below then returns at once instead of sleeping past it.
      seen = relay_events_;
    }
    // Look at each event queued now once; those of other sessions go back to the end.
    for (size_t n = RelayConnectedEvents.size(); n > 0; --n) {
      auto event = RelayConnectedEvents.TryPop();
      if (!event) break;
      if (event->session_id == session_id) {
        return peers::RelayConnected{event->session_id, event->peer_id, event->peer_name};
      }
      (void)RelayConnectedEvents.TryPush(std::move(*event));
    }
    for (size_t n = RelayErrorEvents.size(); n > 0; --n) {
      auto event = RelayErrorEvents.TryPop();
      if (!event) break;
      if (event->session_id == session_id) {
        return Error(ErrorCode::kUnavailable, "relay error: " + event->error);
      }
      (void)RelayErrorEvents.TryPush(std::move(*event));
    }
    std::unique_lock lock(relay_mu_);
    // The predicate is tested once more at the deadline, so an event or a close arriving just then
    // still counts as a wake-up.
    const bool woke = relay_cv_.wait_until(lock, deadline, [&] {
      if (relay_events_ != seen) return true;
      // mu_ is taken while relay_mu_ is held. Code that holds mu_ must therefore not take
      // relay_mu_, or the two could deadlock; Close releases one before taking the other.
      std::lock_guard state(mu_);
      return closed_;
    });
    if (!woke) return Error(ErrorCode::kUnavailable, "timeout waiting for relay connection");
    std::lock_guard state(mu_);
    if (closed_) return Error(ErrorCode::kCancelled, "discovery client closed");
  }
}

// Must follow the push into the queue. If the counter rose first, a waiter could scan, find
// nothing and go back to sleep with the new count already seen.
void Client::relayEventArrived() {
  {
    std::lock_guard lock(relay_mu_);
    ++relay_events_;
  }
  relay_cv_.notify_all();
}

template <typename T>
void Client::queue(core::BoundedQueue<T>& q, T item, const char* name) {
  // The read loop calls this, so a full queue costs the new event rather than holding up all
  // further messages.
  if (!q.TryPush(std::move(item))) logger::Warn(kTag, "%s channel full, dropping event", name);
}

// Reads and dispatches messages one at a time, so events enter the queues in the order of arrival.
// It returns only when the client stops; any other read failure leads to a reconnect.
void Client::readLoop(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<WsConnection> conn;
    {
      std::lock_guard lock(mu_);
      if (!is_running_) return;
      conn = conn_;
    }
    if (!conn) {
      // No connection yet (the first pass failed): go straight to the back-off.
      if (!reconnect(stop)) return;
      continue;
    }
    // Called without mu_, so senders and Close can take the lock meanwhile.
    auto message = conn->Read();
    if (message) {
      dispatch(*message);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (!is_running_) return;  // Close shut the connection: nothing went wrong
    }
    const int code = conn->close_code();
    // 1000 and 1001 are WebSocket's normal closure and going away. They change only the log line;
    // the client reconnects in either case.
    if (code == 1000 || code == 1001) {
      logger::Info(kTag, "Discovery connection closed gracefully");
    } else {
      logger::Warn(kTag, "Discovery read error: %s", message.error().message());
    }
    if (!reconnect(stop)) return;
  }
}

// Drops the old connection and tries until a new one opens, returning true, or until the client
// stops, returning false. A true result means connected, not logged in: the server's challenge
// still has to be answered by the read loop.
bool Client::reconnect(std::stop_token stop) {
  std::shared_ptr<WsConnection> old;
  {
    std::lock_guard lock(mu_);
    if (!is_running_) return false;
    // Taken away first, so that senders get "not connected" during the back-off instead of writing
    // to a dead connection.
    old = std::move(conn_);
    is_authenticated_ = false;
  }
  if (old) old->Shutdown();
  const auto& delays = options_.reconnect_delays;
  for (size_t i = 0;; ++i) {
    // The last delay repeats without end: with delays of 1 s and 5 s the waits are 1, 5, 5 and so
    // on. The first attempt waits as well, and the sequence starts over with each lost connection.
    const milliseconds delay =
        delays.empty() ? milliseconds(0) : delays[std::min(i, delays.size() - 1)];
    logger::Warn(kTag, "Discovery connection lost. Reconnecting in %s...", FormatDelay(delay));
    if (!util::SleepFor(stop, delay)) return false;
    if (auto connected = connectWithRetry(static_cast<int>(i) + 1); !connected) {
      // Cancelled means that Close ran during the attempt; other errors go on to the next delay.
      if (connected.error().Is(ErrorCode::kCancelled)) return false;
      logger::Error(kTag, "Discovery reconnect failed: %s", connected.error().message());
      continue;
    }
    logger::Info(kTag, "Successfully reconnected to discovery server");
    return true;
  }
}

// Routes one message by its "type". Text that is not a JSON object is logged and dropped, and an
// unknown type is ignored, so neither ends the connection.
void Client::dispatch(const std::string& text) {
  nlohmann::json message;
  try {
    message = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    logger::Error(kTag, "Discovery json unmarshal error: %s", e.what());
    return;
  }
  if (!message.is_object()) {
    logger::Error(kTag, "Discovery json unmarshal error: %s", "message is not a JSON object");
    return;
  }
  const std::string type = TextMember(message, "type").value_or("");
  static const nlohmann::json kNull;
  auto found = message.find("payload");
  // A missing payload is passed on as JSON null, so the readers below handle it along with other
  // unexpected values.
  const nlohmann::json& payload = found == message.end() ? kNull : *found;

  if (type == "auth_challenge") {
    answerChallenge(payload);
  } else if (type == "auth_success") {
    authenticated(payload);
  } else if (type == "peer_update") {
    PeerUpdatePayload update = ReadPeerUpdate(payload);
    bool own;
    {
      std::lock_guard lock(mu_);
      // The server may report this device too; its own update must not appear as a peer.
      own = update.id == self_.id;
    }
    if (!own) queue(PeerEvents, std::move(update), "PeerEvents");
  } else if (type == "all_peers") {
    for (PeerUpdatePayload& peer : ReadAllPeers(payload)) {
      queue(PeerEvents, std::move(peer), "PeerEvents");
    }
  } else if (type == "pairing_complete") {
    PairingEvent event = ReadPairingEvent(payload);
    logger::Info(kTag, "Received pairing event: %s (%s)", event.name, event.device_id);
    queue(PairingEvents, std::move(event), "PairingEvents");
  } else if (type == "unpair_event") {
    UnpairEventPayload event = ReadUnpairEvent(payload);
    logger::Info(kTag, "UNPAIR: Received unpair event from %s (%s)", event.unpaired_by_name,
                 event.unpaired_by_id);
    queue(UnpairEvents, std::move(event), "UnpairEvents");
  } else if (type == "relay_connected") {
    RelayConnectedPayload event = ReadRelayConnected(payload);
    logger::Info(kTag, "Relay connected: session=%s peer=%s", event.session_id, event.peer_id);
    queue(RelayConnectedEvents, std::move(event), "RelayConnectedEvents");
    // Wakes WaitForRelayConnected, which scans this queue and the relay error queue. The other
    // message types have no waiter here and skip this step.
    relayEventArrived();
  } else if (type == "relay_data") {
    queue(RelayEvents, ReadRelayData(payload), "RelayEvents");
  } else if (type == "relay_closed") {
    RelayClosePayload event = ReadRelayClose(payload);
    logger::Info(kTag, "Relay closed: session=%s", event.session_id);
    queue(RelayClosedEvents, std::move(event), "RelayClosedEvents");
  } else if (type == "relay_error") {
    RelayErrorPayload event = ReadRelayError(payload);
    logger::Error(kTag, "Relay error: session=%s error=%s", event.session_id, event.error);
    queue(RelayErrorEvents, std::move(event), "RelayErrorEvents");
    relayEventArrived();
  } else if (type == "connection_request") {
    ConnectionRequestPayload event = ReadConnectionRequest(payload);
    logger::Info(kTag, "Connection request from %s (%s)", event.requester_name, event.requester_id);
    queue(ConnectionRequestEvents, std::move(event), "ConnectionRequestEvents");
  } else if (type == "connection_response") {
    ConnectionResponsePayload event = ReadConnectionResponse(payload);
    logger::Info(kTag, "Connection response: request=%s accepted=%s", event.request_id,
                 event.accepted ? "true" : "false");
    queue(ConnectionResponseEvents, std::move(event), "ConnectionResponseEvents");
  }
}

void Client::answerChallenge(const nlohmann::json& payload) {
  const std::string challenge = TextMember(payload, "challenge").value_or("");
  if (!keypair_) {
    logger::Error(kTag, "Cannot authenticate: no keypair available");
    return;
  }
  std::string device_id;
  {
    std::lock_guard lock(mu_);
    device_id = self_.id;
  }
  const int64_t now = unixNow();
  // The signed text is the challenge, the device id and the decimal time joined directly: "abc",
  // "dev" and 1700000000 give "abcdev1700000000". The same id and time go into the response,
  // because the server needs them to rebuild this text.
  auto signature = keypair_->Sign(challenge + device_id + std::to_string(now));
  if (!signature) {
    logger::Error(kTag, "Failed to send auth response: %s", signature.error().message());
    return;
  }
  Json response = Json::object();
  response["deviceId"] = device_id;
  response["publicKey"] = keypair_->PublicKeyString();
  response["signature"] = crypto::Base64Encode(*signature);
  response["timestamp"] = now;
  if (auto sent = send(Need::kConnection, "auth_response", response); !sent) {
    logger::Error(kTag, "Failed to send auth response: %s", sent.error().message());
  }
}

// Marks the session as logged in, registers the device and starts a UDP heartbeat for this
// session. It runs again after each reconnect.
void Client::authenticated(const nlohmann::json& payload) {
  const std::optional<std::string> token = TextMember(payload, "udpToken");
  bool has_token;
  uint64_t session;
  {
    std::lock_guard lock(mu_);
    is_authenticated_ = true;
    // A reply without a token leaves an earlier one in use.
    if (token) udp_token_ = *token;
    has_token = !udp_token_.empty();
    // The new number ends the heartbeat task of the previous login, which compares it on each
    // round; without it, tasks would pile up with every reconnect.
    session = ++session_;
  }
  if (token) logger::Info(kTag, "Received UDP heartbeat token");
  logger::Info(kTag, "Authentication successful, registering with discovery server");
  sendRegister();
  if (has_token) {
    tasks_.Run([this, session](std::stop_token stop) { udpHeartbeat(stop, session); });
  }
}

void Client::sendRegister() {
  std::shared_ptr<WsConnection> conn;
  RegisterPayload self;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
    // A copy, so that encoding and writing do not hold mu_ while another thread updates the
    // addresses.
    self = self_;
  }
  if (!conn) return;
  if (auto sent = conn->Write(EncodeMessage("register", ToJson(self))); !sent) {
    logger::Error(kTag, "Discovery write error: %s", sent.error().message());
  }
  logger::Info(kTag, "Registered with discovery server with ID: %s", self.id);
}

// Sends the token by UDP to the server in use, once per interval. A failure during setup ends only
// this task; the next login starts another.
void Client::udpHeartbeat(std::stop_token stop, uint64_t session) {
  std::string active;
  {
    std::lock_guard lock(mu_);
    active = active_url_;
  }
  auto url = ParseUrl(active);
  if (!url) {
    logger::Error(kTag, "Invalid active URL for UDP: %s", url.error().message());
    return;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string port = url->EffectivePort();
  // Either address family will do, and only the first result is used.
  if (int rc = getaddrinfo(url->host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    logger::Error(kTag, "Failed to resolve UDP address: %s", gai_strerror(rc));
    return;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  UdpSocket socket(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0));
  // Connecting a UDP socket sends nothing; it fixes the destination, so the loop can use plain
  // send.
  if (socket.fd() < 0 || ::connect(socket.fd(), found->ai_addr, found->ai_addrlen) != 0) {
    logger::Error(kTag, "Failed to dial UDP: %s", std::strerror(errno));
    return;
  }
  logger::Info(kTag, "UDP Heartbeat loop started to %s",
               AddressText(found->ai_addr, found->ai_addrlen));
  // Ends when the client stops, loses this session, or a later authentication takes over.
  while (util::SleepFor(stop, options_.heartbeat_interval)) {
    std::string datagram = "HEARTBEAT ";
    {
      std::lock_guard lock(mu_);
      // Checked after each sleep, so an outdated task ends within one interval and sends nothing
      // more. The token is read in the same locked step and is therefore the current one.
      if (!is_running_ || !is_authenticated_ || session_ != session) return;
      datagram += udp_token_;
    }
    (void)::send(socket.fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
  }
}

}  // namespace lorvane::discovery
