#pragma once

// A gRPC message's bytes as they arrive: in one slice, or (for inputs of odd length) cut into
// slices of growing lengths so that fields straddle slice boundaries.

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lorvane::fuzz {

inline grpc::ByteBuffer SlicedBuffer(const uint8_t* data, size_t size) {
  std::vector<grpc::Slice> slices;
  if (size % 2 == 0) {
    slices.emplace_back(data, size);
  } else {
    size_t length = 1;
    for (size_t at = 0; at < size; at += length, length = length * 2 + 1) {
      slices.emplace_back(data + at, std::min(length, size - at));
    }
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

}  // namespace lorvane::fuzz
