// vantorel-fake-account: the fake account service as a program, for manual runs and scripts.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "tests/fake_account/fake_account.h"

namespace {

// Returns 2 so that main can end with "return usage()"; failures at run time return 1 instead.
int usage() {
  std::cerr << "usage: vantorel-fake-account --cert-dir DIR [--port N] [--ss PORT...] [options]\n"
               "       vantorel-fake-account --make-ca DIR\n"
               "  --cert-dir DIR  server.pem/server.key from DIR (made with a new ca.pem when missing)\n"
               "  --port N        listen on 127.0.0.1:N (default: a free port)\n"
               "  --ss PORT...    ss-server ports of the subscription's nodes\n"
               "  --ss-password P, --ss-cipher C   their password and cipher\n"
               "  --node-name NAME  the next node's name (repeated: one per --ss port, in order)\n"
               "  --latest-version V   the version the version check offers (default 1.0.0)\n"
               "  --force-update  the version check says the update must be installed\n"
               "  --file PATH=FILE  answers GET PATH with FILE's bytes (a geo-IP answer, a relay document)\n"
               "  --qr-expire S   life time of QR codes in seconds (default 300)\n"
               "  --fault PATH=status:N,delay:MS,drop,malformed\n";
  return 2;
}

// A whole number from 0 to 65535 (ports, and the QR life time in seconds).
std::optional<uint16_t> port(std::string_view s) {
  try {
    size_t used = 0;
    unsigned long v = std::stoul(std::string(s), &used);
    // stoul stops at the first non-digit, so "80x" uses 2 of 3 characters and is refused. It also
    // accepts a minus sign: "-1" wraps to a huge value and fails the range check. Empty or
    // overflowing input throws and lands in the catch.
    if (used != s.size() || v > 65535) return std::nullopt;
    return uint16_t(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantorel::fake_account;
  Options opts;
  std::string certDir;
  std::vector<std::pair<std::string, Fault>> faults;
  struct File {
    std::string path, type, body;
  };
  std::vector<File> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    bool hasValue = i + 1 < argc;
    if (a == "--make-ca" && hasValue) {
      try {
        writeCertificates(makeCertificates(), argv[i + 1]);
      } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
      }
      std::cout << "wrote ca.pem, server.pem and server.key to " << argv[i + 1] << "\n";
      return 0;
    } else if (a == "--cert-dir" && hasValue) {
      certDir = argv[++i];
    } else if (a == "--port" && hasValue) {
      auto p = port(argv[++i]);
      if (!p) return usage();
      opts.port = *p;
    } else if (a == "--ss") {
      while (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--")) {
        auto p = port(argv[++i]);
        if (!p || *p == 0) return usage();
        opts.ssPorts.push_back(*p);
      }
    } else if (a == "--ss-password" && hasValue) {
      opts.ssPassword = argv[++i];
    } else if (a == "--ss-cipher" && hasValue) {
      opts.ssCipher = argv[++i];
    } else if (a == "--latest-version" && hasValue) {
      opts.version = argv[++i];
    } else if (a == "--force-update") {
      opts.forceUpdate = true;
    } else if (a == "--file" && hasValue) {
      std::string spec = argv[++i];
      auto eq = spec.find('=');
      if (eq == std::string::npos || eq == 0 || spec[0] != '/') return usage();
      std::ifstream in(spec.substr(eq + 1), std::ios::binary);
      if (!in) return usage();
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string path = spec.substr(0, eq);
      files.push_back({path,
                       path.ends_with(".json") || path.find("geo") != std::string::npos ? "application/json"
                                                                                        : "application/octet-stream",
                       std::move(body)});
    } else if (a == "--node-name" && hasValue) {
      opts.nodeNames.emplace_back(argv[++i]);
    } else if (a == "--qr-expire" && hasValue) {
      auto secs = port(argv[++i]);
      if (!secs) return usage();
      opts.qrExpireSeconds = *secs;
    } else if (a == "--fault" && hasValue) {
      auto f = parseFaultSpec(argv[++i]);
      if (!f) return usage();
      faults.push_back(*f);
    } else {
      return usage();
    }
  }
  if (certDir.empty()) return usage();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the service's thread inherits the mask

  try {
    auto certs = readCertificates(certDir);
    if (!certs) {
      certs = makeCertificates();
      writeCertificates(*certs, certDir);
    }
    opts.certs = *certs;
    opts.log = [](const std::string& line) {
      std::cout << line << "\n";
      std::cout.flush();
    };
    FakeAccountService service(std::move(opts));
    for (const auto& [path, f] : faults) service.setFault(path, f);
    for (const auto& f : files) service.serveFile(f.path, f.type, f.body);
    service.start();
    std::cout << "listening on " << service.baseUrl() << "\n";
    std::cout.flush();
    int sig = 0;
    sigwait(&set, &sig);
    service.stop();
  } catch (const std::exception& e) {
    std::cerr << "vantorel-fake-account: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
