#include "sign/key.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "digest/sha256.h"
#include "io/whole_file.h"
#include "sign/base64.h"
#include "sign/jwk.h"

namespace sign {
namespace {

constexpr size_t kMaxKeyFile = 64 * 1024;

// Never prompts: an encrypted key is an error, not a question on the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

// The label of each PEM block ("PRIVATE KEY", "RSA PRIVATE KEY", "CERTIFICATE"), in order;
// none when the text holds no "-----BEGIN " line. Labels are never key material.
std::vector<std::string_view> pemLabels(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN ";
  std::vector<std::string_view> labels;
  for (size_t at = pem.find(begin); at != std::string_view::npos; at = pem.find(begin, at + 1)) {
    const std::string_view rest = pem.substr(at + begin.size());
    const size_t end = rest.find("-----");
    if (end != std::string_view::npos && end <= 64) labels.push_back(rest.substr(0, end));
  }
  return labels;
}

// Why a key that OpenSSL read is not an Ed25519 key, e.g. "an RSA key" or "an EC key
// (prime256v1)".
std::string describe(EVP_PKEY* key) {
  const char* name = EVP_PKEY_get0_type_name(key);
  std::string out = std::string(name != nullptr ? name : "unknown type");
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    char group[80];
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) {
      out += " (" + std::string(group, len) + ")";
    }
  }
  return out;
}

template <bool Private>
std::expected<std::shared_ptr<EVP_PKEY>, Error> parse(std::string_view pem) {
  constexpr std::string_view expected = Private ? "PRIVATE KEY" : "PUBLIC KEY";
  const std::vector<std::string_view> labels = pemLabels(pem);
  if (labels.empty()) return std::unexpected(Error{"not PEM: no \"-----BEGIN\" line"});
  // The first block of the kind wanted; for a private key also the legacy forms (RSA PRIVATE
  // KEY, EC PRIVATE KEY), read to name the key's type.
  std::string_view label;
  for (std::string_view l : labels)
    if (l == expected || (Private && l.ends_with("PRIVATE KEY"))) {
      label = l;
      break;
    }
  if (label == "ENCRYPTED PRIVATE KEY")
    return std::unexpected(Error{"the key is encrypted; a key without passphrase is needed"});
  if (label.empty()) {
    return std::unexpected(Error{"the PEM block is \"" + std::string(labels.front()) +
                                 "\", not \"" + std::string(expected) + "\""});
  }
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::unexpected(Error{"out of memory"});
  EVP_PKEY* raw = Private ? PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr)
                          : PEM_read_bio_PUBKEY(bio, nullptr, noPassphrase, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (raw == nullptr) {
    return std::unexpected(Error{"the \"" + std::string(label) + "\" block does not decode"});
  }
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_ED25519) {
    return std::unexpected(Error{"the key is " + describe(raw) + ", not Ed25519"});
  }
  return key;
}

// Reads at most kMaxKeyFile bytes of path.
std::expected<std::string, Error> readSmallFile(const std::string& path) {
  auto content = io::readWholeFile(path, kMaxKeyFile, true);
  if (!content)
    return std::unexpected(Error{"cannot " + std::string(content.error().op) + " " + path + ": " +
                                 error::systemText(content.error().err)});
  if (content->size() > kMaxKeyFile) {
    OPENSSL_cleanse(content->data(), content->size());
    return std::unexpected(Error{path + " is larger than 64 KiB: not a key file"});
  }
  return std::move(*content);
}

template <typename Key, typename Parse>
std::expected<Key, Error> load(const std::string& path, Parse parse) {
  auto content = readSmallFile(path);
  if (!content) return std::unexpected(content.error());
  auto key = parse(*content);
  OPENSSL_cleanse(content->data(), content->size());
  if (!key) return std::unexpected(Error{path + ": " + key.error().message});
  return key;
}

}  // namespace

PublicKey::PublicKey(std::shared_ptr<EVP_PKEY> ed25519) : key_(std::move(ed25519)) {
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &len) == 1 && len == sizeof raw) {
    raw_.assign(reinterpret_cast<const char*>(raw), len);
    keyId_ = keyIdOfRaw(raw_);
  }
}

std::expected<PublicKey, Error> publicKeyOfRaw(std::string_view raw) {
  if (raw.size() != 32)
    return std::unexpected(
        Error{"an Ed25519 public key is 32 bytes, not " + std::to_string(raw.size())});
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  ERR_clear_error();
  if (key == nullptr) return std::unexpected(Error{"not an Ed25519 public key"});
  return PublicKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

std::expected<PrivateKey, Error> parsePrivateKey(std::string_view pem) {
  auto key = parse<true>(pem);
  if (!key) return std::unexpected(key.error());
  return PrivateKey(std::move(*key));
}

std::expected<PublicKey, Error> parsePublicKey(std::string_view pem) {
  auto key = parse<false>(pem);
  if (!key) return std::unexpected(key.error());
  return PublicKey(std::move(*key));
}

std::expected<PrivateKey, Error> loadPrivateKey(const std::string& path) {
  return load<PrivateKey>(path, parsePrivateKey);
}

std::expected<PublicKey, Error> loadPublicKey(const std::string& path) {
  return load<PublicKey>(path, parsePublicKey);
}

error::Result<std::vector<PublicKey>> loadVerifyKeys(const std::string& path) {
  auto content = readSmallFile(path);
  if (!content) return std::unexpected(content.error());
  const size_t first = content->find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (*content)[first] == '{') {
    auto keys = parseJwkSet(*content);
    if (!keys) return std::unexpected(Error{path + ": " + keys.error().message});
    return keys;
  }
  auto key = parsePublicKey(*content);
  if (!key) return std::unexpected(Error{path + ": " + key.error().message});
  return std::vector<PublicKey>{std::move(*key)};
}

std::string keyIdOfRaw(std::string_view raw) {
  return base64urlUnpadded(digest::sha256(raw).raw());
}

}  // namespace sign
