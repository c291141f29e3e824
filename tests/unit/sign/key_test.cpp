#include "sign/key.h"

#include <gtest/gtest.h>

#include "sign_fixture.h"

namespace sign {
namespace {

using testing::readFile;
using testing::writeFile;

class KeyTest : public testing::SignTest {};

TEST_F(KeyTest, LoadsGeneratedKeyPairWithOneKeyId) {
  makeKeyPair("k");
  auto priv = loadPrivateKey(path("k.pem"));
  ASSERT_TRUE(priv.has_value()) << priv.error().message;
  auto pub = loadPublicKey(path("k.pub.pem"));
  ASSERT_TRUE(pub.has_value()) << pub.error().message;
  EXPECT_EQ(priv->keyId(), pub->keyId());
  EXPECT_EQ(priv->publicKey().keyId(), pub->keyId());
  EXPECT_EQ(pub->keyId().size(), 43u);  // 32 bytes, base64url without padding

  // The key id is the SHA-256 of the raw key's 32 bytes, as openssl prints them in DER: the
  // SubjectPublicKeyInfo of Ed25519 is 12 bytes of header and then the raw key.
  openssl("pkey -pubin -in " + path("k.pub.pem") + " -outform DER -out " + path("k.pub.der"));
  const std::string der = readFile(path("k.pub.der"));
  ASSERT_EQ(der.size(), 44u);
  EXPECT_EQ(pub->keyId(), keyIdOfRaw(der.substr(12)));
}

TEST_F(KeyTest, KeyIdOfPublishedTestKey) {
  // Computed with Python's hashlib from the raw key.
  auto pub = parsePublicKey(testing::kTestPublicPem);
  ASSERT_TRUE(pub.has_value()) << pub.error().message;
  EXPECT_EQ(pub->keyId(), "sWwtG-rRJiY5dk_bDuTTd0WZM2vUk0BM2ksRNsWfIGI");
  EXPECT_EQ(parsePrivateKey(testing::kTestPrivatePem)->keyId(), pub->keyId());
}

// Each refusal names its cause, and no message carries a line of the key file.
TEST_F(KeyTest, RefusalsNameTheCauseAndNeverTheKey) {
  makeKeyPair("ed");
  openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + path("rsa.pem"));
  openssl("pkey -in " + path("rsa.pem") + " -traditional -out " + path("rsa-legacy.pem"));
  openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + path("ec.pem"));
  openssl("genpkey -algorithm X25519 -out " + path("x25519.pem"));
  openssl("genpkey -algorithm ed25519 -aes-256-cbc -pass pass:secret -out " + path("enc.pem"));
  openssl("pkey -in " + path("rsa.pem") + " -pubout -out " + path("rsa.pub.pem"));
  writeFile(path("empty"), "");
  writeFile(path("text"), "just some text\n");
  writeFile(path("big"), std::string(70 * 1024, 'A'));
  // A PEM private key whose base64 is damaged.
  std::string damaged = readFile(path("ed.pem"));
  damaged[40] = damaged[40] == 'A' ? 'B' : 'A';
  damaged.insert(35, "!!");
  writeFile(path("damaged.pem"), damaged);
  std::filesystem::create_directory(path("dir"));

  struct Case {
    const char* file;
    bool isPrivate;
    const char* message;  // a part of the error message
  };
  const Case cases[] = {
      {"missing.pem", true, "missing.pem: no such file or directory"},
      {"dir", true, "is a directory"},
      {"empty", true, "not PEM"},
      {"text", true, "not PEM"},
      {"big", true, "larger than 64 KiB"},
      {"rsa.pem", true, "the key is RSA, not Ed25519"},
      {"rsa-legacy.pem", true, "the key is RSA, not Ed25519"},
      {"ec.pem", true, "the key is EC (prime256v1), not Ed25519"},
      {"x25519.pem", true, "the key is X25519, not Ed25519"},
      {"enc.pem", true, "the key is encrypted"},
      {"damaged.pem", true, "does not decode"},
      {"ed.pub.pem", true, "the PEM block is \"PUBLIC KEY\", not \"PRIVATE KEY\""},
      {"ed.pem", false, "the PEM block is \"PRIVATE KEY\", not \"PUBLIC KEY\""},
      {"rsa.pub.pem", false, "the key is RSA, not Ed25519"},
      {"text", false, "not PEM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = path(c.file);
    const std::string message =
        c.isPrivate ? loadPrivateKey(file).error().message : loadPublicKey(file).error().message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_NE(message.find(file), std::string::npos) << message;
    std::istringstream lines(std::filesystem::is_regular_file(file) ? readFile(file) : "");
    for (std::string line; std::getline(lines, line);) {
      if (line.size() >= 8 && !line.starts_with("-----")) {
        EXPECT_EQ(message.find(line.substr(0, 8)), std::string::npos) << message;
      }
    }
  }
}

TEST_F(KeyTest, ParsesPemTextWithOtherBlocksAround) {
  makeKeyPair("k");
  auto key = parsePrivateKey("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                             readFile(path("k.pem")));
  ASSERT_TRUE(key.has_value()) << key.error().message;
  EXPECT_EQ(key->keyId(), loadPublicKey(path("k.pub.pem"))->keyId());
}

}  // namespace
}  // namespace sign
