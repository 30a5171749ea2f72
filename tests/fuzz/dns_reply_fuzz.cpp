// libFuzzer target: arbitrary bytes as the reply to an MX query.
//
// Input: byte 0 is the length of the queried domain (at most 230), then the
// domain, and the rest is the reply datagram. The reply is read at its fixed
// offset and the exchanger chosen with a resolver that knows every name
// whose length is even. The host text handed on must fit its 199 characters
// and be a text (no zero byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mailserver/dns/mx_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t domainLength = data[0] % 231;
  if (size < 1 + domainLength) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string_view domain = bytes.substr(1, domainLength);
  std::string_view reply = bytes.substr(1 + domainLength);

  std::string query = zelko::mail::BuildMxQuery(0x1234, domain);
  std::string qname = zelko::mail::EncodeQName(domain);
  if (query.size() != qname.size() + 16) std::abort();
  auto exchange = zelko::mail::ReadMxReply(reply, qname.size());
  if (!exchange) return 0;
  if (exchange->name.find('\0') != std::string::npos) std::abort();
  auto host =
      zelko::mail::ChooseExchanger(*exchange, domain, [](const std::string& name) { return name.size() % 2 == 0; });
  if (host && host->size() > zelko::mail::kHostTextWidth) std::abort();
  zelko::mail::IsDottedQuad(domain);
  return 0;
}
