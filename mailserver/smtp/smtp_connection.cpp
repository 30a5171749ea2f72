// Recipient list handling and the routing copy of a connection record.
#include "mailserver/smtp/smtp_connection.h"

#include <new>

namespace zelko::mail {

SmtpConnection::~SmtpConnection() { FreeRecipients(*this); }

void FreeRecipients(SmtpConnection& connection) {
  // One node at a time: a recursive release of a long list would exhaust
  // the stack.
  std::unique_ptr<RecipientNode> node = std::move(connection.firstRecipient);
  while (node) node = std::move(node->next);
  connection.lastRecipient = nullptr;
  connection.recipientCount = 0;
}

bool AppendRecipient(SmtpConnection& connection, std::string_view address) {
  std::unique_ptr<RecipientNode> node;
  try {
    node = std::make_unique<RecipientNode>();
    node->address = std::string(address);
  } catch (const std::bad_alloc&) {
    return false;
  }
  RecipientNode* raw = node.get();
  if (connection.lastRecipient != nullptr)
    connection.lastRecipient->next = std::move(node);
  else
    connection.firstRecipient = std::move(node);
  connection.lastRecipient = raw;
  ++connection.recipientCount;
  return true;
}

std::unique_ptr<SmtpConnection> SmtpConnection::CopyForRouting() const {
  auto copy = std::make_unique<SmtpConnection>();
  copy->context = context;
  copy->peerAddress = peerAddress;
  copy->heloName = heloName;
  copy->peerAddressText = peerAddressText;
  copy->state = state;
  copy->sender = sender;
  copy->messageId = messageId;
  copy->receivedFile = receivedFile;
  copy->messageSize = messageSize;
  for (const RecipientNode* node = firstRecipient.get(); node != nullptr; node = node->next.get())
    if (!AppendRecipient(*copy, node->address)) throw std::bad_alloc();
  return copy;
}

std::vector<std::string> SmtpConnection::Recipients() const {
  std::vector<std::string> addresses;
  for (const RecipientNode* node = firstRecipient.get(); node != nullptr; node = node->next.get())
    addresses.push_back(node->address);
  return addresses;
}

}  // namespace zelko::mail
