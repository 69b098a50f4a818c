// The account service's configuration answer, as the body arrives from the
// network and as the same bytes typed in by hand (UTF-8). An answer that is
// refused leaves the reply as it was; one that is taken has a SAT IP of
// "0", nothing, or a dotted address that is all the text holds, and reads
// the same once written out again as the service would send it.
//
// Input: the answer.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ui/core/client_config.h"

namespace {

bool same(const ClientConfigReply& a, const ClientConfigReply& b) {
    return a.configValid == b.configValid && a.port == b.port && a.satIp == b.satIp &&
           a.clientNumber == b.clientNumber;
}

void check(const QString& answer) {
    ClientConfigReply r;
    r.port = -7;
    r.satIp = "untouched";
    r.clientNumber = -9;
    const ClientConfigReply before = r;
    if (!parse_client_config(answer, &r)) {
        if (!same(r, before)) std::abort();
        return;
    }
    if (!r.configValid || answer.size() > client_config_max_chars) std::abort();
    const QByteArray sat = r.satIp.toLatin1();
    in_addr a;
    if (!sat.isEmpty() && sat != "0" &&
        (QString::fromLatin1(sat) != r.satIp || sat.contains('\0') || inet_pton(AF_INET, sat.constData(), &a) != 1))
        std::abort();
    const QString sent = r.satIp + "::" + QString::number(r.port) + "::" + QString::number(r.clientNumber);
    ClientConfigReply again;
    if (sent.size() <= client_config_max_chars && (!parse_client_config(sent, &again) || !same(again, r)))
        std::abort();
    tap_address_for_client(r.clientNumber);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), int(size));
    const QString text = client_config_body_text(body);
    if (text.contains(QChar(0)) || text.size() > body.size()) std::abort();
    check(text);
    check(QString::fromUtf8(body));
    return 0;
}
