/*
 * Checks the parts around the ECH handshake without running one: the parser of configuration
 * lists, the PEM form of server keys, their loading and reloading, and the client set-up. Parser
 * inputs are built byte by byte with small helpers, so that each can break off at a chosen field.
 * The key tests write keys out and read them back, then follow a watched file through a good and a
 * bad rewrite. That test changes the process-wide home directory and has to put it back at its
 * end. The client tests run ClientHandle on an io_context of its own and look at the configuration
 * it leaves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/asio.h"
#include "common/net/forward_conn.h"
#include "common/net/pipe.h"
#include "component/ca/test_certs.h"
#include "component/ech/ech.h"
#include "component/ech/key.h"
#include "component/ech/test_keys.h"
#include "component/sniffer/tls.h"
#include "component/tls/client.h"
#include "component/tls/constants.h"
#include "component/tls/ech_config.h"
#include "constant/path.h"

namespace vantorel::ech {
namespace {

using namespace std::chrono_literals;
using tls::Bytes;

// Runs a coroutine to its end from plain test code. The io_context must run before get(), which
// would otherwise wait forever in the only thread that could do the work. An exception from the
// task is thrown again by get().
template <class T>
T run(Task<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

// An empty string stands for success, so a table can hold good and bad cases in one column.
std::string errorOf(const Result<std::vector<tls::ECHConfig>>& r) { return r ? "" : r.error().Message(); }

// --- the configuration list parser ---

tls::Bytes entry(uint16_t version, tls::Bytes contents) {
  tls::Writer w;
  w.U16(version);
  // Opens a two-byte length that Close fills in once the contents are written, so it always
  // matches them.
  auto l = w.Open(2);
  w.Raw(contents);
  w.Close(l);
  return w.Out();
}

tls::Bytes list(std::vector<tls::Bytes> entries) {
  tls::Writer w;
  auto l = w.Open(2);
  // Entries go in as they are, unchecked, which lets the tests place broken ones inside a list
  // whose own length is right.
  for (const auto& e : entries) w.Raw(e);
  w.Close(l);
  return w.Out();
}

// The contents of a 0xfe0d entry up to and including the cipher suites' length.
tls::Bytes head(uint16_t suitesLen) {
  // Configuration id 7, KEM 0x0020, a key of length 2 (aa bb), then the length of the suites in
  // big-endian order: head(5) ends in 00 05.
  tls::Bytes b = {7, 0x00, 0x20, 0x00, 0x02, 0xaa, 0xbb, uint8_t(suitesLen >> 8), uint8_t(suitesLen)};
  return b;
}

TEST(ECHParserTest, ListsAndFieldErrors) {
  auto fieldErr = [](const char* f) { return "tls: malformed ECHConfig, invalid " + std::string(f) + " field"; };
  tls::Bytes good = ech::testing::EncodeECHConfig(3, tls::Bytes(32, 1), "public.test");
  tls::Bytes suites5 = head(5);
  // A suite takes four bytes, so five hold one suite and a single byte of the next, too few for
  // its KDF id.
  suites5.insert(suites5.end(), {0, 1, 0, 1, 0});
  tls::Bytes suites6 = head(6);
  // Six bytes complete the second suite's KDF id and leave nothing for its AEAD id, so the error
  // moves on by one field.
  suites6.insert(suites6.end(), {0, 1, 0, 1, 0, 1});
  struct Case {
    const char* name;
    tls::Bytes in;
    std::string err;
    size_t n = 0;
  } cases[] = {
      {"empty list", {0, 0}, "", 0},
      {"length beyond the data", {0, 5, 1, 2, 3, 4}, "tls: malformed ECHConfigList"},
      {"one byte", {0}, "tls: malformed ECHConfigList"},
      {"one entry", list({good}), "", 1},
      {"old version skipped", list({entry(0xfe0a, {1, 2, 3}), good}), "", 1},
      {"only old versions", list({entry(0xfe0a, {1, 2, 3})}), "", 0},
      {"short header", list({{0xfe, 0x0d, 0}}), "tls: malformed ECHConfig"},
      {"declared length too long", list({{0xfe, 0x0d, 0, 9, 1}}), fieldErr("length")},
      {"suites run out at kdf", list({entry(0xfe0d, suites5)}), fieldErr("cipher_suites kdf_id")},
      {"suites run out at aead", list({entry(0xfe0d, suites6)}), fieldErr("cipher_suites aead_id")},
      {"no public key", list({entry(0xfe0d, {7, 0, 0x20})}), fieldErr("public_key")},
      {"no kem", list({entry(0xfe0d, {7})}), fieldErr("kem_id")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tls::ParseECHConfigList(c.in);
    EXPECT_EQ(errorOf(r), c.err);
    if (r) {
      EXPECT_EQ(r->size(), c.n);
    }
  }
  // The skipped entry leaves no gap in the result: the good one, second in the input, is at index
  // 0.
  auto r = tls::ParseECHConfigList(list({entry(0xfe0a, {1}), good}));
  ASSERT_TRUE(r);
  const auto& c = (*r)[0];
  EXPECT_EQ(c.Version, 0xfe0d);
  EXPECT_EQ(c.ConfigID, 3);
  EXPECT_EQ(c.KemID, 0x20);
  EXPECT_EQ(c.PublicKey, tls::Bytes(32, 1));
  ASSERT_EQ(c.SymmetricCipherSuite.size(), 2u);
  EXPECT_EQ(c.SymmetricCipherSuite[1].AEADID, 3);
  EXPECT_EQ(std::string(c.PublicName.begin(), c.PublicName.end()), "public.test");
  // raw keeps the entire entry, including its version and length, and not just the contents.
  EXPECT_EQ(c.raw, good);
}

// --- server keys ---

TEST(ECHKeysTest, PEMFormat) {
  auto key = ech::testing::MakeECHKey(1, "public.test");
  std::string pem = MarshalECHKeysPEM({key, key});
  auto keys = ReadECHKeysPEM(pem);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[1].Config, key.Config);
  EXPECT_EQ((*keys)[1].PrivateKey, key.PrivateKey);
  // The text holds private keys and configurations only, so the retry mark isn't carried over and
  // is off after reading.
  EXPECT_FALSE((*keys)[1].SendAsRetry);

  auto err = [](std::string_view text) {
    auto r = ReadECHKeysPEM(text);
    return r ? std::string() : r.error().Message();
  };
  // A valid block followed by another one is refused as a whole; its keys are not used.
  EXPECT_EQ(err(pem + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), "invalid ECH keys pem");
  EXPECT_EQ(err("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), "invalid ECH keys pem");
  EXPECT_EQ(err("no pem here"), "invalid ECH keys pem");
  // An empty block passes as PEM and fails one step later, when the keys are parsed, hence the
  // different message.
  EXPECT_EQ(err("-----BEGIN ECH KEYS-----\n-----END ECH KEYS-----\n"), "parse ECH keys: empty ECH keys");
  // A private key whose length runs past the end; a config missing.
  EXPECT_EQ(err("-----BEGIN ECH KEYS-----\nAAUB\n-----END ECH KEYS-----\n"),
            "parse ECH keys: error parsing private key");
  EXPECT_EQ(err("-----BEGIN ECH KEYS-----\nAAEB\n-----END ECH KEYS-----\n"), "parse ECH keys: error parsing config");
}

TEST(ECHKeysTest, LoadFromTextFileAndReload) {
  auto dir = ca::testing::TempDir("echkeys");
  auto& paths = constant::Path();
  std::string oldHome = paths.HomeDir();
  paths.SetHomeDir(dir.string());

  tls::ServerConfig cfg;
  // Empty text means no ECH: it succeeds and leaves the callback unset.
  EXPECT_TRUE(LoadECHKey("", cfg));
  EXPECT_FALSE(cfg.GetEncryptedClientHelloKeys);

  auto k1 = ech::testing::MakeECHKey(1, "one.test"), k2 = ech::testing::MakeECHKey(2, "two.test");
  ASSERT_TRUE(LoadECHKey(MarshalECHKeysPEM({k1}), cfg));
  EXPECT_EQ(cfg.GetEncryptedClientHelloKeys()->at(0).Config, k1.Config);

  // A path outside the safe directories.
  auto r = LoadECHKey("/nonexistent-vantorel/keys.pem", cfg);
  ASSERT_FALSE(r);
  // The text could have been meant as keys or as a path, so the message names both failures.
  EXPECT_TRUE(r.error().Message().starts_with(
      "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: path is not subpath of home"))
      << r.error().Message();

  // A relative path under home, watched: a good rewrite replaces the keys, a bad one keeps them.
  ca::testing::WriteFile(dir / "ech.pem", MarshalECHKeysPEM({k1}));
  tls::ServerConfig watched;
  ASSERT_TRUE(LoadECHKey("ech.pem", watched));
  // This copy shares the loaded keys with the one in watched, so it sees every reload.
  auto get = watched.GetEncryptedClientHelloKeys;
  auto first = get();
  EXPECT_EQ(first->at(0).Config, k1.Config);
  auto waitFor = [&](const tls::Bytes& want) {
    // Polls for up to 100 * 20 ms = 2 s, because the reload happens at a time the test doesn't
    // control.
    for (int i = 0; i < 100 && get()->at(0).Config != want; ++i) std::this_thread::sleep_for(20ms);
    return get()->at(0).Config == want;
  };
  ca::testing::WriteFile(dir / "ech.pem", MarshalECHKeysPEM({k2}));
  EXPECT_TRUE(waitFor(k2.Config));
  EXPECT_EQ(first->at(0).Config, k1.Config);  // a list handed out does not change
  ca::testing::WriteFile(dir / "ech.pem", "garbage");
  // A refused reload leaves nothing to wait for, so the test gives it a fixed time and then checks
  // that k2 is still in use.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(get()->at(0).Config, k2.Config);

  watched.GetEncryptedClientHelloKeys = nullptr;
  // The watcher closes with the last copy of the callback, so both copies are cleared before the
  // home directory is restored and the files are removed.
  get = nullptr;
  paths.SetHomeDir(oldHome);
  std::filesystem::remove_all(dir);
}

TEST(ECHClientTest, ClientHandleSetsListAndVersions) {
  tls::Config c;
  c.Base.ServerName = "inner.test";
  c.MinVersion = tls::kVersionTLS12;
  c.MaxVersion = tls::kVersionTLS12;
  // A list without entries is enough here, since ClientHandle stores the bytes and leaves judging
  // them to the handshake.
  tls::Bytes list = {0, 0};
  auto r = run(ClientHandle(FixedConfig(list), Context::Background(), c));
  ASSERT_TRUE(r);
  EXPECT_EQ(c.EncryptedClientHelloConfigList, list);
  EXPECT_EQ(c.MinVersion, tls::kVersionTLS13);
  EXPECT_EQ(c.MaxVersion, tls::kVersionTLS13);

  tls::Config unset;
  // Zero stands for an unset version and not for one below TLS 1.3, so it must stay zero.
  unset.MinVersion = unset.MaxVersion = 0;
  ASSERT_TRUE(run(ClientHandle(FixedConfig(list), Context::Background(), unset)));
  EXPECT_EQ(unset.MinVersion, 0);
  EXPECT_EQ(unset.MaxVersion, 0);

  tls::Config none;
  ASSERT_TRUE(run(ClientHandle(nullptr, Context::Background(), none)));
  EXPECT_TRUE(none.EncryptedClientHelloConfigList.empty());

  auto failing = std::make_shared<Config>();
  failing->GetEncryptedClientHelloConfigList = [](const Context&, std::string) -> Task<Result<std::vector<uint8_t>>> {
    co_return Fail(Error::New("no HTTPS record"));
  };
  // Reuses c, which already holds a list from the first call: the failed look-up is reported all
  // the same.
  auto e = run(ClientHandle(failing, Context::Background(), c));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "resolve ECH config error: no HTTPS record");
}

}  // namespace
}  // namespace vantorel::ech
