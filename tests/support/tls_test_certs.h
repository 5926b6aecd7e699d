#pragma once

// Certificates made at test time: a throw-away root authority and a server certificate it
// signed, as PEM texts, for local HTTPS servers.

#include <string>
#include <vector>

namespace skiff::test {

struct TlsTestCertificates {
  std::string ca_pem;           // the root to trust
  std::string server_cert_pem;  // the server's certificate followed by nothing else
  std::string server_key_pem;
};

// `dns_names` and `ip_addresses` become the server certificate's subject alternative names.
TlsTestCertificates make_tls_test_certificates(const std::vector<std::string>& dns_names,
                                               const std::vector<std::string>& ip_addresses = {});

}  // namespace skiff::test
