// TLS to the broker with a context of publish's own (OpenSSL), so that a certificate that fails
// its check is known by the reason: one not valid yet by this machine's clock passes with time
// (a board without a clock battery before its time sync), a wrong CA does not.
#pragma once

#include <string>

struct ssl_ctx_st;
struct ssl_st;
struct x509_store_ctx_st;

// What the last handshake's check of the broker's certificate found.
struct CertificateCheck {
  int error = 0;          // an X509_V_ERR_ code; 0 when nothing failed
  std::string notBefore;  // the certificate's validity, "2027-01-05 07:00:00 UTC"
  std::string notAfter;
  bool NotValidYet() const;
  bool Expired() const;
  // "the broker's certificate is not valid until ..., and the clock here says ...", or the
  // check's own words.
  std::string Words() const;
};

class BrokerTls {
 public:
  BrokerTls() = default;
  ~BrokerTls();
  BrokerTls(const BrokerTls&) = delete;
  BrokerTls& operator=(const BrokerTls&) = delete;

  // The CA of `cafile`, and `host` (a name or an address) as the name the certificate must
  // carry. False with `error` set when the CA cannot be used.
  bool Load(const std::string& cafile, const std::string& host, std::string& error);
  ssl_ctx_st* context() const { return context_; }
  const CertificateCheck& check() const { return check_; }
  void ForgetCheck() { check_ = {}; }

 private:
  static int Verified(int good, x509_store_ctx_st* store);
  static void Progress(const ssl_st* ssl, int where, int);

  ssl_ctx_st* context_ = nullptr;
  std::string serverName_;  // for SNI, empty for an address
  CertificateCheck check_;
};
