// A TLS endpoint for tests: a CA and a server certificate made with the openssl command, and
// nginx as a TLS proxy in front of a loopback HTTP port, with every file in a folder of its
// own; started and stopped by its pid.
#pragma once

#include <string>

#include "process.h"

namespace support {

struct Certificates {
  std::string caFile;    // the CA's certificate (PEM)
  std::string certFile;  // the server's, for "localhost" and 127.0.0.1, signed by the CA
  std::string keyFile;   // the server's key
};

// Makes a CA named caName and, unless serverToo is false, a server certificate it signs,
// in dir. The error is the openssl command's output.
[[nodiscard]] bool makeCertificates(const std::string& dir, const std::string& caName,
                                    Certificates& out, std::string& error, bool serverToo = true);

class TlsProxy {
 public:
  // Proxies https://127.0.0.1:port() (and https://localhost:port()) to
  // http://127.0.0.1:upstreamPort, presenting certs.
  TlsProxy(int upstreamPort, Certificates certs);
  ~TlsProxy();
  TlsProxy(const TlsProxy&) = delete;
  TlsProxy& operator=(const TlsProxy&) = delete;

  // Starts nginx and waits (bounded) until it accepts connections. False when it did not;
  // errorLog() says why.
  bool start();
  void stop();
  int port() const { return port_; }
  std::string errorLog() const;

 private:
  TempDir dir_{"tls-proxy"};
  int upstreamPort_;
  Certificates certs_;
  int port_ = 0;
  Child nginx_;
};

}  // namespace support
