#include "sign/signer.h"

#include "sign/base64.h"
#include "sign/signature_base.h"

namespace sign {

Signer::Signer(PrivateKey key, std::chrono::seconds ttl) : key_(std::move(key)), ttl_(ttl) {}

SignedHeaders Signer::sign(int status, std::string_view body, std::chrono::sys_seconds now) const {
  SignedHeaders out;
  out.contentDigest = contentDigest(body);
  out.created = now;
  out.expires = now + ttl_;
  const std::vector<Component> covered = {{"@status", std::to_string(status)},
                                          {"content-digest", out.contentDigest}};
  const sf::Parameters params = {
      {"created", sf::integer(out.created.time_since_epoch().count())},
      {"expires", sf::integer(out.expires.time_since_epoch().count())},
      {"keyid", sf::string(key_.keyId())},
      {"alg", sf::string("ed25519")},
  };
  const std::string paramsText = signatureParams(covered, params);
  const std::string signature = signEd25519(key_, signatureBase(covered, paramsText));
  out.signatureInput = std::string(kLabel) + "=" + paramsText;
  out.signature = std::string(kLabel) + "=:" + base64(signature) + ":";
  return out;
}

bool Signer::renewalDue(const SignedHeaders& headers, std::chrono::sys_seconds now) const {
  return now < headers.created || now - headers.created >= ttl_ / 2;
}

}  // namespace sign
