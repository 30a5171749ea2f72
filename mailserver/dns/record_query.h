// RecordQuery: A, AAAA, PTR, TXT and MX records as one DNS server answers
// them: the one DNS query layer of the mail server, for the exchangers of
// routing and delivery (mx_resolver.h), the checks of received mail
// (mailserver/auth/auth_dns.h) and the operator's check of the records that
// mail needs (qzctl mail check).
//
// Queries go through glibc's resolver on a private state (res_ninit) that
// asks the one server it is given, at its port: no search domains are
// appended, and the servers of /etc/resolv.conf are never asked, not even
// when the given one fails. Replies are read with ns_initparse/ns_parserr and
// dn_expand; only the TXT strings are joined here.
//
// Failures are values: every lookup says whether records were found, the
// name exists without one (NODATA), the name does not exist (NXDOMAIN), or
// no usable answer came (no reply, refused, server failure). One RecordQuery
// belongs to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct __res_state;  // <resolv.h>, kept out of the includers

namespace zelko::mail {

// glibc's retrans and retry: a query is sent twice, two seconds apart, so
// a silent server counts as no answer after four seconds (a refused port at
// once).
inline constexpr int kRecordQueryFirstWaitSeconds = 2;
inline constexpr int kRecordQueryTries = 2;

// How long glibc waits for a reply: `firstWaitSeconds` for the first
// datagram, twice that for each further one, `tries` datagrams in all; a
// reply with the truncation bit is asked again over TCP within the same try.
struct QueryTiming {
  int firstWaitSeconds = kRecordQueryFirstWaitSeconds;
  int tries = kRecordQueryTries;
};

enum class AnswerStatus {
  Found,       // at least one record of the asked type
  NoRecord,    // the name exists, without a record of that type
  NoSuchName,  // the server says the name does not exist
  NoAnswer,    // no reply, or one refusing or failing the query
};

template <class Record>
struct DnsAnswer {
  AnswerStatus status = AnswerStatus::NoAnswer;
  std::vector<Record> records;  // in the reply's order; empty unless Found

  bool operator==(const DnsAnswer&) const = default;
};

struct MxRecord {
  std::uint16_t preference = 0;
  std::string exchange;  // as dn_expand writes it: no final dot, odd bytes as \DDD

  bool operator==(const MxRecord&) const = default;
};

class RecordQuery {
 public:
  // A resolver that asks only the server at `serverAddress` (IPv4, network
  // byte order) and `port`; nothing when the resolver state cannot be made.
  static std::optional<RecordQuery> Open(std::uint32_t serverAddress, std::uint16_t port, QueryTiming timing = {});

  DnsAnswer<std::uint32_t> A(const std::string& name);                     // IPv4, network byte order
  DnsAnswer<std::array<unsigned char, 16>> Aaaa(const std::string& name);  // IPv6, network byte order
  DnsAnswer<std::string> Ptr(std::uint32_t address);                       // names, as dn_expand writes them
  DnsAnswer<std::string> Txt(const std::string& name);                     // each record's strings joined
  DnsAnswer<MxRecord> Mx(const std::string& name);

 private:
  struct Closer {
    void operator()(struct __res_state* state) const;
  };
  explicit RecordQuery(std::unique_ptr<struct __res_state, Closer> state) : m_state(std::move(state)) {}

  std::unique_ptr<struct __res_state, Closer> m_state;
};

// The MX records of one whole reply message (bytes as they came from the
// server): what Mx reads of a reply, without any I/O. An error code in the
// reply gives NoSuchName (NXDOMAIN) or NoAnswer; a reply that cannot be read
// is NoAnswer.
DnsAnswer<MxRecord> ReadMxAnswer(std::span<const unsigned char> message);

// The address of the server that "mail_dns.inf" names: a dotted quad as it
// is, a host name through the resolver seam; nothing when it does not
// resolve.
std::optional<std::uint32_t> DnsServerAddress(const std::string& server);

// "4.3.2.1.in-addr.arpa" for 1.2.3.4 (network byte order).
std::string ReverseName(std::uint32_t address);

// The character-strings of one TXT record's data joined into one text;
// nothing when a length runs past the end.
std::optional<std::string> JoinCharacterStrings(std::span<const unsigned char> data);

}  // namespace zelko::mail
