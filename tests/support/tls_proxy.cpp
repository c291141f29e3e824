#include "tls_proxy.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "net.h"

namespace support {

namespace {

bool openssl(const std::vector<std::string>& args, std::string& error) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome o = runProgram(argv, {}, 60000);
  if (o.status == 0) return true;
  error = o.err + o.out;
  return false;
}

}  // namespace

bool makeCertificates(const std::string& dir, const std::string& caName, Certificates& out,
                      std::string& error, bool serverToo) {
  const std::string base = dir + "/" + caName;
  out.caFile = base + "-ca.crt";
  const std::string caKey = base + "-ca.key";
  const std::vector<std::string> ecKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  std::vector<std::string> ca{"req", "-x509"};
  ca.insert(ca.end(), ecKey.begin(), ecKey.end());
  ca.insert(ca.end(), {"-keyout", caKey, "-out", out.caFile, "-days", "2", "-subj", "/CN=" + caName,
                       "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"});
  if (!openssl(ca, error)) return false;
  if (!serverToo) return true;
  out.certFile = base + "-server.crt";
  out.keyFile = base + "-server.key";
  const std::string csr = base + "-server.csr", ext = base + "-server.ext";
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  std::vector<std::string> req{"req"};
  req.insert(req.end(), ecKey.begin(), ecKey.end());
  req.insert(req.end(), {"-keyout", out.keyFile, "-out", csr, "-subj", "/CN=localhost"});
  return openssl(req, error) &&
         openssl({"x509", "-req", "-in", csr, "-CA", out.caFile, "-CAkey", caKey, "-set_serial",
                  "1", "-days", "2", "-extfile", ext, "-out", out.certFile},
                 error);
}

TlsProxy::TlsProxy(int upstreamPort, Certificates certs)
    : upstreamPort_(upstreamPort), certs_(std::move(certs)) {
  ::chmod(dir_.path().c_str(), 0755);  // nginx may read its files as another user
}

TlsProxy::~TlsProxy() { stop(); }

bool TlsProxy::start() {
  port_ = freeLoopbackPort();
  const std::string& d = dir_.path();
  std::ofstream(dir_ / "nginx.conf")
      << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n  access_log off;\n"
      << "  client_body_temp_path " << d << "/client_body;\n"
      << "  proxy_temp_path " << d << "/proxy;\n"
      << "  fastcgi_temp_path " << d << "/fastcgi;\n"
      << "  uwsgi_temp_path " << d << "/uwsgi;\n"
      << "  scgi_temp_path " << d << "/scgi;\n"
      << "  client_max_body_size 4m;\n"
      << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
      << "    ssl_certificate " << certs_.certFile << ";\n"
      << "    ssl_certificate_key " << certs_.keyFile << ";\n"
      << "    location / {\n      proxy_pass http://127.0.0.1:" << upstreamPort_ << ";\n"
      << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
      << "    }\n  }\n}\n";
  // -e: the log for messages before the configuration is read, away from /var/log.
  nginx_ = Child({.argv = {"nginx", "-e", dir_ / "error.log", "-p", d, "-c", dir_ / "nginx.conf"}});
  for (int i = 0; i < 400; i++) {
    if (!nginx_.running()) return false;
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

void TlsProxy::stop() { nginx_.stop(SIGTERM, 2000); }

std::string TlsProxy::errorLog() const {
  std::ifstream in(dir_ / "error.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace support
