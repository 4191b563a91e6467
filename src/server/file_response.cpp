/*
 * Works out the answer to a request for a file: the whole file, one range, several ranges as a
 * multipart body, or a 304, 412 or 416 without file content. serveFile leads: it settles the
 * conditional headers first, then has parseRange read the Range header, and last lists the parts
 * to send. The parts are text or stretches of the open file, so no file content is read here. A
 * modification time of 0 means unknown and switches the date conditions off.
 */
#include "server/file_response.h"

#include "base/trim.h"
#include "server/http_date.h"

#include <fmt/format.h>

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <random>

namespace vidmora::server {

namespace {

// The white space header values may carry around their parts.
constexpr std::string_view kHeaderSpace = " \t\r\n";

// Decimal with an optional sign; nullopt when empty, malformed or out of the int64 range.
std::optional<std::int64_t> parseInt64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    // The negative side reaches one further than the positive: 9223372036854775808 is allowed only
    // after a minus sign.
    const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                         : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value never passes the limit. For a positive number with
        // value at 922337203685477580, a next digit of 7 still fits, while 8 lowers the bound to
        // 922337203685477579 and is refused.
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // The smallest int64 is returned by name because its magnitude does not fit the signed type
    // and could not be negated.
    if (negative) return value == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
    return static_cast<std::int64_t>(value);
}

// An entity tag at the front of s ("x" or W/"x"); returns the tag and the rest, or an empty
// tag when s does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
    s = trimAsciiSpace(s, kHeaderSpace);
    std::size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
    // At least two characters must follow the optional W/, the opening and the closing quote.
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The characters allowed inside a tag; 0x22, left out of the ranges, is the closing quote.
        // A space or control character makes the tag malformed. For W/"a", "b" the result is W/"a"
        // and the rest starts at the comma.
        if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
        if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
        return {};
    }
    return {};
}

// None means the header is absent or cannot be applied, so the next check decides; True and False
// say whether its condition holds.
enum class Cond { None, True, False };

// Whether a list of entity tags holds "*" before it ends or stops making sense. We send no
// tag of our own, so "*" is the only member that can match.
bool tagListHasWildcard(std::string_view rest) {
    // For "a", * the first round takes the tag, the second the comma and the third finds the star.
    // Each round removes something or returns, so the loop ends.
    for (;;) {
        rest = trimAsciiSpace(rest, kHeaderSpace);
        if (rest.empty()) return false;
        if (rest.front() == ',') {
            rest.remove_prefix(1);
            continue;
        }
        if (rest.front() == '*') return true;
        auto [tag, remain] = scanETag(rest);
        if (tag.empty()) return false;
        rest = remain;
    }
}

Cond checkIfMatch(const Request& request) {
    std::string header = request.header("If-Match");
    if (header.empty()) return Cond::None;
    return tagListHasWildcard(header) ? Cond::True : Cond::False;
}

Cond checkIfUnmodifiedSince(const Request& request, std::int64_t modified) {
    std::string header = request.header("If-Unmodified-Since");
    if (header.empty() || modified == 0) return Cond::None;
    auto t = parseHttpDate(header);
    if (!t) return Cond::None;
    // Both times are in whole seconds, and a file changed in exactly the given second still counts
    // as unmodified.
    return modified <= *t ? Cond::True : Cond::False;
}

Cond checkIfNoneMatch(const Request& request) {
    std::string header = request.header("If-None-Match");
    if (header.empty()) return Cond::None;
    // The result is the reverse of the search: the header asks for no match, so a star, which
    // matches any existing file, makes the condition fail.
    return tagListHasWildcard(header) ? Cond::False : Cond::True;
}

Cond checkIfModifiedSince(const Request& request, std::int64_t modified) {
    // The date condition applies to reads only; for other methods it is ignored.
    if (request.method != "GET" && request.method != "HEAD") return Cond::None;
    std::string header = request.header("If-Modified-Since");
    if (header.empty() || modified == 0) return Cond::None;
    auto t = parseHttpDate(header);
    if (!t) return Cond::None;
    // False means not changed since then, which serveFile answers with 304. With the file at 1000,
    // a header date of 1000 or 1001 gives False and 999 gives True.
    return modified <= *t ? Cond::False : Cond::True;
}

// True lets the Range header stand; False makes serveFile ignore it and send the whole file, so a
// client cannot join pieces of two different versions.
Cond checkIfRange(const Request& request, std::int64_t modified) {
    if (request.method != "GET" && request.method != "HEAD") return Cond::None;
    std::string header = request.header("If-Range");
    if (header.empty()) return Cond::None;
    if (!scanETag(header).first.empty()) return Cond::False;  // we never send a tag to match
    if (modified == 0) return Cond::False;
    auto t = parseHttpDate(header);
    // The date must be equal, not merely later, and one that cannot be parsed counts as a
    // mismatch.
    return t && *t == modified ? Cond::True : Cond::False;
}

// Removes the headers that describe a body, as a 304 has none; Last-Modified and the others
// already set stay.
void notModified(Response& response) {
    response.status = 304;
    response.headers.erase("Content-Type");
    response.headers.erase("Content-Length");
    response.headers.erase("Content-Encoding");
}

std::string contentRange(const ByteRange& r, std::int64_t size) {
    // The end position is inclusive: start 500 and length 500 in a file of 2000 give "bytes
    // 500-999/2000". The length must be at least 1.
    return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

}  // namespace

// Gives 60 hexadecimal digits from 30 bytes, which stays under the 70 characters MIME allows for a
// boundary.
std::string multipartBoundary(const RandomSource& source) {
    unsigned char bytes[30];
    std::size_t got = 0;
    int failures = 0;
    // Short reads add up over several rounds. An interrupted call is repeated without counting,
    // while three other failures, a result of 0 included, end the loop.
    while (got < sizeof bytes && failures < 3) {
        std::ptrdiff_t n = source(bytes + got, sizeof bytes - got);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (!(n < 0 && errno == EINTR))
            ++failures;
    }
    if (got < sizeof bytes) {
        // The system's source failed (a seccomp filter, an old kernel): a boundary needs only
        // to be unlikely in the file's bytes, not secret, so a seeded generator will do.
        static std::atomic<std::uint64_t> counter{0};
        // The counter makes the seeds differ between calls that see the same clock values.
        std::seed_seq seed{static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
                           static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
                           static_cast<std::uint64_t>(::getpid()), counter.fetch_add(1),
                           reinterpret_cast<std::uintptr_t>(&got)};
        std::mt19937_64 generator(seed);
        // Keeps the bytes the system did deliver and fills only the rest.
        for (std::size_t i = got; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(generator());
    }
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Returns the number of bytes, which may be less than asked, or -1 with errno set;
// multipartBoundary relies on both.
std::ptrdiff_t systemRandom(void* buffer, std::size_t size) { return ::getrandom(buffer, size, 0); }

// An empty list without a problem means the whole file. One malformed range spoils the entire
// header, while a range outside the file is only left out as long as another one is usable.
ParsedRanges parseRange(std::string_view header, std::int64_t size) {
    ParsedRanges out;
    if (header.empty()) return out;
    constexpr std::string_view prefix = "bytes=";
    if (header.substr(0, prefix.size()) != prefix) return {{}, RangeProblem::Invalid};
    ParsedRanges invalid{{}, RangeProblem::Invalid};
    // Remembers that a range was left out. For a file of 1000 bytes, "bytes=0-99,2000-" gives just
    // the first range, and "bytes=2000-" alone gives NoOverlap.
    bool noOverlap = false;
    std::string_view rest = header.substr(prefix.size());
    for (;;) {
        std::size_t comma = rest.find(',');
        std::string_view spec = trimAsciiSpace(rest.substr(0, comma), kHeaderSpace);
        // Empty list elements are passed over, so "bytes=0-1,,5-6" holds two ranges.
        if (!spec.empty()) {
            std::size_t dash = spec.find('-');
            if (dash == std::string_view::npos) return invalid;
            std::string_view first = trimAsciiSpace(spec.substr(0, dash), kHeaderSpace);
            std::string_view last = trimAsciiSpace(spec.substr(dash + 1), kHeaderSpace);
            ByteRange r;
            if (first.empty()) {
                // A suffix: the last N bytes.
                if (last.empty() || last.front() == '-') return invalid;
                auto n = parseInt64(last);
                if (!n || *n < 0) return invalid;
                if (*n == 0) {
                    // Asks for no bytes at all, so it overlaps nothing.
                    noOverlap = true;
                } else {
                    // A suffix longer than the file means all of it: "-500" on 100 bytes gives
                    // start 0 and length 100. The count is 0 only for an empty file.
                    std::int64_t count = std::min(*n, size);
                    r.start = size - count;
                    r.length = count;
                    if (count == 0)
                        noOverlap = true;
                    else
                        out.ranges.push_back(r);
                }
            } else {
                auto start = parseInt64(first);
                if (!start || *start < 0) return invalid;
                if (*start >= size) {
                    noOverlap = true;
                } else {
                    r.start = *start;
                    if (last.empty()) {
                        r.length = size - r.start;
                    } else {
                        auto end = parseInt64(last);
                        if (!end || r.start > *end) return invalid;
                        // An end past the file is cut to the last byte: "900-5000" on 1000 bytes
                        // stops at 999, so the length is 100.
                        std::int64_t stop = std::min(*end, size - 1);
                        r.length = stop - r.start + 1;
                    }
                    out.ranges.push_back(r);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (noOverlap && out.ranges.empty()) out.problem = RangeProblem::NoOverlap;
    return out;
}

// The caller sets Content-Type beforehand; facts.contentType repeats it for the part headers and
// for going back to the plain file.
void serveFile(const Request& request, Response& response, const FileFacts& facts) {
    // Set ahead of the conditions so that a 304 carries it too.
    if (facts.modifiedUnix != 0) response.set("Last-Modified", httpDate(facts.modifiedUnix));

    Cond cond = checkIfMatch(request);
    // The date is consulted only when there is no If-Match, since the tag condition takes
    // precedence.
    if (cond == Cond::None) cond = checkIfUnmodifiedSince(request, facts.modifiedUnix);
    if (cond == Cond::False) {
        response.status = 412;
        return;
    }
    switch (checkIfNoneMatch(request)) {
        case Cond::False:
            if (request.method == "GET" || request.method == "HEAD")
                notModified(response);
            else
                response.status = 412;
            return;
        case Cond::None:
            // Reached only without If-None-Match; when that header is present, the date in
            // If-Modified-Since is not looked at.
            if (checkIfModifiedSince(request, facts.modifiedUnix) == Cond::False) {
                notModified(response);
                return;
            }
            break;
        case Cond::True:
            break;
    }

    std::string rangeHeader = request.header("Range");
    if (!rangeHeader.empty() && checkIfRange(request, facts.modifiedUnix) == Cond::False) rangeHeader.clear();

    ParsedRanges parsed = parseRange(rangeHeader, facts.size);
    if (parsed.problem == RangeProblem::NoOverlap && facts.size == 0) {
        // Some clients send a Range with every request; an empty file simply has nothing.
        parsed = {};
    }
    if (parsed.problem != RangeProblem::None) {
        // The date describes the file, not the error text that is sent instead.
        response.headers.erase("Last-Modified");
        if (parsed.problem == RangeProblem::NoOverlap) {
            // Tells the client the real size, so it can ask again with a range that fits.
            response.set("Content-Range", fmt::format("bytes */{}", facts.size));
            writePlainError(response, 416, "invalid range: failed to overlap");
        } else {
            writePlainError(response, 416, "invalid range");
        }
        return;
    }

    // Ranges asking for more than the whole file are likely hostile (or a confused client):
    // answer with the plain file instead of a huge multipart body. Compared by what is left,
    // since on a file past 4 EiB two ranges' sum no longer fits.
    std::int64_t asked = 0;
    for (const auto& r : parsed.ranges) {
        // asked never exceeds the size, so the subtraction cannot go negative. On 1000 bytes,
        // ranges of 600 and 500 fail at the second, as 500 is more than the 400 left; the cleared
        // list then leads to a plain 200.
        if (r.length > facts.size - asked) {
            parsed.ranges.clear();
            break;
        }
        asked += r.length;
    }

    // Attached only after every early return, so the 304, 412 and 416 answers made above do not
    // get the file from here.
    response.file = facts.file;
    response.parts.clear();
    // A single range goes out as a bare body with Content-Range as a response header; only several
    // ranges need the multipart form.
    if (parsed.ranges.size() == 1) {
        const ByteRange& r = parsed.ranges.front();
        response.status = 206;
        response.set("Content-Range", contentRange(r, facts.size));
        response.parts.emplace_back(FileRange{r.start, r.length});
    } else if (parsed.ranges.size() > 1) {
        response.status = 206;
        const std::string boundary = multipartBoundary(systemRandom);
        for (std::size_t i = 0; i < parsed.ranges.size(); ++i) {
            const ByteRange& r = parsed.ranges[i];
            // The line break before a later delimiter ends the previous part and is not among its
            // bytes; the first delimiter has nothing before it.
            std::string head = i == 0 ? "--" : "\r\n--";
            head += boundary + "\r\nContent-Range: " + contentRange(r, facts.size) + "\r\n";
            if (!facts.contentType.empty()) head += "Content-Type: " + facts.contentType + "\r\n";
            head += "\r\n";
            response.parts.emplace_back(std::move(head));
            response.parts.emplace_back(FileRange{r.start, r.length});
        }
        response.parts.emplace_back("\r\n--" + boundary + "--\r\n");
        // Replaces the file's own type, which now stands in the header of each part.
        response.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
        if (response.bodyLength() == std::numeric_limits<std::int64_t>::max()) {
            // The part headers push a body near the largest file size past what a length can
            // say: send the plain file instead.
            response.parts.clear();
            // Erased first, so with an empty contentType no multipart type is left on a plain
            // body.
            response.headers.erase("Content-Type");
            if (!facts.contentType.empty()) response.set("Content-Type", facts.contentType);
            response.status = 200;
            response.parts.emplace_back(FileRange{0, facts.size});
        }
    } else {
        response.status = 200;
        // An empty file gets no part, so the body stays empty under status 200.
        if (facts.size > 0) response.parts.emplace_back(FileRange{0, facts.size});
    }
    response.set("Accept-Ranges", "bytes");
}

}  // namespace vidmora::server
