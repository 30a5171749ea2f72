// Reading the limits from the environment.
#include "mailserver/context/mail_limits.h"

#include <cstdlib>

#include "platform/decimal.h"

namespace zelko::mail {
namespace {

constexpr long long kLargestLimit = 1000000;
// SIZE= is read up to one more than the maximum, which must stay an int32.
constexpr long long kLargestMessageSize = 2147483646;

std::optional<long long> WholeNumber(const char* text) { return ParseDecimal(text, 1, kLargestLimit); }

std::string Refusal(const char* name, const char* value, const char* wanted) {
  return std::string(name) + " is not " + wanted + ": \"" + value + "\"";
}

}  // namespace

LimitsReading LimitsFromEnvironment() {
  MailLimits limits;
  struct Count {
    const char* name;
    std::size_t* value;
  };
  const Count counts[] = {{"ZELKOMAIL_MAX_RECIPIENTS", &limits.maxRecipients},
                          {"ZELKOMAIL_MAX_CONNECTIONS", &limits.maxConnections},
                          {"ZELKOMAIL_MAX_CONNECTIONS_PER_CLIENT", &limits.maxConnectionsPerClient},
                          {"ZELKOMAIL_MAX_DELIVERIES", &limits.maxDeliveries}};
  for (const Count& count : counts) {
    const char* text = std::getenv(count.name);
    if (text == nullptr) continue;
    std::optional<long long> value = WholeNumber(text);
    if (!value) return {std::nullopt, Refusal(count.name, text, "a number from 1 to 1000000")};
    *count.value = static_cast<std::size_t>(*value);
  }
  if (const char* text = std::getenv("ZELKOMAIL_IDLE_TIMEOUT")) {
    std::optional<long long> value = WholeNumber(text);
    if (!value) return {std::nullopt, Refusal("ZELKOMAIL_IDLE_TIMEOUT", text, "a number of seconds from 1 to 1000000")};
    limits.idleLimit = std::chrono::seconds(*value);
  }
  if (const char* text = std::getenv("ZELKOMAIL_MAX_MESSAGE_SIZE")) {
    std::optional<long long> value = ParseDecimal(text, 1, kLargestMessageSize);
    if (!value)
      return {std::nullopt, Refusal("ZELKOMAIL_MAX_MESSAGE_SIZE", text, "a number of bytes from 1 to 2147483646")};
    limits.maxMessageSize = *value;
  }
  if (const char* text = std::getenv(kRetryDelaysVariable)) {
    auto delays = ParseRetryDelays(text);
    if (!delays) return {std::nullopt, Refusal(kRetryDelaysVariable, text, "a comma-separated list of seconds")};
    limits.retry = RetrySchedule::Uniform(std::move(*delays));
  }
  if (const char* text = std::getenv(kPacingVariable)) {
    std::string_view value(text);
    if (value == "off") {
      limits.pacing = Pacing::Off();
    } else if (value != "on") {
      return {std::nullopt, Refusal(kPacingVariable, text, "\"on\" or \"off\"")};
    }
  }
  return {limits, {}};
}

}  // namespace zelko::mail
