#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "common/structure/value.h"
#include "common/utils/callback.h"
#include "common/utils/hash.h"
#include "common/utils/maphash.h"
#include "common/utils/random.h"
#include "common/utils/strings.h"
#include "common/utils/uuid.h"

namespace vantorel::utils {
namespace {

// A failed parse is recorded but does not stop the test; the caller then goes on with an all-zero
// identifier.
UUID mustParse(std::string_view s) {
  UUID u{};
  EXPECT_TRUE(ParseUUID(s, u)) << s;
  return u;
}

TEST(HashTypeTest, DigestAndTextForms) {
  HashType h = MakeHash("abc");
  EXPECT_EQ(h.String(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(h.IsValid());
  EXPECT_FALSE(HashType().IsValid());
  EXPECT_EQ(HashType::Len(), 16u);

  HashType back;
  // Upper-case input is accepted, but the text written back is lower-case.
  ASSERT_TRUE(back.UnmarshalText("900150983CD24FB0D6963F7D28E17F72").has_value());
  EXPECT_EQ(back, h);
  EXPECT_EQ(back.MarshalText(), "900150983cd24fb0d6963f7d28e17f72");

  HashType bin;
  ASSERT_TRUE(bin.UnmarshalBinary(h.MarshalBinary()).has_value());
  EXPECT_EQ(bin, h);
}

TEST(HashTypeTest, BadInputLeavesTheDigestAlone) {
  HashType h = MakeHash("abc");
  std::vector<uint8_t> fifteen(15, 1);
  auto r = h.UnmarshalBinary(fifteen);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid hash length");
  EXPECT_TRUE(r.error().Is(ErrInvalidHashLength()));

  EXPECT_EQ(h.UnmarshalText("abcd").error().Message(), "invalid hash length");
  // These 32 characters pass the length check and fail only at the last digit, when 15 bytes have
  // already been decoded. The final comparison proves that those went to a local array and not
  // into the digest.
  EXPECT_FALSE(h.UnmarshalText(std::string(31, 'a') + "g").has_value());  // bad digit
  EXPECT_FALSE(h.UnmarshalText(std::string(33, 'a')).has_value());        // odd 33rd character
  EXPECT_FALSE(h.UnmarshalText("00000000000000000000000000000000zz").has_value());
  EXPECT_EQ(h, MakeHash("abc"));
}

TEST(UUIDTest, MakersFollowTheStandard) {
  UUID dns = mustParse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  // In the expected text the third group starts with 5, the version, and the fourth with 9, whose
  // top two bits are the variant 10.
  EXPECT_EQ(UUIDString(NewUUIDV5(dns, "python.org")), "886313e1-3b8a-5372-9b90-0c9aee199e5d");

  UUID a = NewUUIDV4(), b = NewUUIDV4();
  EXPECT_NE(a, b);
  // The version sits in the high half of byte 6, the variant in the top two bits of byte 8; the
  // other bits are random.
  EXPECT_EQ(a.data[6] >> 4, 4);
  EXPECT_EQ(a.data[8] & 0xC0, 0x80);
}

// Identifiers come from a per-thread block of random bytes: a forked child must not hand out the
// ones its parent draws next.
TEST(UUIDTest, ForkedChildDrawsOtherIdentifiers) {
  (void)NewUUIDV4();  // the parent's block is now partly used
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child only draws, sends the 16 bytes and ends with _exit, so it never returns into the
    // test runner or runs the parent's exit handlers.
    UUID c = NewUUIDV4();
    ssize_t n = ::write(fds[1], c.data, sizeof c.data);
    ::_exit(n == sizeof c.data ? 0 : 1);
  }
  UUID child;
  // Blocks until the child has written, so no other synchronisation is needed before the
  // comparison.
  ssize_t n = ::read(fds[0], child.data, sizeof child.data);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof child.data));
  // This draw uses the next slot of the parent's block, the same slot the child would have used if
  // it had kept its inherited copy.
  EXPECT_NE(NewUUIDV4(), child);
}

// Draws of every size the thread's block serves, and larger ones, over several refills: each is
// whole (no cleared, already served bytes reach a caller) and none repeats another.
TEST(PooledRandomTest, DrawsAcrossRefillsAreFreshAndWhole) {
  std::set<std::vector<uint8_t>> seen;
  for (int round = 0; round < 40; ++round) {
    for (size_t n : {size_t(16), size_t(20), size_t(32), size_t(63), size_t(64), size_t(65), size_t(200)}) {
      std::vector<uint8_t> b(n + 1, 0xA5);
      PooledRandomBytes(b.data(), n);
      EXPECT_EQ(b[n], 0xA5) << "a draw of " << n << " wrote past its end";
      b.pop_back();
      // 16 zero bytes in a row are a cleared block, not chance.
      bool zeros = false;
      for (size_t i = 0; i + 16 <= n && !zeros; ++i)
        zeros = std::all_of(b.begin() + std::ptrdiff_t(i), b.begin() + std::ptrdiff_t(i + 16),
                            [](uint8_t x) { return x == 0; });
      EXPECT_FALSE(zeros) << "a draw of " << n << " in round " << round;
      EXPECT_TRUE(seen.insert(b).second) << "a draw of " << n << " repeats";
    }
  }
}

TEST(UUIDTest, MapAcceptsEveryStandardTextForm) {
  const UUID want = mustParse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  for (const char* s : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                        "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                        "6ba7b8109dad11d180b400c04fd430c8", "{6ba7b8109dad11d180b400c04fd430c8}",
                        "urn:uuid:6ba7b8109dad11d180b400c04fd430c8"}) {
    EXPECT_EQ(UUIDMap(s), want) << s;
  }
  // Anything else is a name: version 5 under the all-zero namespace, stable per text.
  EXPECT_EQ(UUIDString(UUIDMap("alice")), "ec61d669-fc85-586b-a097-822a49b51e7e");
  // Near misses: one digit short, a missing closing brace, a wrong separator and a letter outside
  // the hexadecimal range. Each is hashed as a name instead of being rejected.
  for (const char* s : {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                        "6ba7b810+9dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430cg"}) {
    EXPECT_EQ(UUIDMap(s), NewUUIDV5(UUID{}, s)) << s;
  }
}

TEST(StringToBpsTest, Table) {
  struct Case {
    const char* text;
    uint64_t want;
  };
  const Case cases[] = {
      {"100", 12500000},
      {"100 Mbps", 12500000},
      {"100Mbps", 12500000},
      {"1 MBps", 1000000},
      {"8 bps", 1},
      {"1 Gbps", 125000000},
      {"2 TBps", 2000000000000},
      {"10 Kbps", 1250},
      {"10 kbps", 0},
      {"10 Mb", 0},
      {"-5", 0},
      {"", 0},
      {" 100 Mbps", 0},
      {"100 Mbps ", 0},
      {"+8", 1000000},
      {"99999999999999999999 Tbps", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToBps(c.text), c.want) << c.text;
}

TEST(ToStringSliceTest, TextOrList) {
  auto of = [](const char* yaml) { return *structure::FromYAML(yaml); };
  using V = std::vector<std::string>;
  EXPECT_EQ(*ToStringSlice(of("example.com")), V{"example.com"});
  EXPECT_EQ(*ToStringSlice(of("'123'")), V{"123"});
  EXPECT_EQ(*ToStringSlice(of("[1, 2]")), (V{"1", "2"}));
  EXPECT_EQ(*ToStringSlice(of("[a, [b, 3], true, ~, {y: 1, x: 2}]")),
            (V{"a", "[b 3]", "true", "<nil>", "map[x:2 y:1]"}));
  EXPECT_EQ(*ToStringSlice(of("[1.5, 1000000.0, 123456.0, 0.0001, 0.00001]")),
            (V{"1.5", "1e+06", "123456", "0.0001", "1e-05"}));
  EXPECT_TRUE(ToStringSlice(of("[]"))->empty());
  for (const char* yaml : {"123", "1.5", "true", "~", "{a: b}"}) {
    auto r = ToStringSlice(of(yaml));
    ASSERT_FALSE(r.has_value()) << yaml;
    EXPECT_EQ(r.error().Message(), "value format error, must be string or array");
  }
}

TEST(MapHashTest, StableWithinTheProcess) {
  EXPECT_EQ(MapHash("example.com"), MapHash(std::string("example.com")));
  EXPECT_NE(MapHash("example.com"), MapHash("example.org"));
  // Both inputs load a zero tail, so only the length keeps them apart.
  EXPECT_NE(MapHash(""), MapHash(std::string_view("\0", 1)));
}

TEST(CallbackTest, EmitRegisterAndClose) {
  Callback<int> cb;
  cb.Emit(1);  // nothing registered: nothing happens

  std::atomic<int> a{0}, b{0};
  auto ha = cb.Register([&](int v) { a += v; });
  auto hb = cb.Register([&](int v) { b += v; });
  cb.Emit(5);
  // Polls every 5 ms for at most 2000 rounds, about ten seconds, and then reports the last state.
  // Waiting also matters because the callbacks hold references to the local counters.
  auto waitFor = [](auto pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
  };
  ASSERT_TRUE(waitFor([&] { return a == 5 && b == 5; }));

  EXPECT_TRUE(ha->Close().has_value());
  EXPECT_TRUE(ha->Close().has_value());  // closing twice removes it once
  cb.Emit(1);
  // Once b has gone from 5 to 6 the second Emit has reached its remaining callback; a still being
  // 5 shows that the closed one got no task.
  ASSERT_TRUE(waitFor([&] { return b == 6; }));
  EXPECT_EQ(a, 5);
  EXPECT_TRUE(hb->Close().has_value());
}

TEST(CallbackTest, HandleOutlivingItsOwnerCloses) {
  std::shared_ptr<CallbackCloser<int>> h;
  {
    Callback<int> cb;
    // The handle holds only a weak reference to the list. After the owner is gone Close finds
    // nothing to lock, leaves its stored iterator alone and still succeeds.
    h = cb.Register([](int) {});
  }
  EXPECT_TRUE(h->Close().has_value());
}

}  // namespace
}  // namespace vantorel::utils
