// The account service's balance answer, and its tag reader on any tag. A
// value is what follows the first opening tag up to the first closing one,
// or the rest of the body when that closing tag is missing or comes too
// early; an answer without a tariff gives nothing else.
//
// Input: u8 tag length (mod 16), the tag, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ui/core/balance.h"

namespace {

void check_tag(const QByteArray& body, const QByteArray& tag) {
    const QByteArray value = xmlTagValue(body, tag);
    const int open_at = body.indexOf("<" + tag + ">");
    if (open_at < 0) {
        if (!value.isEmpty()) std::abort();
        return;
    }
    const QByteArray rest = body.mid(open_at + tag.size() + 2);
    const QByteArray close = "</" + tag + ">";
    if (!rest.startsWith(value)) std::abort();
    if (value.size() < rest.size() && (value.contains(close) || !rest.mid(value.size()).startsWith(close)))
        std::abort();
}

bool no_nul(const QString& s) { return !s.contains(QChar(0)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t k = data[0] % 16;
    if (size < 1 + k) return 0;
    const QByteArray tag(reinterpret_cast<const char*>(data + 1), int(k));
    const QByteArray body(reinterpret_cast<const char*>(data + 1 + k), int(size - 1 - k));
    check_tag(body, tag);
    for (const char* t : {"tarif", "money", "traffic", "status", "expire", "lastver"}) check_tag(body, t);

    const BalanceAnswer a = balance_answer_parse(body);
    if (a.valid == xmlTagValue(body, "tarif").isEmpty()) std::abort();
    if (!a.valid && (!a.tarif.isEmpty() || !a.money.isEmpty() || !a.traffic.isEmpty() || a.active ||
                     !a.expire.isEmpty() || !a.lastver.isEmpty()))
        std::abort();
    if (!no_nul(a.traffic) || !no_nul(a.expire)) std::abort();
    if (a.active && xmlTagValue(body, "status") != "active") std::abort();
    balance_newer_version(a.lastver);
    return 0;
}
