/*
 * Plays an account web service over HTTP from the event loop. The constructor listens on a
 * loopback port chosen at run time, gathers each request until the blank line that ends its
 * headers, records its target and hands the socket to answer(). The static builders only fill
 * account_reply values. answer() takes the front of replies for each request and plays it out by a
 * direct write, by timers, or by a flood refilled on each bytesWritten. resident_kb reads this
 * process's memory use from /proc.
 */
#include "tests/ui/support/account_service.h"

#include <QTcpSocket>
#include <QTimer>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>

#include "platform/net.h"

namespace ui_testing {

namespace {

// Size of one flood chunk, and also the cap on bytes left queued in the socket, so an endless
// flood never piles up in memory.
constexpr qint64 flood_chunk_bytes = 65536;

}  // namespace

account_service::account_service() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
        QTcpSocket* peer = server_.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
        // Shared so the buffer outlives each readyRead call, since a request's bytes may arrive
        // over several reads.
        auto request = std::make_shared<QByteArray>();
        QObject::connect(peer, &QTcpSocket::readyRead, [this, peer, request] {
            *request += peer->readAll();
            if (!request->contains("\r\n\r\n")) return;
            // The second space-separated token of the request line: "GET /acct?id=1 HTTP/1.1"
            // gives "/acct?id=1"; value() yields an empty target if there is none.
            targets.push_back(request->split(' ').value(1).toStdString());
            // Cleared so a later request on the same connection is gathered afresh and takes the
            // next reply.
            request->clear();
            answer(peer);
        });
    });
}

account_reply account_service::ok(const QByteArray& body) {
    return raw("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
}

account_reply account_service::flood(const QByteArray& start, qint64 bytes, bool declared) {
    // A declared length counts both parts: start "ab" with bytes 10 declares Content-Length 12;
    // otherwise the body ends when more() disconnects.
    const QByteArray head = declared ? "Content-Length: " + QByteArray::number(start.size() + bytes) : "Connection: close";
    return {"HTTP/1.1 200 OK\r\n" + head + "\r\n\r\n" + start, bytes, 0, false};
}

account_reply account_service::trickle(const QByteArray& start, int ms) {
    return {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + start, 0, ms, false};
}

account_reply account_service::endless_head(bool one_line) {
    // The largest count, so the flood's remaining count does not reach zero during a test;
    // one_line floods "a" into a single header value, else whole filler lines repeat.
    account_reply reply = {"HTTP/1.1 200 OK\r\n", std::numeric_limits<qint64>::max(), 0, false, "a"};
    if (one_line)
        reply.head += "X-Long: ";
    else
        reply.flood_unit = "X-Filler: 0\r\n";
    return reply;
}

account_reply account_service::redirect(const QByteArray& body) {
    return raw("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n" + body);
}

account_reply account_service::reset_after(const QByteArray& bytes) {
    account_reply reply = raw(bytes);
    reply.reset = true;
    return reply;
}

void account_service::answer(QTcpSocket* peer) {
    if (replies.empty()) return;
    const account_reply reply = replies.front();
    replies.erase(replies.begin());
    // The reply is still used up, so the next request takes the one after it.
    if (reply.never) return;
    peer->write(reply.head);
    if (reply.reset) {
        // Reset only once the peer acknowledged every byte: what it holds is
        // then the whole head, and the reset comes after it.
        QTimer* t = new QTimer(peer);
        QObject::connect(t, &QTimer::timeout, peer, [peer] {
            int unacked = 0;
            const int fd = int(peer->socketDescriptor());
            // Polls every millisecond until Qt's buffer and the kernel's send queue are empty; a
            // failing ioctl keeps it waiting.
            if (peer->bytesToWrite() > 0 || ioctl(fd, SIOCOUTQ, &unacked) != 0 || unacked > 0) return;
            sock_abort_on_close(fd);
            peer->abort();
        });
        t->start(1);
    }
    if (reply.trickle_ms > 0) {
        QTimer* t = new QTimer(peer);
        QObject::connect(t, &QTimer::timeout, peer, [peer] { peer->write("x"); });
        t->start(reply.trickle_ms);
        // Any hang-up counts, since a trickle has no end of its own.
        QObject::connect(peer, &QTcpSocket::disconnected, peer, [this] { cut_short++; });
    }
    if (reply.flood_bytes > 0) {
        auto left = std::make_shared<qint64>(reply.flood_bytes);
        // Fills about one chunk with whole units: "x" gives 65536 bytes, and the 13-byte filler
        // line repeats 5041 times for 65533.
        const QByteArray chunk = reply.flood_unit.repeated(int(flood_chunk_bytes / reply.flood_unit.size()));
        auto more = [peer, left, chunk] {
            // The last write may be shorter than a chunk, so the total sent equals flood_bytes
            // exactly.
            while (*left > 0 && peer->bytesToWrite() < flood_chunk_bytes) {
                const qint64 n = std::min(*left, qint64(chunk.size()));
                peer->write(chunk.constData(), n);
                *left -= n;
            }
            // The end of a body without a length.
            if (*left == 0) peer->disconnectFromHost();
        };
        QObject::connect(peer, &QTcpSocket::bytesWritten, peer, more);
        QObject::connect(peer, &QTcpSocket::disconnected, peer, [this, peer, left] {
            if (*left > 0 || peer->bytesToWrite() > 0) cut_short++;
        });
        // Primes the first chunks; afterwards each bytesWritten refills, so the flood goes as fast
        // as the peer reads.
        more();
    }
}

// Returns -1 when the file cannot be opened or has no matching line, since a line that does not
// match leaves kb untouched.
long resident_kb(bool peak) {
    FILE* f = std::fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, peak ? "VmHWM: %ld" : "VmRSS: %ld", &kb) == 1) break;
    if (f) std::fclose(f);
    return kb;
}

}  // namespace ui_testing
