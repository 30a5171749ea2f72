// A DKIM verifier for the tests (RFC 6376 6.1, relaxed/relaxed only): checks
// a DKIM-Signature field against a message as the exchanger receives it and
// a public key, reporting the first failure. The independent verifier
// (python3-dkim) checks the same signatures in tests/integration.
#pragma once

#include <openssl/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace zelko::mail::test {

struct DkimCheck {
  bool ok = false;
  std::string why;                          // the failure
  std::map<std::string, std::string> tags;  // tag values, blanks and folds removed
};

DkimCheck VerifyDkim(std::string_view signatureField, std::string_view message, EVP_PKEY* publicKey);

// The message an exchanger stores from the transfer form: dot stuffing undone,
// ending before the "." line.
std::string ReceivedMessage(std::string_view wire);

// One 2048-bit RSA key for the whole test program (made once: it is slow).
EVP_PKEY* TestKey();
// The PKCS #8 PEM text of TestKey().
std::string TestKeyPem();

}  // namespace zelko::mail::test
