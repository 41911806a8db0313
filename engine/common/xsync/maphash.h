#pragma once
// Seeded key hashing for the concurrent map. Hashes never leave the process: they only place a key
// in a bucket and give it a one-byte tag, so every map draws its own random seed.

#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vantorel {
class IPAddr;
struct AddrPort;
}  // namespace vantorel

namespace vantorel::xsync {

// A new random seed, never 0.
uint64_t MakeSeed();

// The low 64 bits of the 128-bit product XOR its high 64 bits.
inline uint64_t FoldMultiply(uint64_t a, uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

// The fast path for integer keys: two folds, no memory access, no branch.
inline uint64_t MixIntegerKey(uint64_t key, uint64_t seed) {
  return FoldMultiply(FoldMultiply(key ^ seed, 0x2d358dccaa6c78a5ULL), 0x8bb84b93962eacc9ULL);
}

// Seeded hash of a byte string; every input bit reaches both the low and the high bits.
uint64_t HashBytes(uint64_t seed, const void* data, size_t n);

// Comparable hashes the full content of a key under a seed: equal keys hash equal.
inline uint64_t Comparable(uint64_t seed, std::string_view s) { return HashBytes(seed, s.data(), s.size()); }
inline uint64_t Comparable(uint64_t seed, const std::string& s) { return HashBytes(seed, s.data(), s.size()); }
inline uint64_t Comparable(uint64_t seed, const char* s) { return Comparable(seed, std::string_view(s)); }
uint64_t Comparable(uint64_t seed, const IPAddr& a);
uint64_t Comparable(uint64_t seed, const AddrPort& ap);
template <class T>
requires(std::is_integral_v<T> || std::is_enum_v<T>) uint64_t Comparable(uint64_t seed, T v) {
  return MixIntegerKey(static_cast<uint64_t>(v), seed);
}
// Any other key type with a std::hash: its hash, mixed with the seed.
template <class T>
requires(!std::is_integral_v<T> && !std::is_enum_v<T> && !std::is_convertible_v<const T&, std::string_view> &&
         requires(const T& v) { std::hash<T>{}(v); }) uint64_t Comparable(uint64_t seed, const T& v) {
  return MixIntegerKey(static_cast<uint64_t>(std::hash<T>{}(v)), seed);
}

// The one hash the map uses: the integer mixer for built-in integers, Comparable for the rest.
template <class K>
uint64_t MapKeyHash(uint64_t seed, const K& key) {
  if constexpr (std::is_integral_v<K>) {
    return MixIntegerKey(static_cast<uint64_t>(key), seed);
  } else {
    return Comparable(seed, key);
  }
}

// A hasher for standard containers over the same key types, seeded once per process.
uint64_t ProcessSeed();
template <class K>
struct Hasher {
  size_t operator()(const K& k) const { return static_cast<size_t>(MapKeyHash(ProcessSeed(), k)); }
};

}  // namespace vantorel::xsync
