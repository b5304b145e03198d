// HMAC-SHA256, comparison and random bytes from the platform's library; the
// same cases run on POSIX (OpenSSL) and under wine (CNG).
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/seal_vectors.hpp"

namespace tarnwick::platform {
namespace {

using testing::fromHex;
using testing::vectorBytes;
std::string hex(ByteView bytes) { return testing::toHex(bytes); }

// Key agreement under wine's CNG (before wine 9) is a stub; the real
// Windows and OpenSSL both have it.
#define SKIP_WITHOUT_KEY_AGREEMENT(result)                                          \
  if (!(result) && (result).error().is(keyAgreementUnavailable())) {               \
    GTEST_SKIP() << "this system's library has no key agreement: " << (result).error().message(); \
  }

TEST(Crypto, HMACSHA256KnownAnswers) {
  struct Case {
    std::string key, message, digest;
  };
  const Case cases[] = {
      // RFC 4231, test cases 1, 2 and 6 (a key longer than the block).
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // An empty key and an empty message are both valid input.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    auto digest = hmacSHA256(asBytes(c.key), asBytes(c.message));
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(hex(*digest), c.digest) << c.message;
  }
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual(asBytes(""), asBytes("")));
  EXPECT_TRUE(constantTimeEqual(asBytes("same bytes"), asBytes("same bytes")));
  EXPECT_FALSE(constantTimeEqual(asBytes("same bytes"), asBytes("same byteS")));
  EXPECT_FALSE(constantTimeEqual(asBytes("Same bytes"), asBytes("same bytes")));
  EXPECT_FALSE(constantTimeEqual(asBytes("short"), asBytes("shorter")));
  EXPECT_FALSE(constantTimeEqual(asBytes(""), asBytes("x")));
}

TEST(Crypto, SecureRandomGivesTheLengthAskedAndFreshBytes) {
  auto empty = secureRandom(0);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  auto a = secureRandom(32), b = secureRandom(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);  // two equal 256-bit draws would mean a broken source
  auto large = secureRandom(100000);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->size(), 100000u);
  EXPECT_NE(std::count(large->begin(), large->end(), std::uint8_t{0}), 100000);
}

TEST(Crypto, SHA256KnownAnswers) {
  // FIPS 180-2 examples.
  auto abc = sha256(asBytes("abc"));
  ASSERT_TRUE(abc) << abc.error().message();
  EXPECT_EQ(hex(*abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto empty = sha256(asBytes(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(hex(*empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, HKDFSHA256KnownAnswers) {
  struct Case {
    std::string name;
    Bytes ikm, salt, info;
    std::size_t length;
    std::string okm;
  };
  auto range = [](int from, int to) {
    Bytes out;
    for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
    return out;
  };
  const Case cases[] = {
      // RFC 5869, appendix A, test cases 1 to 3 (3: no salt, no info).
      {"rfc 5869 case 1", Bytes(22, 0x0b), range(0, 13), range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"rfc 5869 case 2 (several expand steps)", range(0, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"rfc 5869 case 3", Bytes(22, 0x0b), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = hkdfSHA256(c.salt, c.ikm, c.info, c.length);
    ASSERT_TRUE(okm) << c.name << ": " << okm.error().message();
    EXPECT_EQ(hex(*okm), c.okm) << c.name;
  }
}

TEST(Crypto, AES256GCMKnownAnswers) {
  struct Case {
    std::string name, key, nonce, aad, plaintext, sealed;
  };
  const Case cases[] = {
      // McGrew and Viega's GCM test vectors, cases 14 and 16 (AES-256).
      {"gcm case 14", std::string(64, '0'), std::string(24, '0'), "", std::string(32, '0'),
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"gcm case 16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    auto aead = AES256GCM::create(fromHex(c.key));
    ASSERT_TRUE(aead) << aead.error().message();
    const Bytes nonce = fromHex(c.nonce), aad = fromHex(c.aad), plaintext = fromHex(c.plaintext);
    Bytes sealed(plaintext.size() + kAESGCMTagSize);
    auto done = aead->seal(nonce, aad, plaintext, sealed);
    ASSERT_TRUE(done) << c.name << ": " << done.error().message();
    EXPECT_EQ(hex(sealed), c.sealed) << c.name;

    Bytes opened(plaintext.size());
    auto open = aead->open(nonce, aad, sealed, opened);
    ASSERT_TRUE(open) << c.name << ": " << open.error().message();
    EXPECT_EQ(opened, plaintext) << c.name;

    // Any changed bit, in the ciphertext, the tag or the additional data,
    // and a wrong nonce, fail to open.
    for (std::size_t at : {std::size_t{0}, sealed.size() - 1}) {
      Bytes tampered = sealed;
      tampered[at] ^= 0x80;
      auto refused = aead->open(nonce, aad, tampered, opened);
      ASSERT_FALSE(refused) << c.name << " byte " << at;
      EXPECT_EQ(refused.error().message(), "message authentication failed");
    }
    Bytes otherAAD = aad;
    otherAAD.push_back(0);
    EXPECT_FALSE(aead->open(nonce, otherAAD, sealed, opened)) << c.name;
    Bytes otherNonce = nonce;
    otherNonce[11] ^= 1;
    EXPECT_FALSE(aead->open(otherNonce, aad, sealed, opened)) << c.name;
  }
}

TEST(Crypto, P256KeyAgreementKnownAnswer) {
  // NIST CAVS ECC CDH primitive test, P-256, count 0.
  auto own = P256KeyPair::fromKeys(
      fromHex("7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534"),
      fromHex("04ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230"
              "28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141"));
  ASSERT_TRUE(own) << own.error().message();
  auto shared = own->agree(fromHex("04700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287"
                                   "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac"));
  SKIP_WITHOUT_KEY_AGREEMENT(shared);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(hex(*shared), "46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b");
}

TEST(Crypto, P256RefusesPointsOffTheCurve) {
  auto own = P256KeyPair::generate();
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->publicKey().size(), kP256PublicKeySize);
  EXPECT_EQ(own->publicKey()[0], 0x04);
  Bytes offCurve = own->publicKey();
  offCurve[64] ^= 1;  // Y changed: no longer on the curve
  const Bytes refused[] = {offCurve, Bytes(65, 0), Bytes{0x04}, Bytes(own->publicKey().begin(), own->publicKey().begin() + 33)};
  for (const auto& point : refused) EXPECT_FALSE(own->agree(point)) << hex(point);
}

TEST(Crypto, P256FreshPairsAgree) {
  auto a = P256KeyPair::generate(), b = P256KeyPair::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->publicKey(), b->publicKey());
  auto ab = a->agree(b->publicKey());
  SKIP_WITHOUT_KEY_AGREEMENT(ab);
  auto ba = b->agree(a->publicKey());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_EQ(ab->size(), 32u);
}

// The primitives on the shared sealed-session vectors, which an
// independent implementation made.
TEST(Crypto, SealVectorsPrimitives) {
  const auto& v = testing::sealVectors();
  auto client = P256KeyPair::fromKeys(vectorBytes(v, "clientPrivate"), vectorBytes(v, "clientPublic"));
  auto agent = P256KeyPair::fromKeys(vectorBytes(v, "agentPrivate"), vectorBytes(v, "agentPublic"));
  ASSERT_TRUE(client && agent);
  EXPECT_EQ(hex(client->publicKey()), v.at("clientPublic").as_string());

  auto hash = sha256(vectorBytes(v, "transcript"));
  ASSERT_TRUE(hash);
  EXPECT_EQ(hex(*hash), v.at("transcriptHash").as_string());

  const Bytes secret = vectorBytes(v, "secret"), z = vectorBytes(v, "sharedSecret");
  auto prk = hmacSHA256(secret, z);
  ASSERT_TRUE(prk);
  EXPECT_EQ(hex(*prk), v.at("prk").as_string());
  auto info = [&](std::string_view label) {
    Bytes out(label.begin(), label.end());
    out.insert(out.end(), hash->begin(), hash->end());
    return out;
  };
  auto proof = hkdfSHA256(secret, z, info("tarnwick-seal-v1 agent proof"), 32);
  ASSERT_TRUE(proof);
  EXPECT_EQ(hex(*proof), v.at("agentProof").as_string());

  auto shared = client->agree(agent->publicKey());
  SKIP_WITHOUT_KEY_AGREEMENT(shared);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(*shared, z);
  auto otherWay = agent->agree(client->publicKey());
  ASSERT_TRUE(otherWay);
  EXPECT_EQ(*otherWay, z);
}

}  // namespace
}  // namespace tarnwick::platform
