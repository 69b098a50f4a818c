/*
 * Fetches one URL with a hand-built HTTP/1.0 GET over a QTcpSocket, feeding each chunk it reads to
 * an HttpAnswerReader that bounds the head and the total size. The outcome is turned into the
 * network layer's error codes and texts. The constructor wires the socket's signals, starts the
 * connect and, if asked, a whole-transfer timer. On connect, a duplicate descriptor is taken and
 * then the request is written. Every ending, whether from the reader, a socket error, the timer or
 * abort, goes through end() or abort(): both set ended_ once, stop the timer, abort the socket and
 * close the duplicate, and end() also queues finished() unless aborted_ is set by the time it
 * runs.
 */
#include "ui/account_reply.h"

#include <QCoreApplication>
#include <QTcpSocket>

#include "platform/net.h"

namespace {

constexpr quint16 http_port = 80;
// What one read takes from the socket, and all that Qt may hold for it.
constexpr qint64 read_chunk_bytes = 4096;

// The network layer's codes for the HTTP statuses it takes as errors.
QNetworkReply::NetworkError error_for_status(int status) {
    // Statuses not listed give UnknownServerError above 500 and UnknownContentError otherwise. For
    // example, 429 gives the content error and 502 the server error.
    switch (status) {
    case 400: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    default: return status > 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
    }
}

// The texts are looked up under Qt's own contexts, so they take whatever translation is installed
// for those.
QString canceled_text() { return QCoreApplication::translate("QNetworkReply", "Operation canceled"); }
QString closed_text() { return QCoreApplication::translate("QHttp", "Connection closed"); }

}  // namespace

// Example: a 60-character text becomes its first 48 characters plus "...", 51 characters in all,
// while 48 or fewer are returned unchanged.
QString answer_text_shown(const QString& text) {
    if (text.size() <= answer_text_shown_max_chars) return text;
    return text.left(answer_text_shown_max_chars) + "...";
}

// Both connected slots run in the order they were connected, so watch_connection takes the
// duplicate descriptor before send_request writes any byte.
AccountReply::AccountReply(const QUrl& url, int whole_transfer_ms, QObject* parent)
    : QObject(parent),
      url_(url),
      socket_(new QTcpSocket(this)),
      reader_(size_t(account_reply_head_max_bytes), size_t(account_reply_max_bytes)) {
    // What the reader has not taken stays in the kernel, not in Qt.
    socket_->setReadBufferSize(read_chunk_bytes);
    connect(socket_, &QTcpSocket::connected, this, &AccountReply::watch_connection);
    connect(socket_, &QTcpSocket::connected, this, &AccountReply::send_request);
    connect(socket_, &QTcpSocket::readyRead, this, &AccountReply::read_answer);
    connect(socket_, &QTcpSocket::errorOccurred, this, &AccountReply::socket_error);
    // With 0 or less, no timer runs, and only the reader's bounds and socket errors end the
    // request.
    if (whole_transfer_ms > 0) {
        transfer_timer_.setSingleShot(true);
        connect(&transfer_timer_, &QTimer::timeout, this,
                [this] { end(QNetworkReply::OperationCanceledError, canceled_text()); });
        transfer_timer_.start(whole_transfer_ms);
    }
    // url_.port(80) gives 80 when the URL names no port.
    socket_->connectToHost(url_.host(), quint16(url_.port(http_port)));
}

AccountReply::~AccountReply() { abort(); }

void AccountReply::abort() {
    // An end not yet reported is not reported at all.
    aborted_ = true;
    // aborted_ is set even after an end, so a finished() already queued by end() is dropped when
    // it runs. A repeated abort, or one after end(), stops here.
    if (ended_) return;
    ended_ = true;
    error_ = QNetworkReply::OperationCanceledError;
    error_string_ = canceled_text();
    transfer_timer_.stop();
    socket_->abort();
    sock_close(watch_fd_);
    watch_fd_ = -1;
    reader_.release();
}

// This is empty unless the request ended without error, the reader reached done, and the status is
// 200 to 299. A 302 gives empty, and a 204 gives its empty body.
QByteArray AccountReply::answer() const {
    if (!ended_ || error_ != QNetworkReply::NoError || reader_.current() != HttpAnswerReader::state::done ||
        reader_.status() < 200 || reader_.status() > 299)
        return QByteArray();
    return QByteArray::fromStdString(reader_.body());
}

void AccountReply::send_request() {
    QUrl target = url_;
    if (target.path().isEmpty()) target.setPath("/");
    const QByteArray request =
        "GET " + target.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment) +
        " HTTP/1.0\r\nHost: " + url_.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toLatin1() +
        "\r\n\r\n";
    socket_->write(request);
}

// The duplicate stays open until end() or abort() closes it.
void AccountReply::watch_connection() { watch_fd_ = sock_dup(int(socket_->socketDescriptor())); }

// The loop reads until Qt has nothing buffered, and the 4096-byte read buffer holds at most one
// chunk. head and body ask for more. Every other state ends the request, so bytes after done are
// never read.
void AccountReply::read_answer() {
    char bytes[read_chunk_bytes];
    while (!ended_) {
        const qint64 n = socket_->read(bytes, sizeof bytes);
        if (n <= 0) return;
        switch (reader_.feed(bytes, size_t(n))) {
        case HttpAnswerReader::state::head:
        case HttpAnswerReader::state::body:
            continue;
        case HttpAnswerReader::state::done:
            // A status of 400 or above is an error whose text ends with the reason phrase
            // shortened by answer_text_shown. Anything below 400 counts as success here.
            if (reader_.status() >= 400)
                end(error_for_status(reader_.status()),
                    "Error transferring " + url_.toString() + " - server replied: " +
                        answer_text_shown(QString::fromLatin1(reader_.reason().c_str())));
            else
                end(QNetworkReply::NoError, QString());
            return;
        case HttpAnswerReader::state::too_long:
            // too_long_ tells this bound apart from the timer's cancel, which reports the same
            // code and text.
            too_long_ = true;
            end(QNetworkReply::OperationCanceledError, canceled_text());
            return;
        case HttpAnswerReader::state::malformed:
        // Malformed and cut-short answers are both reported as a closed connection.
        case HttpAnswerReader::state::cut_short:
            end(QNetworkReply::RemoteHostClosedError, closed_text());
            return;
        }
    }
}

void AccountReply::socket_error() {
    // Errors that arrive after an end are ignored.
    if (ended_) return;
    switch (socket_->error()) {
    case QAbstractSocket::RemoteHostClosedError:
        // What came before the end is taken first; a body without a length
        // ends here, but only at an end of file: cut by a reset, it is as
        // short as any other cut answer.
        read_answer();
        if (ended_) return;
        // Only a done state returned from the reader's reset() or end() is a success, and any
        // other state is a closed connection.
        if ((tcp_connection_reset(watch_fd_) ? reader_.reset() : reader_.end()) == HttpAnswerReader::state::done)
            end(QNetworkReply::NoError, QString());
        else
            end(QNetworkReply::RemoteHostClosedError, closed_text());
        return;
    case QAbstractSocket::HostNotFoundError:
        end(QNetworkReply::HostNotFoundError,
            QCoreApplication::translate("QHttp", "Host %1 not found").arg(url_.host()));
        return;
    case QAbstractSocket::ConnectionRefusedError:
        end(QNetworkReply::ConnectionRefusedError, QCoreApplication::translate("QHttp", "Connection refused"));
        return;
    default:
        end(QNetworkReply::UnknownNetworkError, socket_->errorString());
        return;
    }
}

// The first call wins, so later ends and a late timeout do nothing. On success the body is kept
// for answer(); on an error it is released.
void AccountReply::end(QNetworkReply::NetworkError error, const QString& text) {
    if (ended_) return;
    ended_ = true;
    error_ = error;
    error_string_ = text;
    transfer_timer_.stop();
    socket_->abort();
    // Only now does the connection close for the peer.
    sock_close(watch_fd_);
    watch_fd_ = -1;
    if (error != QNetworkReply::NoError) reader_.release();
    // Reported from the event loop, never from inside the socket's own
    // signal: the handler may open a box and run a loop of its own.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The call is queued with this object as context, so it is dropped if the object is
            // destroyed first. The destructor's abort also sets aborted_.
            if (!aborted_) emit finished();
        },
        Qt::QueuedConnection);
}
