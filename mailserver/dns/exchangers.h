// What an MX lookup says about a mail domain, as routing and delivery read
// it: the exchangers to try in order, none published (the domain's own
// addresses stand for its exchanger), a null MX ("MX 0 .": the domain takes
// no mail), or no usable answer now (no reply, a server failure).
//
// A plain value: made by FindExchangers (mx_resolver.h), or by a test's
// table in its place.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zelko::mail {

struct Exchangers {
  enum class Kind {
    Listed,    // `names`: by preference, equal preferences in random order
    Implicit,  // no MX record (or no such name): the domain itself
    Null,      // a null MX: no mail is delivered to the domain
    NoAnswer,  // the DNS server could not be asked, or failed the query
  };
  Kind kind = Kind::NoAnswer;
  std::vector<std::string> names;

  static Exchangers Of(std::vector<std::string> names) {
    if (names.empty()) return Exchangers{Kind::Implicit, {}};
    return Exchangers{Kind::Listed, std::move(names)};
  }
  static Exchangers None() { return Exchangers{Kind::Implicit, {}}; }
  static Exchangers NullMx() { return Exchangers{Kind::Null, {}}; }
  static Exchangers Unanswered() { return Exchangers{Kind::NoAnswer, {}}; }

  // The exchanger that is asked first, "" when there is none.
  std::string Preferred() const { return kind == Kind::Listed && !names.empty() ? names.front() : std::string(); }

  bool operator==(const Exchangers&) const = default;
};

}  // namespace zelko::mail
