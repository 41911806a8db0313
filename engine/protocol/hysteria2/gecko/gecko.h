#pragma once
// gecko: Salamander plus a reshaping of QUIC long-header packets. A packet whose first byte has
// the top bit set is cut into 2 to 8 fragments, each its own Salamander datagram:
//   0x80 | message id (1) | index << 4 | count (1) | padding length p (2, big-endian) | p random
//   bytes | this fragment's share of the packet
// padded so that the fragment's UDP payload is uniformly sized between the larger of the minimum
// and its own unpadded size, and the maximum. Short-header packets pass in one piece.
//
// The receiver collects fragments per (sender, message id), with at most 8 messages per sender,
// 4,096 in all (the oldest goes), 8 seconds to complete one (expired ones are swept at most every
// 4 seconds) and at most 65,535 bytes per message (a joined packet must fit one datagram).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/net/conn.h"

namespace vantorel::hysteria2 {

inline constexpr size_t kGeckoHeaderLen = 5;
inline constexpr int kGeckoMinFragments = 2;
inline constexpr int kGeckoMaxFragments = 8;
inline constexpr size_t kGeckoMaxPerSource = 8;
inline constexpr size_t kGeckoMaxMessages = 4096;
inline constexpr size_t kGeckoMaxMessageBytes = 65535;
inline constexpr std::chrono::seconds kGeckoMessageTimeout{8};
inline constexpr std::chrono::seconds kGeckoSweepInterval{4};
inline constexpr int kGeckoMaxPacketSize = 2048;
inline constexpr int kGeckoDefaultMinPacketSize = 512;
inline constexpr int kGeckoDefaultMaxPacketSize = 1200;

// The Hysteria2 client's reading of the size settings: 0 means the default (512, 1,200); a
// minimum not above 0, a maximum below the minimum or above 2,048 fail with
// "gecko: invalid packet size range".
Result<std::pair<int, int>> GeckoPacketSizes(int minSize, int maxSize);

// The fragment reassembly, apart from any socket so that it can be driven with a clock of its own.
class GeckoReassembly {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit GeckoReassembly(TimePoint now) : lastSweep_(now) {}

  // Takes one fragment; returns the joined packet when it completes its message.
  std::optional<std::vector<std::byte>> Add(const std::string& sender, uint8_t msgID, uint8_t index, uint8_t count,
                                            std::span<const std::byte> data, TimePoint now);
  size_t Messages() const { return entries_.size(); }

 private:
  struct Entry {
    std::vector<std::vector<std::byte>> chunks;
    std::vector<bool> filled;
    size_t received = 0;
    size_t bytes = 0;
    uint8_t total = 0;
    TimePoint deadline;
  };
  using Key = std::pair<std::string, uint8_t>;  // sender address text, message id
  void erase(std::map<Key, Entry>::iterator it);

  std::map<Key, Entry> entries_;
  std::map<std::string, size_t> perSource_;
  TimePoint lastSweep_;
};

// A parsed fragment header: index, count and where the data starts. None for a datagram that
// must be dropped (too short, count outside 2..8, index not below the count, padding past the end).
struct GeckoFragment {
  uint8_t msgID;
  uint8_t index;
  uint8_t count;
  size_t dataOffset;
};
std::optional<GeckoFragment> ParseGeckoFragment(std::span<const std::byte> datagram);

// Salamander with password under a gecko layer with the given padded size window, over pc.
// Writes take no lock; reads are serialised.
net::PacketConnPtr NewGeckoConn(net::PacketConnPtr pc, std::span<const std::byte> password, int minPacketSize,
                                int maxPacketSize);

// The gecko layer alone over an already obfuscated (or, in tests, plain) packet connection.
net::PacketConnPtr NewGeckoLayer(net::PacketConnPtr inner, int minPacketSize, int maxPacketSize);

}  // namespace vantorel::hysteria2
