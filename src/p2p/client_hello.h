#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lorvane::p2p {

// What the first bytes of an incoming connection say about the TLS versions the client offers.
enum class HelloVerdict {
  kNeedMore,     // the ClientHello is not complete yet
  kOffersTls13,  // a ClientHello whose supported_versions extension lists TLS 1.3
  kNoTls13,      // a well-formed ClientHello that offers only TLS 1.2 or older
  kMalformed,    // not a TLS ClientHello, or one too large to be honest
};

// The largest ClientHello accepted (handshake body and header); real ones are a few KiB.
inline constexpr std::size_t kMaxClientHelloSize = 64 * 1024;

// Reads the TLS records at the start of a connection (handshake fragments may span records)
// and judges the ClientHello they carry. Pure; safe on any input.
HelloVerdict InspectClientHello(std::span<const uint8_t> data);

// The TLS alert record that refuses a client for its protocol version (fatal, protocol_version),
// as a server that speaks only TLS 1.3 answers a TLS 1.2 ClientHello.
std::span<const uint8_t> ProtocolVersionAlert();

}  // namespace lorvane::p2p
