// Status texts and the decoding of response text; kept apart from the transfer machinery.
#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"

namespace vorn::net {
namespace {

// Both decoders append this in place of each stretch of input they cannot decode.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Lowering is ASCII-only and independent of the C locale; bytes at or above 0x80 come back
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Drops spaces and tabs from both ends; an empty or all-blank input gives an empty view. For
// example, `  utf-8\t` gives `utf-8`.
std::string_view trim(std::string_view s) {
    const std::size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    const std::size_t end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// UTF-8 with each maximal invalid subpart (the longest prefix of a well-formed sequence, or one
// byte) replaced by one U+FFFD: the replacement that browsers and most libraries agree on.
std::string decode_utf8(std::string_view in) {
    std::string out;
    // Valid input copies through at the same size. Each replacement adds three bytes, so the
    // output may still grow past this.
    out.reserve(in.size());
    std::size_t i = 0;
    const auto byte = [&in](std::size_t at) { return static_cast<unsigned char>(in[at]); };
    while (i < in.size()) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;  // range of the second byte; later ones are always 80..BF
        // Leads C0 and C1 could only start overlong two-byte forms. They therefore fall, together
        // with continuation bytes and F5..FF, into the one-byte replacement below.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        // `good` counts the lead plus each continuation byte in range, stopping at the first
        // misfit or at the end of the input.
        std::size_t good = 1;
        while (good < length && i + good < in.size()) {
            const unsigned char b = byte(i + good);
            const bool fits = good == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
            if (!fits) break;
            ++good;
        }
        // Only a complete sequence is copied. A partial one becomes a single replacement, however
        // many bytes it matched.
        if (good == length) {
            out.append(in.substr(i, length));
        } else {
            out += REPLACEMENT;
        }
        // Advancing by `good` rather than `length` leaves the byte that broke the sequence to be
        // read again as a lead. So E2 82 41 gives one U+FFFD for E2 82, then `A`, and a lone E2 at
        // the end gives one U+FFFD.
        i += good;
    }
    return out;
}

// Deleter for the iconv descriptor, so every return after a successful open closes it.
struct IconvClose {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using Iconv = std::unique_ptr<void, IconvClose>;

// `in` converted from `charset` by iconv, or nothing when iconv does not know the charset.
std::optional<std::string> decode_iconv(std::string_view in, const std::string& charset) {
    iconv_t opened = iconv_open("UTF-8", charset.c_str());
    // iconv_open reports a conversion it cannot do by returning (iconv_t)-1.
    if (opened == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    Iconv cd(opened);
    std::string out;
    char buffer[4096];
    char* from = const_cast<char*>(in.data());  // iconv's interface is not const-correct
    std::size_t left = in.size();
    for (;;) {
        char* to = buffer;
        std::size_t room = sizeof buffer;
        // With no input left, the call runs in flush mode. This also covers an empty input, which
        // reaches the final flush on the first pass.
        const std::size_t done = left == 0 ? iconv(opened, nullptr, nullptr, &to, &room)
                                           : iconv(opened, &from, &left, &to, &room);
        // errno is read before the append, which may allocate and overwrite it.
        const int error = done == static_cast<std::size_t>(-1) ? errno : 0;
        out.append(buffer, static_cast<std::size_t>(to - buffer));
        // A full buffer only means more output is pending. iconv has already moved `from` and
        // `left` past what it converted, so the loop resumes there.
        if (error == E2BIG) continue;
        // Each byte iconv rejects yields one replacement and is skipped, so two bad bytes give two
        // U+FFFD, unlike the maximal-subpart rule of decode_utf8.
        if (error == EILSEQ) {
            out += REPLACEMENT;
            ++from;
            --left;
            continue;
        }
        if (error == EINVAL) {  // a sequence cut short by the end of the input
            out += REPLACEMENT;
            left = 0;
        }
        if (left == 0 && error != E2BIG) {
            // Flush any shift state, then stop.
            to = buffer;
            room = sizeof buffer;
            iconv(opened, nullptr, nullptr, &to, &room);
            out.append(buffer, static_cast<std::size_t>(to - buffer));
            return out;
        }
    }
}

}  // namespace

// Returns the standard reason phrases for the listed codes; any other status, such as 299 or -1,
// gives an empty view. The views point at string literals, so they stay valid.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

// The result is always code, space, phrase: 404 gives `404 Not Found`, and 299 gives `299 <unknown
// status code>`.
std::string status_text(int status) {
    std::string text = std::to_string(status);
    const std::string_view phrase = reason_phrase(status);
    text += ' ';
    text += phrase.empty() ? std::string_view("<unknown status code>") : phrase;
    return text;
}

// Walks the parameters after the media type and returns the first charset value, lowercased, or an
// empty string when there is none. For example, `text/html; flag; Charset="UTF-8"` skips `flag`
// and returns `utf-8`.
std::string charset_of(std::string_view content_type) {
    const std::string_view ct = content_type;
    std::size_t i = ct.find(';');
    while (i != std::string_view::npos) {
        ++i;
        // The next `=` or `;` decides whether this parameter has a value. Finding neither means
        // the header ends without one.
        const std::size_t equals = ct.find_first_of("=;", i);
        if (equals == std::string_view::npos) return {};
        if (ct[equals] == ';') {  // a parameter without a value
            i = equals;
            continue;
        }
        // Names are trimmed and later compared without case, so ` Charset ` matches.
        const std::string_view name = trim(ct.substr(i, equals - i));
        i = equals + 1;
        while (i < ct.size() && (ct[i] == ' ' || ct[i] == '\t')) ++i;
        std::string value;
        // A quoted value ends at the next quote, and a backslash copies the following character as
        // is. Text after the closing quote, up to the next `;`, is skipped.
        if (i < ct.size() && ct[i] == '"') {
            for (++i; i < ct.size() && ct[i] != '"'; ++i) {
                if (ct[i] == '\\' && i + 1 < ct.size()) ++i;
                value += ct[i];
            }
            i = ct.find(';', i);
        } else {
            const std::size_t end = ct.find(';', i);
            // An unquoted value runs to the next `;` or to the end, trimmed of blanks. `end - i`
            // is used only when a `;` was found.
            value = std::string(trim(ct.substr(i, end == std::string_view::npos ? end : end - i)));
            i = end;
        }
        if (equals_ignoring_case(name, "charset")) {
            for (char& c : value) c = lower(c);
            return value;
        }
    }
    return {};
}

// An empty charset is read as UTF-8. Any other name goes to iconv, and when iconv does not know it
// the bytes are decoded as UTF-8 after all, so some text is always returned.
std::string decode_text(std::string_view bytes, std::string_view charset) {
    if (charset.empty() || equals_ignoring_case(charset, "utf-8") ||
        equals_ignoring_case(charset, "utf8")) {
        return decode_utf8(bytes);
    }
    std::optional<std::string> decoded = decode_iconv(bytes, std::string(charset));
    return decoded ? std::move(*decoded) : decode_utf8(bytes);
}

// The view points into `body`, so it is valid only while this response lives unchanged. When
// `body_error` is set, that error is returned instead.
Result<std::string_view, HttpError> HttpResponse::bytes() const {
    if (body_error) return Unexpected{*body_error};
    return std::string_view(body);
}

// Decodes with the charset taken from the Content-Type parameters; when `body_error` is set, that
// error is returned instead of text.
Result<std::string, HttpError> HttpResponse::text() const {
    if (body_error) return Unexpected{*body_error};
    return decode_text(body, charset_of(content_type));
}

}  // namespace vorn::net
