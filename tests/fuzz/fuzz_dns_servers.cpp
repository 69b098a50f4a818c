// The resolver configuration's server list on arbitrary text. The list
// never holds more than its room, a refused text leaves it empty, the same
// lines ending in CR LF give the same list, and the text twice names each
// server twice, in the same order.
//
// Input: the file.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dns_servers.h"

namespace {

int parse(const std::string& text, dns_server_list* out) {
    const int rc = parse_dns_servers(text.data(), text.size(), out);
    if ((rc != 0 && rc != ERANGE) || out->count > dns_servers_max || (rc != 0 && out->count != 0)) std::abort();
    return rc;
}

bool same(const dns_server_list& a, const dns_server_list& b) {
    return a.count == b.count && std::memcmp(a.addr, b.addr, sizeof a.addr) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    dns_server_list list, other;
    const int rc = parse(text, &list);

    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    if (parse(crlf, &other) != rc || !same(list, other)) std::abort();

    // A second copy on lines of its own: each server twice, or too many.
    const int rc2 = parse(text + "\n" + text, &other);
    if ((rc2 == 0) != (rc == 0 && 2 * list.count <= dns_servers_max)) std::abort();
    if (rc2 == 0 && (other.count != 2 * list.count ||
                     std::memcmp(other.addr, list.addr, list.count * sizeof list.addr[0]) != 0))
        std::abort();
    return 0;
}
