#include "sign/signer.h"

#include "sign/base64.h"
#include "sign/signature_base.h"

namespace sign {

error::Result<Signer> Signer::make(std::vector<PrivateKey> keys, std::chrono::seconds ttl) {
  if (keys.empty()) return error::fail(error::Kind::Invalid, "no key");
  if (keys.size() > kMaxKeys)
    return error::fail(error::Kind::Invalid, std::to_string(keys.size()) + " keys; at most " +
                                                 std::to_string(kMaxKeys) + " sign at once");
  for (size_t i = 0; i < keys.size(); i++)
    for (size_t j = 0; j < i; j++)
      if (keys[i].keyId() == keys[j].keyId())
        return error::fail(error::Kind::Invalid, "key " + std::to_string(i + 1) + " is key " +
                                                     std::to_string(j + 1) + " again (key id " +
                                                     keys[i].keyId() + ")");
  return Signer(std::move(keys), ttl);
}

Signer::Signer(PrivateKey key, std::chrono::seconds ttl) : keys_{std::move(key)}, ttl_(ttl) {}

std::vector<std::string> Signer::keyIds() const {
  std::vector<std::string> out;
  for (const PrivateKey& k : keys_) out.push_back(k.keyId());
  return out;
}

SignedHeaders Signer::sign(int status, std::string_view body, std::chrono::sys_seconds now,
                           std::optional<int64_t> revision) const {
  SignedHeaders out;
  out.contentDigest = contentDigest(body);
  out.created = now;
  out.expires = now + ttl_;
  std::vector<Component> covered = {{"@status", std::to_string(status)},
                                    {"content-digest", out.contentDigest}};
  if (revision) {
    out.revision = std::to_string(*revision);
    covered.push_back({std::string(kRevisionComponent), out.revision});
  }
  for (size_t i = 0; i < keys_.size(); i++) {
    const sf::Parameters params = {
        {"created", sf::integer(out.created.time_since_epoch().count())},
        {"expires", sf::integer(out.expires.time_since_epoch().count())},
        {"keyid", sf::string(keys_[i].keyId())},
        {"alg", sf::string("ed25519")},
    };
    const std::string paramsText = signatureParams(covered, params);
    const std::string signature = signEd25519(keys_[i], signatureBase(covered, paramsText));
    const std::string label = "sig" + std::to_string(i + 1);
    if (i > 0) {
      out.signatureInput += ", ";
      out.signature += ", ";
    }
    out.signatureInput += label + "=" + paramsText;
    out.signature += label + "=:" + base64(signature) + ":";
  }
  return out;
}

bool Signer::renewalDue(const SignedHeaders& headers, std::chrono::sys_seconds now) const {
  return now < headers.created || now - headers.created >= ttl_ / 2;
}

}  // namespace sign
