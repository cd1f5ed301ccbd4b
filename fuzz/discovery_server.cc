// The discovery server's protocol, fed what clients, the UDP port, the HTTP endpoints and other
// instances can send. Two paired devices, A and B, are authenticated and registered first (the
// fuzzer cannot forge their signatures); each input line is then one event, its first character
// saying where it comes from:
//   a<json>  a WebSocket frame from A      b<json>  a frame from B
//   n<json>  a frame from a connection that has not authenticated
//   d<text>  a UDP datagram                 r<text>  a message from another instance
//   1<body>  POST /api/pin/register  2<body>  POST /api/pin/pair  3<body>  POST /api/unpair
//   s        a sweep                        x        A's connection closes
// Every frame the hub sends must be a JSON object with a text type.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/keys.h"
#include "discovery/server_hub.h"
#include "logger/logger.h"

using namespace lorvane;
using namespace lorvane::discovery;

namespace {

constexpr int64_t kNow = 1'800'000'000;
const std::string kIdA = "11111111-1111-4111-8111-111111111111";
const std::string kIdB = "22222222-2222-4222-8222-222222222222";

class FakeConn : public Conn {
 public:
  void Send(std::string text) override {
    if (closed) return;
    auto frame = nlohmann::json::parse(text, nullptr, false);
    if (!frame.is_object() || !frame.contains("type") || !frame["type"].is_string()) std::abort();
    sent.push_back(std::move(text));
  }
  void Close(uint16_t, std::string_view) override { closed = true; }
  size_t QueuedBytes() const override { return 0; }
  void Pause(std::chrono::milliseconds) override {}
  void Resume() override {}
  const std::string& RemoteIp() const override { return ip; }

  std::vector<std::string> sent;
  bool closed = false;
  std::string ip = "192.0.2.1";
};

std::string Frame(std::string_view type, const nlohmann::json& payload) {
  return nlohmann::json{{"type", type}, {"payload", payload}}.dump();
}

// Opens a connection for `id`, answers its challenge and registers it paired with `peer`.
std::shared_ptr<FakeConn> Join(Hub& hub, const std::string& id, const crypto::Keypair& keys,
                               const std::string& peer) {
  auto conn = std::make_shared<FakeConn>();
  hub.OnOpen(conn);
  if (conn->sent.empty()) std::abort();
  auto challenge = nlohmann::json::parse(conn->sent.back())["payload"]["challenge"];
  std::string signed_text = challenge.get<std::string>() + id + std::to_string(kNow);
  nlohmann::json answer = {{"deviceId", id},
                           {"publicKey", keys.PublicKeyString()},
                           {"signature", crypto::Base64Encode(keys.Sign(signed_text).value())},
                           {"timestamp", kNow}};
  hub.OnMessage(conn.get(), Frame("auth_response", answer));
  hub.OnMessage(conn.get(), Frame("register", {{"name", id.substr(0, 8)},
                                               {"addresses", {"192.0.2.7:7700"}},
                                               {"pairedDevices", {peer}}}));
  return conn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    logger::SetLogLevel("ERROR");
    return true;
  }();
  (void)quiet;
  static const crypto::Keypair keys_a = crypto::GenerateKeypair().value();
  static const crypto::Keypair keys_b = crypto::GenerateKeypair().value();

  std::unique_ptr<Store> store = NewMemoryStore();
  HubOptions options;
  options.unix_now = [] { return kNow; };
  Hub hub(*store, options);
  std::shared_ptr<FakeConn> a = Join(hub, kIdA, keys_a, kIdB);
  std::shared_ptr<FakeConn> b = Join(hub, kIdB, keys_b, kIdA);
  auto stranger = std::make_shared<FakeConn>();
  hub.OnOpen(stranger);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == input.npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) continue;
    std::string_view rest = line.substr(1);
    switch (line[0]) {
      case 'a':
        hub.OnMessage(a.get(), rest);
        break;
      case 'b':
        hub.OnMessage(b.get(), rest);
        break;
      case 'n':
        hub.OnMessage(stranger.get(), rest);
        break;
      case 'd':
        hub.OnDatagram(rest);
        break;
      case 'r':
        hub.OnRemote(rest);
        break;
      case '1':
        hub.HandleHttp("POST", "/api/pin/register", rest, "192.0.2.9");
        break;
      case '2':
        hub.HandleHttp("POST", "/api/pin/pair", rest, "192.0.2.9");
        break;
      case '3':
        hub.HandleHttp("POST", "/api/unpair", rest, "192.0.2.9");
        break;
      case 's':
        hub.Sweep();
        break;
      case 'x':
        hub.OnClose(a.get());
        break;
      default:
        break;
    }
  }
  hub.CloseAll();
  hub.OnClose(a.get());
  hub.OnClose(b.get());
  hub.OnClose(stranger.get());
  return 0;
}
