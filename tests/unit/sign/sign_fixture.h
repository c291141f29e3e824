// Shared by the signature tests: a scratch directory with keys made by the openssl command
// line, file helpers, and the independent checker of independent.py.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "process.h"

namespace sign::testing {

using support::readFile;
using support::writeFile;

// The published Ed25519 test key of RFC 9421 (B.1.4), both halves.
inline constexpr std::string_view kTestPrivatePem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ+DYvh6SEqVTm50DFtMDoQikTmiCqirVv9mWG9qfSnF\n"
    "-----END PRIVATE KEY-----\n";
inline constexpr std::string_view kTestPublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAJrQLj5P/89iXES9+vFgrIy29clF9CC/oPPsw3c5D0bs=\n"
    "-----END PUBLIC KEY-----\n";

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error
};

inline CommandResult run(const std::string& command) {
  const support::Outcome o = support::runShell(command);
  return {o.status >= 128 ? -1 : o.status, o.out};
}

class SignTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return tmp_ / name; }

  // Runs `openssl ARGS` and fails the test when it does.
  void openssl(const std::string& args) {
    const CommandResult r = run("openssl " + args);
    ASSERT_EQ(r.status, 0) << "openssl " << args << "\n" << r.output;
  }

  // A fresh Ed25519 key pair as `openssl genpkey` writes it: NAME.pem and NAME.pub.pem.
  void makeKeyPair(const std::string& name) {
    openssl("genpkey -algorithm ed25519 -out " + path(name + ".pem"));
    openssl("pkey -in " + path(name + ".pem") + " -pubout -out " + path(name + ".pub.pem"));
  }

  support::TempDir tmp_{"sign-test"};
  const std::string dir_ = tmp_.path();
};

// The checker of independent.py, on the answer whose pieces are files in dir.
inline CommandResult independent(const std::string& args) {
  return run("/usr/bin/python3 " UNIT_DIR "/independent.py " + args);
}

}  // namespace sign::testing
