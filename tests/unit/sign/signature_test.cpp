#include <gtest/gtest.h>

#include <functional>

#include "sign/base64.h"
#include "sign/signature_base.h"
#include "sign/signer.h"
#include "sign/verifier.h"
#include "sign_fixture.h"

namespace sign {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;
using testing::readFile;
using testing::writeFile;

const sys_seconds kNow{seconds(1'800'000'000)};
const std::string kBody = R"({"product":"orbit","version":"2.4.1"})";

TEST(ContentDigestTest, MatchesPublishedValues) {
  // The body of RFC 9421's example requests, and the empty body.
  EXPECT_EQ(contentDigest(R"({"hello": "world"})"),
            "sha-256=:X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=:");
  EXPECT_EQ(contentDigest(""), "sha-256=:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=:");
}

// RFC 9421 B.2.6: Ed25519 signatures are deterministic, so base and signature match the
// published ones byte for byte.
TEST(SignatureBaseTest, ReproducesPublishedEd25519Vector) {
  auto key = parsePrivateKey(testing::kTestPrivatePem);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  const std::vector<Component> covered = {{"date", "Tue, 20 Apr 2021 02:07:55 GMT"},
                                          {"@method", "POST"},
                                          {"@path", "/foo"},
                                          {"@authority", "example.com"},
                                          {"content-type", "application/json"},
                                          {"content-length", "18"}};
  const std::string params = signatureParams(
      covered, {{"created", sf::integer(1618884473)}, {"keyid", sf::string("test-key-ed25519")}});
  EXPECT_EQ(params, R"(("date" "@method" "@path" "@authority" "content-type" "content-length"))"
                    R"(;created=1618884473;keyid="test-key-ed25519")");
  const std::string base = signatureBase(covered, params);
  EXPECT_EQ(base,
            "\"date\": Tue, 20 Apr 2021 02:07:55 GMT\n"
            "\"@method\": POST\n"
            "\"@path\": /foo\n"
            "\"@authority\": example.com\n"
            "\"content-type\": application/json\n"
            "\"content-length\": 18\n"
            "\"@signature-params\": " +
                params);
  const std::string signature = signEd25519(*key, base);
  EXPECT_EQ(
      base64(signature),
      "wqcAqbmYJ2ji2glfAMaRy4gruYYnx2nEFN2HN6jrnDnQCK1u02Gb04v9EDgwUPiu4A0w6vuQv5lIp5WPpBKRCw==");
  EXPECT_TRUE(verifyEd25519(key->publicKey(), base, signature));
  EXPECT_FALSE(verifyEd25519(key->publicKey(), base + " ", signature));
}

class SignerTest : public testing::SignTest {
 protected:
  void SetUp() override {
    SignTest::SetUp();
    makeKeyPair("a");
    makeKeyPair("b");
    signer_.emplace(*loadPrivateKey(path("a.pem")), seconds(3600));
    publicA_.emplace(*loadPublicKey(path("a.pub.pem")));
    publicB_.emplace(*loadPublicKey(path("b.pub.pem")));
  }

  // Writes the pieces of an answer where independent.py reads them.
  void writeAnswer(int status, std::string_view body, const SignedHeaders& h) {
    writeFile(path("status"), std::to_string(status));
    writeFile(path("body"), body);
    writeFile(path("content-digest"), h.contentDigest);
    writeFile(path("signature-input"), h.signatureInput);
    writeFile(path("signature"), h.signature);
    std::filesystem::remove(path("manifest-revision"));
    if (!h.revision.empty()) writeFile(path("manifest-revision"), h.revision);
  }

  // independent.py's verdict on the answer last written, for the signature label.
  testing::CommandResult independentVerdict(const std::string& publicKey,
                                            const std::string& label = "sig1") {
    return testing::independent("verify " + dir_ + " " + path(publicKey) + " " +
                                std::to_string(kNow.time_since_epoch().count()) + " " + label);
  }

  std::optional<Signer> signer_;
  std::optional<PublicKey> publicA_, publicB_;
};

TEST_F(SignerTest, HeadersHaveTheirExactForm) {
  const SignedHeaders h = signer_->sign(200, kBody, kNow);
  EXPECT_EQ(h.contentDigest, contentDigest(kBody));
  EXPECT_EQ(h.signatureInput,
            "sig1=(\"@status\" \"content-digest\");created=1800000000;expires=1800003600;keyid=\"" +
                signer_->keyId() + "\";alg=\"ed25519\"");
  ASSERT_TRUE(h.signature.starts_with("sig1=:") && h.signature.ends_with(":")) << h.signature;
  EXPECT_EQ(decodeBase64(h.signature.substr(6, h.signature.size() - 7))->size(), 64u);
  EXPECT_EQ(h.created, kNow);
  EXPECT_EQ(h.expires, kNow + seconds(3600));
}

// Python's cryptography, with its own base built from the header values, accepts what we
// sign; so does the openssl command line over the base written out by hand.
TEST_F(SignerTest, IndependentVerifiersAcceptTheSignature) {
  const std::pair<int, std::string> answers[] = {
      {200, kBody}, {304, kBody}, {200, ""}, {200, "{\"name\":\"caf\xc3\xa9\"}\n"}};
  for (const auto& [status, body] : answers) {
    SCOPED_TRACE(std::to_string(status) + " " + body);
    const SignedHeaders h = signer_->sign(status, body, kNow);
    writeAnswer(status, body, h);
    const auto r = testing::independent("verify " + dir_ + " " + path("a.pub.pem") + " " +
                                        std::to_string(kNow.time_since_epoch().count()));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "ok\n");
  }

  // The checker does refuse: a changed status, the wrong key, a time past expiry.
  const SignedHeaders h = signer_->sign(200, kBody, kNow);
  writeAnswer(304, kBody, h);
  EXPECT_EQ(testing::independent("verify " + dir_ + " " + path("a.pub.pem") + " 1800000000").status,
            1);
  writeAnswer(200, kBody, h);
  EXPECT_EQ(testing::independent("verify " + dir_ + " " + path("b.pub.pem") + " 1800000000").status,
            1);
  EXPECT_EQ(testing::independent("verify " + dir_ + " " + path("a.pub.pem") + " 1800003601").status,
            1);

  writeFile(path("base"), "\"@status\": 200\n\"content-digest\": " + h.contentDigest +
                              "\n\"@signature-params\": " + h.signatureInput.substr(5));
  writeFile(path("sig"), *decodeBase64(h.signature.substr(6, h.signature.size() - 7)));
  const std::string verify = "pkeyutl -verify -rawin -pubin -inkey ";
  openssl(verify + path("a.pub.pem") + " -in " + path("base") + " -sigfile " + path("sig"));
  EXPECT_NE(testing::run("openssl " + verify + path("b.pub.pem") + " -in " + path("base") +
                         " -sigfile " + path("sig"))
                .status,
            0);
}

// What Python signs, in another component order and with a parameter of its own, verifies.
TEST_F(SignerTest, VerifiesSignaturesMadeElsewhere) {
  for (const char* options : {"", "reversed", "reversed nonce"}) {
    SCOPED_TRACE(options);
    writeFile(path("status"), "200");
    writeFile(path("body"), kBody);
    const auto r = testing::independent("sign " + dir_ + " " + path("a.pem") + " 1800000000 " +
                                        "1800000600 " + options);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string digest = readFile(path("content-digest"));
    const std::string input = readFile(path("signature-input"));
    const std::string signature = readFile(path("signature"));
    auto ok = verifyAnswer(*publicA_, {200, kBody, digest, input, signature}, kNow);
    ASSERT_TRUE(ok.has_value()) << ok.error().message << "\n" << input;
    EXPECT_EQ(ok->created, kNow);
    EXPECT_EQ(ok->expires, kNow + seconds(600));
    EXPECT_EQ(ok->keyId, publicA_->keyId());
    EXPECT_FALSE(verifyAnswer(*publicA_, {304, kBody, digest, input, signature}, kNow));
  }
}

std::string replaced(std::string s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << s;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// A received answer that owns its text, changed by one case of the table.
struct Answer {
  int status = 200;
  std::string body, contentDigest, signatureInput, signature;
  sys_seconds now = kNow;
  bool otherKey = false;
};

TEST_F(SignerTest, VerifierAcceptsAndRefusesWithDistinctReasons) {
  const SignedHeaders good = signer_->sign(200, kBody, kNow);
  const Signer signerB(*loadPrivateKey(path("b.pem")), seconds(3600));
  const SignedHeaders byB = signerB.sign(200, kBody, kNow);
  const SignedHeaders backwards =
      Signer(*loadPrivateKey(path("a.pem")), seconds(-10)).sign(200, kBody, kNow);
  const std::string keyA = signer_->keyId();
  const std::string params = "created=1800000000;expires=1800003600;keyid=\"" + keyA + "\"";
  const std::string covered = R"(("@status" "content-digest"))";

  struct Case {
    const char* name;
    std::function<void(Answer&)> change;
    const char* reason;  // empty: accepted
  };
  const Case cases[] = {
      {"as signed", [](Answer&) {}, ""},
      {"at expiry", [](Answer& a) { a.now = kNow + seconds(3600); }, ""},
      {"created within the skew", [](Answer& a) { a.now = kNow - seconds(60); }, ""},
      {"white space around the values",
       [](Answer& a) {
         a.contentDigest = "\t" + a.contentDigest + " ";
         a.signatureInput = " " + a.signatureInput + "\t";
       },
       ""},
      {"digest among others",
       [](Answer& a) { a.contentDigest = "sha-512=:AAAA:, " + a.contentDigest; },
       "does not verify"},
      {"tampered body", [](Answer& a) { a.body += " "; }, "the body does not match Content-Digest"},
      {"tampered body with its digest",
       [](Answer& a) {
         a.body += " ";
         a.contentDigest = contentDigest(a.body);
       },
       "the signature does not verify"},
      {"other status", [](Answer& a) { a.status = 304; }, "the signature does not verify"},
      {"wrong key", [](Answer& a) { a.otherKey = true; }, "key id mismatch"},
      {"other key, our key id",
       [&](Answer& a) {
         a.signatureInput = replaced(byB.signatureInput, signerB.keyId(), keyA);
         a.signature = byB.signature;
       },
       "the signature does not verify"},
      {"expired", [](Answer& a) { a.now = kNow + seconds(3601); }, "the signature expired at"},
      {"created in the future", [](Answer& a) { a.now = kNow - seconds(61); },
       "created in the future"},
      {"expires before created",
       [&](Answer& a) {
         a.signatureInput = backwards.signatureInput;
         a.signature = backwards.signature;
       },
       "before it was created"},
      {"no Signature-Input", [](Answer& a) { a.signatureInput = " "; },
       "no Signature-Input header"},
      {"no Signature", [](Answer& a) { a.signature = ""; }, "no Signature header"},
      {"no Content-Digest", [](Answer& a) { a.contentDigest = ""; }, "no Content-Digest header"},
      {"Signature-Input cut", [](Answer& a) { a.signatureInput.resize(20); },
       "Signature-Input is malformed"},
      {"Signature cut", [](Answer& a) { a.signature.pop_back(); }, "Signature is malformed"},
      {"Content-Digest cut", [](Answer& a) { a.contentDigest.pop_back(); },
       "Content-Digest is malformed"},
      {"Signature-Input other label",
       [](Answer& a) { a.signatureInput = replaced(a.signatureInput, "sig1=", "sig2="); },
       "Signature has no sig2"},
      {"Signature other label",
       [](Answer& a) { a.signature = replaced(a.signature, "sig1=", "sig2="); },
       "Signature has no sig1"},
      {"sig1 an item", [](Answer& a) { a.signatureInput = "sig1=1"; }, "is not an inner list"},
      {"covers only the status",
       [&](Answer& a) { a.signatureInput = "sig1=(\"@status\");" + params; },
       "does not cover \"content-digest\""},
      {"covers a field not checked",
       [&](Answer& a) {
         a.signatureInput = R"(sig1=("@status" "content-digest" "date");)" + params;
       },
       "\"date\" is not one this client checks"},
      {"covers a component twice",
       [&](Answer& a) { a.signatureInput = R"(sig1=("@status" "@status");)" + params; },
       "\"@status\" is listed twice"},
      {"component with parameters",
       [&](Answer& a) { a.signatureInput = R"(sig1=("@status" "content-digest";sf);)" + params; },
       "\"content-digest\" has parameters"},
      {"component a token",
       [&](Answer& a) { a.signatureInput = R"(sig1=(status "content-digest");)" + params; },
       "a covered component is not a string"},
      {"no created",
       [&](Answer& a) { a.signatureInput = replaced(a.signatureInput, "created=", "made="); },
       "the signature has no created"},
      {"created not an integer",
       [&](Answer& a) {
         a.signatureInput = replaced(a.signatureInput, "created=1800000000", "created=\"1\"");
       },
       "created is not an integer"},
      {"no expires",
       [&](Answer& a) { a.signatureInput = replaced(a.signatureInput, "expires=", "ends="); },
       "the signature has no expires"},
      {"no keyid",
       [&](Answer& a) { a.signatureInput = replaced(a.signatureInput, "keyid=", "kid="); },
       "no keyid string"},
      {"other alg",
       [&](Answer& a) {
         a.signatureInput = replaced(a.signatureInput, "\"ed25519\"", "\"rsa-pss-sha512\"");
       },
       "alg is not \"ed25519\""},
      {"signature an integer", [](Answer& a) { a.signature = "sig1=7"; }, "not a byte sequence"},
      {"signature too short", [](Answer& a) { a.signature = "sig1=:AAAA:"; },
       "the signature is 3 bytes long"},
      {"digest of another algorithm only", [](Answer& a) { a.contentDigest = "sha-512=:AAAA:"; },
       "Content-Digest has no sha-256"},
      {"digest too short", [](Answer& a) { a.contentDigest = "sha-256=:AAAA:"; },
       "not a 32-byte byte sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a{.body = kBody,
             .contentDigest = good.contentDigest,
             .signatureInput = good.signatureInput,
             .signature = good.signature};
    c.change(a);
    auto r =
        verifyAnswer(a.otherKey ? *publicB_ : *publicA_,
                     {a.status, a.body, a.contentDigest, a.signatureInput, a.signature}, a.now);
    if (std::string_view(c.reason).empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << r.error().message;
  }
}

// Two keys: one signature each, in the keys' order, over the same components and parameters;
// each verifies independently with its own key alone, and the revision is covered.
TEST_F(SignerTest, SeveralKeysSignEachWithItsLabel) {
  const auto two =
      Signer::make({*loadPrivateKey(path("a.pem")), *loadPrivateKey(path("b.pem"))}, seconds(3600));
  ASSERT_TRUE(two.has_value()) << two.error().message;
  for (const std::optional<int64_t> revision :
       {std::optional<int64_t>{}, std::optional<int64_t>{42}}) {
    SCOPED_TRACE(revision.value_or(-1));
    const SignedHeaders h = two->sign(200, kBody, kNow, revision);
    const std::string covered = revision ? R"(("@status" "content-digest" "manifest-revision"))"
                                         : R"(("@status" "content-digest"))";
    const std::string params = ";created=1800000000;expires=1800003600;keyid=\"";
    EXPECT_EQ(h.signatureInput, "sig1=" + covered + params + publicA_->keyId() +
                                    "\";alg=\"ed25519\", sig2=" + covered + params +
                                    publicB_->keyId() + "\";alg=\"ed25519\"");
    EXPECT_EQ(h.revision, revision ? "42" : "");
    writeAnswer(200, kBody, h);
    EXPECT_EQ(independentVerdict("a.pub.pem", "sig1").output, "ok\n");
    EXPECT_EQ(independentVerdict("b.pub.pem", "sig2").output, "ok\n");
    EXPECT_NE(independentVerdict("b.pub.pem", "sig1").output, "ok\n");
    if (revision) {
      writeFile(path("manifest-revision"), "41");
      EXPECT_NE(independentVerdict("a.pub.pem", "sig1").output, "ok\n");
    }
  }

  const auto key = [&](const char* name) { return *loadPrivateKey(path(name)); };
  makeKeyPair("c");
  struct Refused {
    std::vector<PrivateKey> keys;
    const char* reason;
  };
  const Refused refused[] = {
      {{}, "no key"},
      {{key("a.pem"), key("b.pem"), key("a.pem")}, "key 3 is key 1 again"},
      {{key("a.pem"), key("b.pem"), key("c.pem"), key("b.pem"), key("c.pem")}, "5 keys"},
  };
  for (const Refused& r : refused) {
    auto s = Signer::make(r.keys, seconds(60));
    ASSERT_FALSE(s.has_value()) << r.reason;
    EXPECT_NE(s.error().message.find(r.reason), std::string::npos) << s.error().message;
  }
}

// Which signature of an answer passes with which keys; a lost or forged signature beside a
// good one does no harm; a revision counts only when it is covered.
TEST_F(SignerTest, VerifierPicksASignatureOfAKeyItHas) {
  makeKeyPair("c");
  const PublicKey publicC = *loadPublicKey(path("c.pub.pem"));
  const auto two = *Signer::make({*loadPrivateKey(path("a.pem")), *loadPrivateKey(path("b.pem"))},
                                 seconds(3600));
  const SignedHeaders h = two.sign(200, kBody, kNow, 7);
  const std::string sig1 = h.signature.substr(0, h.signature.find(", "));
  const std::string sig2 = h.signature.substr(h.signature.find(", ") + 2);
  const SignedHeaders plain = signer_->sign(200, kBody, kNow);

  struct Case {
    const char* name;
    std::vector<PublicKey> keys;
    std::string signature, revision, signatureInput;
    const char* outcome;  // the label that passes, or the fault
  };
  const Case cases[] = {
      {"first key", {*publicA_}, h.signature, "7", h.signatureInput, "sig1"},
      {"second key", {*publicB_}, h.signature, "7", h.signatureInput, "sig2"},
      {"either, in the answer's order",
       {*publicB_, *publicA_},
       h.signature,
       "7",
       h.signatureInput,
       "sig1"},
      {"first signature damaged",
       {*publicA_, *publicB_},
       replaced(sig1, sig1.substr(6, 4), "AAAA") + ", " + sig2,
       "7",
       h.signatureInput,
       "sig2"},
      {"only the damaged one's key",
       {*publicA_},
       replaced(sig1, sig1.substr(6, 4), "AAAA") + ", " + sig2,
       "7",
       h.signatureInput,
       "the signature does not verify"},
      {"no key of the answer", {publicC}, h.signature, "7", h.signatureInput, "key id mismatch"},
      {"revision changed",
       {*publicA_, *publicB_},
       h.signature,
       "8",
       h.signatureInput,
       "the signature does not verify"},
      {"revision not a number",
       {*publicA_},
       h.signature,
       "7a",
       h.signatureInput,
       "not a whole number"},
      {"revision header gone",
       {*publicA_},
       h.signature,
       "",
       h.signatureInput,
       "no Manifest-Revision header"},
      {"a revision not covered", {*publicA_}, plain.signature, "9", plain.signatureInput, "sig1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verifyAnswer(
        c.keys, {200, kBody, h.contentDigest, c.signatureInput, c.signature, c.revision}, kNow);
    const std::string_view outcome = c.outcome;
    if (outcome.starts_with("sig")) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->label, outcome);
      EXPECT_EQ(r->revision,
                c.signatureInput == h.signatureInput ? std::optional<int64_t>(7) : std::nullopt);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(c.outcome), std::string::npos) << r.error().message;
  }
}

TEST_F(SignerTest, RenewalIsDueAtHalfTheLifetime) {
  const SignedHeaders h = signer_->sign(200, kBody, kNow);
  EXPECT_FALSE(signer_->renewalDue(h, kNow));
  EXPECT_FALSE(signer_->renewalDue(h, kNow + seconds(1799)));
  EXPECT_TRUE(signer_->renewalDue(h, kNow + seconds(1800)));
  EXPECT_TRUE(signer_->renewalDue(h, kNow - seconds(1)));  // the clock went back
}

}  // namespace
}  // namespace sign
