// For the hosted-bank tests: certificate authorities and server certificates
// made on the spot, and a small https server on 127.0.0.1 that answers from a
// table of paths. Every wait in it is bounded, so a test that goes wrong ends.
#pragma once

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace banktest {

// OpenSSL objects must go back through their own free functions, so the smart pointers need these
// deleters.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The context tells OpenSSL which certificates to read when a value is derived: "hash" uses the
// subject's public key, and "keyid:always" copies the issuer's key identifier. The subject's key
// must therefore be set before this is called.
inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad certificate extension");
  // Position -1 appends. The certificate takes a copy, so the extension is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A key pair and a certificate for it, signed by `issuer` (itself when null).
struct Identity {
  Key key;
  Cert cert;

  // The order matters: key and names come first because the extensions read them, and signing
  // comes last because the signature covers everything before it. altNames is used only when there
  // is an issuer.
  static Identity make(const char* commonName, const char* altNames, const Identity* issuer) {
    static long serial = 1;
    Identity id;
    id.key.reset(EVP_EC_gen("P-256"));
    id.cert.reset(X509_new());
    X509* c = id.cert.get();
    // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    // Starting an hour in the past allows for small clock differences; the certificate ends a day
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
    X509_set_pubkey(c, id.key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // A self-signed certificate is its own issuer, so its subject name has to be filled in before
    // this point.
    X509* issuerCert = issuer ? issuer->cert.get() : c;
    X509_set_issuer_name(c, X509_get_subject_name(issuerCert));
    if (issuer == nullptr) {
      addExtension(c, c, NID_basic_constraints, "critical,CA:TRUE");
      addExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
      addExtension(c, c, NID_subject_key_identifier, "hash");
    } else {
      addExtension(c, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
      addExtension(c, issuerCert, NID_key_usage, "critical,digitalSignature");
      addExtension(c, issuerCert, NID_ext_key_usage, "serverAuth");
      // Takes OpenSSL's text form, such as "DNS:localhost".
      addExtension(c, issuerCert, NID_subject_alt_name, altNames);
      addExtension(c, issuerCert, NID_authority_key_identifier, "keyid:always");
    }
    X509_sign(c, issuer ? issuer->key.get() : id.key.get(), EVP_sha256());
    return id;
  }

  static Identity authority(const char* name) { return make(name, nullptr, nullptr); }
  static Identity server(const Identity& ca, const char* altNames) { return make("bank server", altNames, &ca); }

  // Writes the certificate alone, as PEM; the private key stays in memory.
  void writeCertificate(const std::string& file) const {
    FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + file);
    PEM_write_X509(f, cert.get());
    std::fclose(f);
  }
};

// What the server sends for one path.
struct Route {
  int status = 200;
  std::string body;
  std::string location;                       // a Location header when set
  // The default npos is never below a body's size, so it means no stall.
  std::size_t stallAfter = std::string::npos;  // send this much of the body, then go quiet

  static Route ok(std::string body) {
    Route r;
    r.body = std::move(body);
    return r;
  }
  static Route redirect(std::string to) {
    Route r;
    r.status = 302;
    r.location = std::move(to);
    return r;
  }
  // With a body of 10 bytes and after set to 4, the client is promised 10 bytes and gets 4. A
  // value at or past the body's size sends it all.
  static Route stalling(std::string body, std::size_t after) {
    Route r = ok(std::move(body));
    r.stallAfter = after;
    return r;
  }
};

// One background thread accepts connections and serves them one at a time, while the test thread
// adds routes and reads the counter. Routes are shared under the mutex; the stop flag and the
// counter are atomic. The context, listener and port are set before the thread starts and are left
// alone until it has been joined.
class TlsServer {
 public:
  explicit TlsServer(const Identity& identity) {
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to the certificate and key, so the Identity need not
    // outlive this call.
    SSL_CTX_use_certificate(ctx_, identity.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, identity.key.get());
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the system picks a free one, which getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because run() uses the context and the listener at once.
    thread_ = std::thread([this] { run(); });
  }
  ~TlsServer() {
    // The flag ends the loop, and the join must come before the listener and context are released,
    // since the thread uses both.
    stop_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // May be called while the server runs; a replaced route applies from the next lookup.
  void route(const std::string& path, Route r) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = std::move(r);
  }
  // The host can be changed to reach the same server under another name, for example one its
  // certificate does not list.
  std::string url(const std::string& path, const char* host = "127.0.0.1") const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // Counts requests whose headers were read, including those answered 404. Failed handshakes do
  // not count.
  int requests() const { return requests_; }

 private:
  // Waits up to `ms` for the socket to become readable; false on time-out or
  // when the server is stopping.
  bool readable(int fd, int ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      // Polls in slices of 20 ms so that a stop is noticed soon, even during a long wait.
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void run() {
    while (!stop_) {
      if (!readable(listener_, 50)) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Three seconds for each blocking receive or send, so a silent client cannot hold up the
      // thread for good.
      timeval limit{3, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // A client that refuses the certificate fails here; its connection is dropped and the loop
      // goes on.
      if (SSL_accept(ssl) == 1) serve(ssl, fd);
      // OpenSSL keeps errors in a queue per thread, and leftovers could be taken for errors of the
      // next connection.
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
    }
  }

  void serve(SSL* ssl, int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    // For "GET /a HTTP/1.1" the path starts at 4 and the next space is at 6, which gives "/a". A
    // query string stays part of the path.
    const std::size_t start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    Route r;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = routes_.find(path);
      if (it == routes_.end()) {
        r.status = 404;
        r.body = "not here";
      } else {
        // Copied under the lock, so a slow or stalled send does not block route().
        r = it->second;
      }
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                       std::to_string(r.body.size()) + "\r\nConnection: close\r\n";
    if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
    head += "\r\n";
    // Content-Length above already gives the full size, so a shortened body leaves the client
    // waiting for the rest.
    const std::string sent = r.stallAfter < r.body.size() ? r.body.substr(0, r.stallAfter) : r.body;
    const std::string out = head + sent;
    for (std::size_t done = 0; done < out.size();) {
      const int n = SSL_write(ssl, out.data() + done, static_cast<int>(out.size() - done));
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
    if (r.stallAfter < r.body.size()) {
      // Quiet until the client gives up (its socket closes) or ten seconds.
      readable(fd, 10000);
      return;
    }
    // Sends the TLS close notice, so the client can tell a finished answer from a broken
    // connection. The stalled path returns without it.
    SSL_shutdown(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  // Guards routes_ only.
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::thread thread_;
};

}  // namespace banktest
