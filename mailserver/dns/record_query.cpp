// Record lookups over glibc's resolver; see record_query.h.
#include "mailserver/dns/record_query.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>

#include "platform/resolver.h"

namespace zelko::mail {
namespace {

// A reply over TCP (after a truncated one) may take the whole 16-bit length.
constexpr std::size_t kReplyBuffer = 65536;

// One reply, read record by record with ns_parserr.
struct Reply {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(kReplyBuffer);
  ns_msg message{};

  // Calls `take(rr)` for each answer record of `type`.
  template <class Take>
  void ForEachAnswer(ns_type type, Take take) {
    const int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
      ns_rr rr{};
      if (ns_parserr(&message, ns_s_an, i, &rr) != 0) return;
      if (ns_rr_class(rr) == ns_c_in && ns_rr_type(rr) == type) take(rr);
    }
  }

  // The name at `at` in a record's data that ends at `end` (a compressed
  // name points back into the message); nothing when it cannot be read or
  // runs past the data.
  std::optional<std::string> Name(const unsigned char* at, const unsigned char* end) const {
    char name[NS_MAXDNAME];
    int used = ::dn_expand(ns_msg_base(message), ns_msg_end(message), at, name, sizeof name);
    if (used < 0 || at + used > end) return std::nullopt;
    return std::string(name);
  }
};

// The status of a failed res_nquery, from the h_errno it left in the state.
AnswerStatus FailureStatus(const struct __res_state& state) {
  switch (state.res_h_errno) {
    case HOST_NOT_FOUND:
      return AnswerStatus::NoSuchName;
    case NO_DATA:
      return AnswerStatus::NoRecord;
    default:
      return AnswerStatus::NoAnswer;
  }
}

// Asks `name` of `type`; on a reply with answers, `reply` holds it and the
// status is Found (its records still to be read).
AnswerStatus Ask(struct __res_state& state, const std::string& name, ns_type type, Reply& reply) {
  if (name.empty() || name.find('\0') != std::string::npos) return AnswerStatus::NoSuchName;
  int length =
      ::res_nquery(&state, name.c_str(), ns_c_in, type, reply.bytes.data(), static_cast<int>(reply.bytes.size()));
  if (length < 0) return FailureStatus(state);
  // A longer reply than the buffer is cut; ns_initparse then refuses it.
  length = std::min(length, static_cast<int>(reply.bytes.size()));
  if (::ns_initparse(reply.bytes.data(), length, &reply.message) != 0) return AnswerStatus::NoAnswer;
  return AnswerStatus::Found;
}

// Found with the records that `read` makes of each answer of `type` (a
// record it cannot read is left out).
template <class Record, class Read>
DnsAnswer<Record> Lookup(struct __res_state& state, const std::string& name, ns_type type, Read read) {
  Reply reply;
  DnsAnswer<Record> answer;
  answer.status = Ask(state, name, type, reply);
  if (answer.status != AnswerStatus::Found) return answer;
  reply.ForEachAnswer(type, [&](const ns_rr& rr) {
    std::optional<Record> record = read(reply, rr);
    if (record) answer.records.push_back(std::move(*record));
  });
  // Answers of other types only (a CNAME whose target has none).
  if (answer.records.empty()) answer.status = AnswerStatus::NoRecord;
  return answer;
}

// An MX record's preference and exchange; nothing when its data is cut
// or its name cannot be read.
std::optional<MxRecord> ReadMx(const Reply& reply, const ns_rr& rr) {
  std::optional<MxRecord> record;
  if (ns_rr_rdlen(rr) < 3) return record;
  const unsigned char* data = ns_rr_rdata(rr);
  if (std::optional<std::string> exchange = reply.Name(data + 2, data + ns_rr_rdlen(rr)))
    record = MxRecord{static_cast<std::uint16_t>(ns_get16(data)), std::move(*exchange)};
  return record;
}

}  // namespace

void RecordQuery::Closer::operator()(struct __res_state* state) const {
  ::res_nclose(state);
  std::default_delete<struct __res_state>()(state);
}

std::optional<RecordQuery> RecordQuery::Open(std::uint32_t serverAddress, std::uint16_t port, QueryTiming timing) {
  auto made = std::make_unique<struct __res_state>();
  // A state whose start failed holds nothing to close (and res_nclose would
  // close descriptor 0 of its zeroed fields).
  if (::res_ninit(made.get()) != 0) return std::nullopt;
  std::unique_ptr<struct __res_state, Closer> state(made.release());
  // One server, ours: res_ninit filled the list from /etc/resolv.conf.
  state->nscount = 1;
  std::memset(&state->nsaddr_list[0], 0, sizeof state->nsaddr_list[0]);
  state->nsaddr_list[0].sin_family = AF_INET;
  state->nsaddr_list[0].sin_port = htons(port);
  state->nsaddr_list[0].sin_addr.s_addr = serverAddress;
  // Names are asked as given; a changed /etc/resolv.conf is not reloaded
  // (that would bring its servers back); no rotation over absent servers.
  state->options &= ~static_cast<unsigned long>(RES_DEFNAMES | RES_DNSRCH | RES_ROTATE);
  state->options |= RES_NORELOAD;
  state->retrans = timing.firstWaitSeconds;
  state->retry = timing.tries;
  return RecordQuery(std::move(state));
}

DnsAnswer<std::uint32_t> RecordQuery::A(const std::string& name) {
  return Lookup<std::uint32_t>(*m_state, name, ns_t_a, [](const Reply&, const ns_rr& rr) {
    std::optional<std::uint32_t> address;
    if (ns_rr_rdlen(rr) == 4) std::memcpy(&address.emplace(), ns_rr_rdata(rr), 4);
    return address;
  });
}

DnsAnswer<std::array<unsigned char, 16>> RecordQuery::Aaaa(const std::string& name) {
  using Address = std::array<unsigned char, 16>;
  return Lookup<Address>(*m_state, name, ns_t_aaaa, [](const Reply&, const ns_rr& rr) {
    std::optional<Address> address;
    if (ns_rr_rdlen(rr) == 16) std::memcpy(address.emplace().data(), ns_rr_rdata(rr), 16);
    return address;
  });
}

DnsAnswer<std::string> RecordQuery::Ptr(std::uint32_t address) {
  return Lookup<std::string>(*m_state, ReverseName(address), ns_t_ptr, [](const Reply& reply, const ns_rr& rr) {
    return reply.Name(ns_rr_rdata(rr), ns_rr_rdata(rr) + ns_rr_rdlen(rr));
  });
}

DnsAnswer<std::string> RecordQuery::Txt(const std::string& name) {
  return Lookup<std::string>(*m_state, name, ns_t_txt, [](const Reply&, const ns_rr& rr) {
    return JoinCharacterStrings({ns_rr_rdata(rr), static_cast<std::size_t>(ns_rr_rdlen(rr))});
  });
}

DnsAnswer<MxRecord> RecordQuery::Mx(const std::string& name) {
  return Lookup<MxRecord>(*m_state, name, ns_t_mx, ReadMx);
}

DnsAnswer<MxRecord> ReadMxAnswer(std::span<const unsigned char> message) {
  Reply reply;
  DnsAnswer<MxRecord> answer;
  if (message.size() > reply.bytes.size()) return answer;
  std::copy(message.begin(), message.end(), reply.bytes.begin());
  if (::ns_initparse(reply.bytes.data(), static_cast<int>(message.size()), &reply.message) != 0) return answer;
  switch (ns_msg_getflag(reply.message, ns_f_rcode)) {
    case ns_r_noerror:
      break;
    case ns_r_nxdomain:
      answer.status = AnswerStatus::NoSuchName;
      return answer;
    default:
      return answer;
  }
  reply.ForEachAnswer(ns_t_mx, [&](const ns_rr& rr) {
    if (std::optional<MxRecord> record = ReadMx(reply, rr)) answer.records.push_back(std::move(*record));
  });
  answer.status = answer.records.empty() ? AnswerStatus::NoRecord : AnswerStatus::Found;
  return answer;
}

std::optional<std::uint32_t> DnsServerAddress(const std::string& server) {
  in_addr address{};
  if (::inet_pton(AF_INET, server.c_str(), &address) == 1) return address.s_addr;
  std::optional<HostEntry> entry = ResolveHost(server);
  if (!entry || entry->addresses.empty()) return std::nullopt;
  return entry->addresses.front();
}

std::string ReverseName(std::uint32_t address) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
  std::string name;
  for (int i = 3; i >= 0; --i) name += std::to_string(bytes[i]) + ".";
  return name + "in-addr.arpa";
}

std::optional<std::string> JoinCharacterStrings(std::span<const unsigned char> data) {
  std::string text;
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t length = data[at++];
    if (length > data.size() - at) return std::nullopt;
    text.append(reinterpret_cast<const char*>(data.data() + at), length);
    at += length;
  }
  return text;
}

}  // namespace zelko::mail
