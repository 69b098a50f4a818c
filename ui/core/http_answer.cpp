/*
 * Reads an HTTP answer from the bytes fed to it: first the head, line by line, with the status
 * line and then headers, of which only Content-Length is used. After a 2xx head it reads the body
 * up to that length, or else until end() is called. Every head byte counts against the head bound,
 * and body bytes are checked against the body bound before they are stored. On too_long or a
 * reset, the reader's buffers are freed. 1xx heads are read past and the next status line is
 * expected.
 */
#include "ui/core/http_answer.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr char status_magic[] = "HTTP/";
// "HTTP/1.0 200": the shortest status line.
constexpr size_t status_min_chars = 12;
// More digits than any length a bound allows; longer is too long anyway.
constexpr size_t content_length_max_digits = 15;

bool same_name(const std::string& a, const char* b) {
    // Only a is lowercased, so b must be passed in lowercase.
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(uint8_t(a[i])) != b[i]) return false;
    return true;
}

std::string trimmed(const std::string& s) {
    // Trims spaces and tabs only.
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool digits_only(const std::string& s) {
    // An empty text is not a number.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(uint8_t(c)); });
}

}  // namespace

HttpAnswerReader::HttpAnswerReader(size_t head_max_bytes, size_t body_max_bytes)
    : head_max_bytes_(head_max_bytes), body_max_bytes_(body_max_bytes) {}

HttpAnswerReader::state HttpAnswerReader::feed(const char* bytes, size_t n) {
    size_t at = 0;
    while (at < n && state_ == state::head) {
        const char c = bytes[at++];
        // The count covers every head byte, line ends and interim heads included, and is checked
        // before the byte is kept.
        if (++head_bytes_ > head_max_bytes_) {
            state_ = state::too_long;
            release();
            return state_;
        }
        if (c != '\n') {
            line_.push_back(c);
            continue;
        }
        // Drops one trailing CR, so both CRLF and bare LF line ends work.
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        state_ = head_line(line_);
        line_.clear();
    }
    if (state_ != state::head) std::string().swap(line_);
    if (state_ != state::body) return state_;
    size_t take = n - at;
    // With a known length, at most what remains is taken, and any later bytes go unread. For
    // example, length 10, 7 bytes held and 5 arriving: 3 are taken and the state becomes done.
    if (content_length_ >= 0) take = std::min(take, size_t(content_length_) - body_.size());
    if (body_.size() + take > body_max_bytes_) {
        state_ = state::too_long;
        release();
        return state_;
    }
    body_.append(bytes + at, take);
    if (content_length_ >= 0 && body_.size() == size_t(content_length_)) state_ = state::done;
    return state_;
}

HttpAnswerReader::state HttpAnswerReader::end() {
    // An unfinished head, or a body shorter than its stated length, is cut short. A body without a
    // length ends here as done.
    if (state_ == state::head || (state_ == state::body && content_length_ >= 0)) state_ = state::cut_short;
    if (state_ == state::body) state_ = state::done;
    return state_;
}

HttpAnswerReader::state HttpAnswerReader::reset() {
    if (state_ == state::head || state_ == state::body) {
        state_ = state::cut_short;
        release();
    }
    return state_;
}

void HttpAnswerReader::release() {
    std::string().swap(line_);
    std::string().swap(body_);
}

HttpAnswerReader::state HttpAnswerReader::head_line(const std::string& line) {
    if (!status_read_) {
        // "HTTP/d.d NNN reason"
        status_read_ = true;
        // At least 12 characters guarantees that indices 5 to 8 exist; "HTTP/1.1 200 OK" passes,
        // with its code read from index 9 up to the next space.
        if (line.size() < status_min_chars || line.compare(0, 5, status_magic) != 0 ||
            !std::isdigit(uint8_t(line[5])) || line[6] != '.' || !std::isdigit(uint8_t(line[7])) || line[8] != ' ')
            return state::malformed;
        const size_t code_end = line.find(' ', 9);
        const std::string code = line.substr(9, code_end == std::string::npos ? std::string::npos : code_end - 9);
        // "HTTP/1.0 2000" gives the code "2000" and is malformed.
        if (code.size() != 3 || !digits_only(code)) return state::malformed;
        status_ = std::stoi(code);
        reason_ = code_end == std::string::npos ? std::string() : trimmed(line.substr(code_end + 1));
        return state::head;
    }
    if (line.empty()) return head_end();
    const size_t colon = line.find(':');
    // Lines without ':' and every other header are skipped.
    if (colon == std::string::npos || !same_name(line.substr(0, colon), "content-length")) return state::head;
    const std::string value = trimmed(line.substr(colon + 1));
    if (!digits_only(value)) return state::malformed;
    const long long length =
        value.size() > content_length_max_digits ? (long long)(body_max_bytes_) + 1 : std::stoll(value);
    // Two lengths that differ leave the body's end unknown: taking either
    // could take a cut answer for a whole one.
    if (content_length_ >= 0 && length != content_length_) return state::malformed;
    content_length_ = length;
    return state::head;
}

HttpAnswerReader::state HttpAnswerReader::head_end() {
    // An interim answer ("100 Continue", "102 Processing") comes before the
    // final one, whose head follows; the head bound counts them all.
    if (status_ >= 100 && status_ <= 199) {
        status_read_ = false;
        status_ = 0;
        reason_.clear();
        content_length_ = -1;
        return state::head;
    }
    // A non-2xx answer is done once its head ends, and its body is never read.
    if (status_ < 200 || status_ > 299) return state::done;
    // A stated length beyond the bound is refused before any body byte arrives.
    if (content_length_ > (long long)(body_max_bytes_)) return state::too_long;
    if (content_length_ == 0) return state::done;
    return state::body;
}
