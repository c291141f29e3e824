#include "sign/jwk.h"

#include <gtest/gtest.h>

#include "sign_fixture.h"

namespace sign {
namespace {

// RFC 8037 A.1 and A.2: the example Ed25519 key, its private half as PKCS#8 PEM.
constexpr std::string_view kExamplePrivatePem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::string_view kExampleX = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";

TEST(JwkTest, WritesTheOkpFormInOrder) {
  const PublicKey example = parsePrivateKey(kExamplePrivatePem)->publicKey();
  const PublicKey other = parsePrivateKey(testing::kTestPrivatePem)->publicKey();
  const std::vector<PublicKey> keys = {example, other};
  const std::string set = jwkSet(keys);
  EXPECT_EQ(set.substr(0, set.find("},") + 1),
            R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":")" + std::string(kExampleX) +
                R"(","kid":")" + example.keyId() + R"(","use":"sig","alg":"EdDSA"})");
  auto back = parseJwkSet(set);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].keyId(), example.keyId());
  EXPECT_EQ((*back)[1].keyId(), other.keyId());
  EXPECT_EQ((*back)[1].raw(), other.raw());
}

TEST(JwkTest, ReadsOnlyWhatItCanTrust) {
  const PublicKey example = parsePrivateKey(kExamplePrivatePem)->publicKey();
  const std::string x(kExampleX);
  const std::string good = R"({"kty":"OKP","crv":"Ed25519","x":")" + x + R"("})";
  struct Case {
    std::string text;
    const char* fault;  // empty: read, giving the example key alone
  };
  const Case cases[] = {
      {R"({"keys":[)" + good + "]}", ""},
      {R"({"keys":[{"kty":"RSA","n":"AQAB","e":"AQAB"},)" + good + "]}", ""},
      {R"({"keys":[{"kty":"OKP","crv":"X25519","x":"AAAA"},)" + good + "]}", ""},
      {R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":")" + x + R"(","kid":")" + example.keyId() +
           R"(","use":"sig","alg":"EdDSA"}]})",
       ""},
      {"[]", "no \"keys\" array"},
      {R"({"keys":{}})", "no \"keys\" array"},
      {R"({"keys":[]})", "holds no Ed25519 key"},
      {R"({"keys":[{"kty":"RSA"}]})", "holds no Ed25519 key"},
      {R"({"keys":[)" + good + "] x", "not JSON"},
      {R"({"keys":[7]})", "key 1: not an object"},
      {R"({"keys":[{"kty":"OKP","crv":"Ed25519"}]})", "key 1: no \"x\""},
      {R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":7}]})", "\"x\" is not a string"},
      {R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":")" + x + R"(="}]})", "not unpadded base64url"},
      {R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":"AAAA"}]})", "32 bytes, not 3"},
      {R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":")" + x + R"(","kid":"k1"}]})",
       "\"kid\" is \"k1\""},
      {R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":")" + x + R"(","use":"enc"}]})",
       "\"use\" is \"enc\""},
      {R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":")" + x + R"(","alg":"ES256"}]})",
       "\"alg\" is \"ES256\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto keys = parseJwkSet(c.text);
    if (std::string_view(c.fault).empty()) {
      ASSERT_TRUE(keys.has_value()) << keys.error().message;
      ASSERT_EQ(keys->size(), 1u);
      EXPECT_EQ(keys->front().keyId(), example.keyId());
      continue;
    }
    ASSERT_FALSE(keys.has_value());
    EXPECT_NE(keys.error().message.find(c.fault), std::string::npos) << keys.error().message;
  }
}

class JwkFileTest : public testing::SignTest {};

// Python's cryptography reads the set's members as the same keys as the PEM files; a client
// is given either form.
TEST_F(JwkFileTest, TheSetIsThePemKeysForOthersAndForUs) {
  makeKeyPair("a");
  makeKeyPair("b");
  const std::vector<PublicKey> keys = {*loadPublicKey(path("a.pub.pem")),
                                       *loadPublicKey(path("b.pub.pem"))};
  testing::writeFile(path("keys.json"), "\n " + jwkSet(keys));
  const auto r = testing::independent("jwk " + path("keys.json") + " " + path("a.pub.pem") + " " +
                                      path("b.pub.pem"));
  EXPECT_EQ(r.output, "ok\n");
  EXPECT_NE(testing::independent("jwk " + path("keys.json") + " " + path("b.pub.pem") + " " +
                                 path("a.pub.pem"))
                .status,
            0);

  for (const char* file : {"keys.json", "a.pub.pem"}) {
    auto loaded = loadVerifyKeys(path(file));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(loaded->front().keyId(), keys.front().keyId()) << file;
    EXPECT_EQ(loaded->size(), std::string_view(file) == "keys.json" ? 2u : 1u);
  }
  testing::writeFile(path("bad.json"), R"({"keys":[]})");
  auto bad = loadVerifyKeys(path("bad.json"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find(path("bad.json") + ": "), std::string::npos);
  EXPECT_FALSE(loadVerifyKeys(path("a.pem")).has_value());  // a private key is no verify key
}

}  // namespace
}  // namespace sign
