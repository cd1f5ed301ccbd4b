// Address order and the short texts the peer layer logs.

#include "peers/addresses.h"

#include <arpa/inet.h>

#include <algorithm>

namespace lorvane::peers {

namespace {

// Splits "host:port" or "[host]:port" the way a dialler would; false when it cannot.
bool SplitHostPort(const std::string& address, std::string& host) {
  if (!address.empty() && address[0] == '[') {
    const auto close = address.find(']');
    // A colon must follow the closing bracket directly, so "[host]" without a port is refused.
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return false;
    }
    if (address.find(':', close + 2) != std::string::npos) return false;
    host = address.substr(1, close - 1);
    return true;
  }
  const auto colon = address.find(':');
  // Exactly one colon is accepted: without one there is no port, and with two the host cannot be
  // told from the port.
  if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos) {
    return false;
  }
  host = address.substr(0, colon);
  return true;
}

}  // namespace

int AddressPriority(const std::string& address) {
  std::string host = address;
  // Text without a colon is taken as a bare host. Text that has one but cannot be split ranks last
  // at once.
  if (address.find(':') != std::string::npos && !SplitHostPort(address, host)) return 100;

  unsigned char v4[4];
  unsigned char v6[16];
  bool is_v4 = inet_pton(AF_INET, host.c_str(), v4) == 1;
  if (!is_v4 && inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv6 address behind the kMapped prefix carries an IPv4 address in its last four bytes and
    // is ranked as that one; the others get 90.
    if (!std::equal(std::begin(kMapped), std::end(kMapped), v6)) return 90;
    std::copy(v6 + 12, v6 + 16, v4);
    is_v4 = true;
  }
  if (!is_v4) return 100;
  if (v4[0] == 127) return 1;
  if (v4[0] == 192 && v4[1] == 168) return 10;
  if (v4[0] == 10) return 20;
  // Second octets 16 to 31 belong to this range: 172.20 gives 30, while 172.32 falls through to
  // 50.
  if (v4[0] == 172 && v4[1] >= 16 && v4[1] <= 31) return 30;
  if (v4[0] == 169 && v4[1] == 254) return 80;
  return 50;
}

void SortAddressesByPriority(std::vector<std::string>& addresses) {
  if (addresses.size() < 2) return;
  // std::sort is not stable, so addresses of equal priority may change places.
  std::sort(addresses.begin(), addresses.end(), [](const std::string& a, const std::string& b) {
    return AddressPriority(a) < AddressPriority(b);
  });
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace lorvane::peers
