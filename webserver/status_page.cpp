// HTML of the status page and the check of who may see it.
#include "webserver/status_page.h"

namespace zelko::web {

// Replaces the five characters that could end a text or an attribute value. Other bytes, non-ASCII
// ones included, pass unchanged. The output is never re-scanned, so no entity is escaped twice.
std::string EscapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool IsLocalClient(const std::string& remoteAddress, const std::string& localAddress) {
  if (remoteAddress.empty()) return false;
  // The "127." prefix admits the whole loopback block. Equality admits a client reaching this
  // machine from that same address. An empty remote address is never local.
  return remoteAddress.rfind("127.", 0) == 0 || remoteAddress == localAddress;
}

std::string RenderStatusPage(const std::string& instanceFolder, int port,
                             const std::optional<std::vector<std::string>>& users, const std::string& userError) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Zelko instance status</title></head>\n"
      "<body>\n<h1>Zelko instance status</h1>\n<table>\n"
      "<tr><th>Folder</th><td id=\"folder\">" +
      EscapeHtml(instanceFolder) +
      "</td></tr>\n"
      "<tr><th>Port</th><td id=\"port\">" +
      std::to_string(port) + "</td></tr>\n</table>\n<h2>Users</h2>\n";
  // With no user list, the escaped error text takes the list's place.
  if (!users) {
    page += "<p id=\"user-error\">" + EscapeHtml(userError) + "</p>\n";
  } else {
    page += "<ul id=\"users\">\n";
    for (const std::string& user : *users) page += "<li>" + EscapeHtml(user) + "</li>\n";
    page += "</ul>\n";
  }
  return page + "</body></html>\n";
}

}  // namespace zelko::web
