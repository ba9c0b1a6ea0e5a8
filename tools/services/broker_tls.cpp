/*
 * Prepares an OpenSSL client context that checks the broker's certificate against a CA file and
 * the broker's name or address, and keeps the reason when the check fails. Load comes before any
 * connection: it stores a pointer to this object in the context, and the two static callbacks
 * fetch it from there during the handshake. The object must therefore stay where it is while
 * connections made from the context are in use.
 */
#include "services/broker_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace {

// A null time is allowed and gives the same words as one that cannot be parsed. The parsed parts
// are in UTC, as in ClockText, so the two can be compared in one message.
std::string TimeText(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return "an unreadable time";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::string ClockText() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// The buffer has the 16 bytes of an IPv6 address, which also hold the 4 of an IPv4 one; the bytes
// themselves are not used.
bool IsAddress(const std::string& host) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

bool CertificateCheck::NotValidYet() const { return error == X509_V_ERR_CERT_NOT_YET_VALID; }
bool CertificateCheck::Expired() const { return error == X509_V_ERR_CERT_HAS_EXPIRED; }

std::string CertificateCheck::Words() const {
  if (error == X509_V_ERR_CERT_NOT_YET_VALID) {
    return "the broker's certificate is not valid until " + notBefore +
           ", and the clock here says " + ClockText() + ": is the clock set?";
  }
  if (error == X509_V_ERR_CERT_HAS_EXPIRED) {
    return "the broker's certificate expired at " + notAfter + ", and the clock here says " +
           ClockText();
  }
  return std::string("the broker's certificate failed its check: ") +
         X509_verify_cert_error_string(error);
}

BrokerTls::~BrokerTls() {
  if (context_ != nullptr) SSL_CTX_free(context_);
}

bool BrokerTls::Load(const std::string& cafile, const std::string& host, std::string& error) {
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr) {
    error = "cannot make a TLS context";
    return false;
  }
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  // No folder of certificates is given and the system's own are not loaded, so only the
  // authorities in this file count.
  if (SSL_CTX_load_verify_locations(context_, cafile.c_str(), nullptr) != 1) {
    // This text stands when OpenSSL has queued no error of its own.
    char reason[256] = "no certificate in it";
    if (const unsigned long code = ERR_get_error(); code != 0) {
      ERR_error_string_n(code, reason, sizeof reason);
    }
    // The error queue belongs to the thread: what is left in it could be taken for the failure of
    // a later call.
    ERR_clear_error();
    error = "cannot use --cafile " + cafile + ": " + reason;
    return false;
  }
  // The certificate must be for the broker's name (or address) as --mqtt gives it.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context_);
  // An address is matched against the certificate's IP entries, a name against its host names. For
  // an address serverName_ stays empty, and Progress then sends no server name, since TLS allows
  // only host names there.
  if (IsAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    serverName_ = host;
  }
  SSL_CTX_set_app_data(context_, this);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, &BrokerTls::Verified);
  SSL_CTX_set_info_callback(context_, &BrokerTls::Progress);
  return true;
}

// Keeps the first fault of the chain, and leaves the verdict to OpenSSL.
int BrokerTls::Verified(int good, X509_STORE_CTX* store) {
  if (good == 1) return good;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<BrokerTls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (self != nullptr && self->check_.error == 0) {
    self->check_.error = X509_STORE_CTX_get_error(store);
    // A fault need not have a certificate at hand; TimeText then gets null.
    const X509* certificate = X509_STORE_CTX_get_current_cert(store);
    self->check_.notBefore = TimeText(certificate ? X509_get0_notBefore(certificate) : nullptr);
    self->check_.notAfter = TimeText(certificate ? X509_get0_notAfter(certificate) : nullptr);
  }
  return good;
}

// The connection is made to an address that publish looked up itself: the server name sent in
// the handshake is the broker's name, as --mqtt gives it.
void BrokerTls::Progress(const SSL* ssl, int where, int) {
  // OpenSSL calls this at many points of a connection. Only the start of the handshake matters,
  // because the name must be set before the first message is built.
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  auto* self = static_cast<BrokerTls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (self == nullptr || self->serverName_.empty()) return;
  SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), self->serverName_.c_str());
}
