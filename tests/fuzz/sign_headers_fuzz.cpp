// Signature headers: a structured-field dictionary that parses is serialised to text that
// parses to the same dictionary and serialises to the same text again; the verifier takes
// any status line, Signature-Input, Signature, Content-Digest and body without harm, and an
// answer it accepts is refused once its body changes.
// Input: the whole bytes as one field value, and also split on the first four line feeds
// into status, Signature-Input, Signature, Content-Digest and the body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "sign/structured_field.h"
#include "sign/verifier.h"

namespace {

// The published Ed25519 test key of RFC 9421; the seeds are signed with it.
const sign::PublicKey& testKey() {
  static const sign::PublicKey key = *sign::parsePublicKey(
      "-----BEGIN PUBLIC KEY-----\n"
      "MCowBQYDK2VwAyEAJrQLj5P/89iXES9+vFgrIy29clF9CC/oPPsw3c5D0bs=\n"
      "-----END PUBLIC KEY-----\n");
  return key;
}

void checkDictionary(std::string_view text) {
  auto dict = sign::sf::parseDictionary(text);
  if (!dict) {
    FUZZ_CHECK(!dict.error().message.empty());
    return;
  }
  const std::string written = sign::sf::serialize(*dict);
  auto back = sign::sf::parseDictionary(written);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *dict);
  FUZZ_CHECK(sign::sf::serialize(*back) == written);
}

std::string_view nextLine(std::string_view& rest) {
  const size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

void checkVerifier(std::string_view input) {
  const std::string_view status = nextLine(input);
  sign::ReceivedAnswer answer;
  answer.signatureInput = nextLine(input);
  answer.signature = nextLine(input);
  answer.contentDigest = nextLine(input);
  answer.body = input;
  for (char c : status.substr(0, 3)) answer.status = answer.status * 10 + (c & 0x0F);
  const std::chrono::sys_seconds now{std::chrono::seconds(1'800'000'000)};
  auto verified = sign::verifyAnswer(testKey(), answer, now);
  if (!verified) {
    FUZZ_CHECK(!verified.error().message.empty());
    return;
  }
  const std::string changed = std::string(answer.body) + "x";
  answer.body = changed;
  FUZZ_CHECK(!sign::verifyAnswer(testKey(), answer, now).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  checkDictionary(input);
  checkVerifier(input);
  return 0;
}
