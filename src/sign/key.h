// Ed25519 keys for answer signatures: loading them from PEM, and the key id that names a
// public key. Keys are immutable once loaded and may be shared between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "error/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace sign {

// Its messages name the cause and never hold key material.
using Error = error::Error;

// An Ed25519 public key (the parsers below make them; the constructor takes an Ed25519 key).
class PublicKey {
 public:
  explicit PublicKey(std::shared_ptr<EVP_PKEY> ed25519);
  // The unpadded base64url SHA-256 of the raw 32-byte key.
  const std::string& keyId() const { return keyId_; }
  // The raw 32-byte key.
  const std::string& raw() const { return raw_; }
  EVP_PKEY* get() const { return key_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::string raw_;
  std::string keyId_;
};

// An Ed25519 private key, with its public half.
class PrivateKey {
 public:
  explicit PrivateKey(std::shared_ptr<EVP_PKEY> ed25519) : public_(ed25519) {}
  const PublicKey& publicKey() const { return public_; }
  const std::string& keyId() const { return public_.keyId(); }
  EVP_PKEY* get() const { return public_.get(); }

 private:
  PublicKey public_;  // the same key object: OpenSSL signs and verifies with it
};

// Reads an unencrypted PKCS#8 Ed25519 private key in PEM ("-----BEGIN PRIVATE KEY-----"), as
// `openssl genpkey -algorithm ed25519` writes it. Refused, each with its own message: text
// that is not PEM, a PEM block of another kind, an encrypted key, a key of another type.
[[nodiscard]] std::expected<PrivateKey, Error> parsePrivateKey(std::string_view pem);

// Reads an Ed25519 public key in PEM ("-----BEGIN PUBLIC KEY-----", as `openssl pkey -pubout`
// writes it), with the refusals of parsePrivateKey.
[[nodiscard]] std::expected<PublicKey, Error> parsePublicKey(std::string_view pem);

// The same from a file of at most 64 KiB; an unreadable file's message names the path and
// the system's reason. The private key's file content is wiped from memory after reading.
[[nodiscard]] std::expected<PrivateKey, Error> loadPrivateKey(const std::string& path);
[[nodiscard]] std::expected<PublicKey, Error> loadPublicKey(const std::string& path);

// The public key of raw 32 bytes.
[[nodiscard]] std::expected<PublicKey, Error> publicKeyOfRaw(std::string_view raw);

// The key id of a raw 32-byte Ed25519 public key: unpadded base64url of its SHA-256.
std::string keyIdOfRaw(std::string_view raw);

}  // namespace sign
