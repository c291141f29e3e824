#include "sign/signature_base.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "digest/sha256.h"
#include "sign/base64.h"

namespace sign {
namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string contentDigest(std::string_view body) {
  return "sha-256=:" + base64(digest::sha256(body).raw()) + ":";
}

std::string signatureParams(const std::vector<Component>& covered, const sf::Parameters& params) {
  std::vector<sf::Item> names;
  names.reserve(covered.size());
  for (const Component& c : covered) names.push_back({sf::string(c.name), {}});
  std::string out;
  sf::appendInnerList(out, names, params);
  return out;
}

std::string signatureBase(const std::vector<Component>& covered, std::string_view signatureParams) {
  std::string base;
  for (const Component& c : covered) {
    sf::appendBareItem(base, sf::string(c.name));
    base += ": ";
    base += c.value;
    base += '\n';
  }
  base += "\"@signature-params\": ";
  base += signatureParams;
  return base;
}

std::string signEd25519(const PrivateKey& key, std::string_view message) {
  DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature(64, '\0');
  size_t len = signature.size();
  if (ctx == nullptr ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) !=
          1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                     bytes(message), message.size()) != 1 ||
      len != signature.size()) {
    ERR_clear_error();
    throw std::runtime_error("Ed25519 signing failed");
  }
  return signature;
}

bool verifyEd25519(const PublicKey& key, std::string_view message, std::string_view signature) {
  DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool valid = ctx != nullptr && key.get() != nullptr &&
                     EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr,
                                             key.get(), nullptr) == 1 &&
                     EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                                      message.size()) == 1;
  ERR_clear_error();
  return valid;
}

}  // namespace sign
