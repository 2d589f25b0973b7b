// Certificates made at test time with OpenSSL: a test CA with leaves for localhost/127.0.0.1,
// for another name, an expired one, and a second, untrusted CA with a leaf of its own.
#pragma once
#include <filesystem>
#include <string>

namespace vestrel::test {

struct Pem {
  std::string cert;
  std::string key;
  // Writes <stem>.crt and <stem>.key into `dir`.
  void write(const std::filesystem::path& dir, const std::string& stem) const;
};

struct TestPki {
  Pem ca;          // the roots a test trusts
  Pem leaf;        // DNS:localhost, IP:127.0.0.1, signed by `ca`
  Pem other_name;  // DNS:other.example, signed by `ca`
  Pem expired;     // DNS:localhost, IP:127.0.0.1, signed by `ca`, expired yesterday
  Pem rogue_ca;    // a second self-signed CA
  Pem rogue_leaf;  // DNS:localhost, IP:127.0.0.1, signed by `rogue_ca`
  static const TestPki& get();  // made once per test program
};

}  // namespace vestrel::test
