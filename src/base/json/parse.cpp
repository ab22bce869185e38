/*
 * Parses one JSON text by recursive descent into a Value tree. parse builds a Parser whose cursor
 * m_p walks the bytes once. run calls parse_value, which picks the literal, number, string, array
 * or object reader from the first byte; arrays and objects call parse_value again for each
 * element. Every reader returns false on failure after storing a message with its line and column
 * in m_error, and run turns that into an Error with code SYNTAX_ERROR. Numbers keep their source
 * text, strings are copied raw unless an escape forces decoding, and a depth budget bounds the
 * recursion.
 */
#include "base/json/parse.hpp"

#include <charconv>
#include <cstring>
#include <string>

namespace vk::json {
namespace {

// Decides whether a float text that std::from_chars found out of range is an
// underflow (which reads as zero) rather than an overflow (which is an error):
// the text's decimal magnitude is negative for an underflow.
bool is_underflow(std::string_view text) {
    // Works out the decimal exponent of the first significant digit. For example, "12e-400" gives
    // 1 from the integer part plus -400, so -399, an underflow; "1e400" gives 400, an overflow.
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    long long magnitude = 0;
    bool found = false;
    std::size_t int_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Leading zeros are skipped, so only digits from the first nonzero one on are counted.
        if (found || text[i] != '0') {
            found = true;
            ++int_digits;
        }
        ++i;
    }
    if (found) {
        magnitude = static_cast<long long>(int_digits) - 1;
    } else if (i < text.size() && text[i] == '.') {
        ++i;
        long long zeros = 0;
        while (i < text.size() && text[i] == '0') {
            ++zeros;
            ++i;
        }
        // A fraction of nothing but zeros denotes zero, which cannot overflow.
        if (i >= text.size() || text[i] < '1' || text[i] > '9') return true;  // all zeros
        // For example, "0.001" has two zeros after the point, so its first significant digit sits
        // at 10^-3.
        magnitude = -(zeros + 1);
    } else {
        // No nonzero integer digit and no fraction, as in "0e999", means the value is zero.
        return true;
    }
    while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
    if (i < text.size()) {
        ++i;
        bool neg = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
        long long e = 0;
        while (i < text.size() && e < 1'000'000'000) e = e * 10 + (text[i++] - '0');
        magnitude += neg ? -e : e;
    }
    return magnitude < 0;
}

// Holds the cursor over the text, the remaining depth budget, the pending error message and a
// buffer for decoding escapes; parse uses one Parser per call.
class Parser {
public:
    Parser(std::string_view text, const ParseOptions& options)
        : m_begin(text.data()), m_p(text.data()), m_end(text.data() + text.size()), m_depth_left(options.max_depth) {}

    // Accepts exactly one value with only blanks around it; "{} x" parses the object, then fails
    // at the x.
    Result<Value> run() {
        Value v;
        if (!parse_value(v)) return fail();
        skip_blanks();
        if (m_p != m_end) {
            error_here("trailing characters");
            return fail();
        }
        return v;
    }

private:
    // Stays fixed so error_at can count lines and columns from the start.
    const char* m_begin;
    const char* m_p;
    const char* m_end;
    // Nesting levels still allowed; enter takes one and each finished array or object gives it
    // back.
    std::size_t m_depth_left;
    std::string m_error;
    // Reused across strings; parse_string clears it at a string's first escape.
    std::string m_scratch;

    // Moves m_error out, leaving it empty; each failing path reaches it once, after a reader
    // returned false.
    std::unexpected<Error> fail() { return std::unexpected(Error(std::string(SYNTAX_ERROR), std::move(m_error))); }

    // Counts newlines before at to get the line. The column is the byte offset within that line
    // plus one, without the plus one at end of text, so "" fails at column 0 and "   " at column
    // 3.
    void error_at(const char* at, std::string_view msg, bool eof) {
        std::size_t line = 1;
        const char* line_start = m_begin;
        for (const char* q = m_begin; q < at; ++q) {
            if (*q == '\n') {
                ++line;
                line_start = q + 1;
            }
        }
        std::size_t column = static_cast<std::size_t>(at - line_start) + (eof ? 0 : 1);
        m_error.assign(msg);
        m_error += " at line ";
        m_error += std::to_string(line);
        m_error += " column ";
        m_error += std::to_string(column);
    }
    // Reports at the cursor, treating a cursor at the end as an end-of-text position.
    bool error_here(std::string_view msg) {
        error_at(m_p, msg, m_p == m_end);
        return false;
    }
    bool error_eof(std::string_view msg) {
        error_at(m_end, msg, true);
        return false;
    }

    // Only the four JSON blanks are skipped; form feeds or a byte order mark stay put and are
    // rejected afterwards.
    void skip_blanks() {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t')) ++m_p;
    }

    bool parse_value(Value& out) {
        skip_blanks();
        if (m_p == m_end) return error_eof("EOF while parsing a value");
        switch (*m_p) {
            // The first byte picks the reader, and parse_literal then checks the whole word, so
            // "trux" fails at the x.
            case 'n': return parse_literal("null", out, Value());
            case 't': return parse_literal("true", out, Value(true));
            case 'f': return parse_literal("false", out, Value(false));
            case '"': {
                std::string s;
                if (!parse_string(s)) return false;
                out = Value(std::move(s));
                return true;
            }
            case '[': return parse_array(out);
            case '{': return parse_object(out);
            default:
                // A number must start with '-' or a digit, which rules out "+1", "NaN" and ".5".
                if (*m_p == '-' || (*m_p >= '0' && *m_p <= '9')) return parse_number(out);
                return error_here("expected value");
        }
    }

    // Matches word byte by byte, failing at the first mismatch or at the end. v moves into out
    // only on a full match; text right after the word, as in "truex", is left for the caller to
    // reject.
    bool parse_literal(std::string_view word, Value& out, Value v) {
        for (char c : word) {
            if (m_p == m_end) return error_eof("EOF while parsing a value");
            if (*m_p != c) return error_here("expected ident");
            ++m_p;
        }
        out = std::move(v);
        return true;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Checks the number grammar by hand: an optional minus, then either a single 0 or digits not
    // starting with 0, then an optional fraction with at least one digit, then an optional
    // exponent with an optional sign and at least one digit.
    bool parse_number(Value& out) {
        const char* start = m_p;
        if (*m_p == '-') ++m_p;
        if (m_p == m_end) return error_eof("EOF while parsing a value");
        if (*m_p == '0') {
            ++m_p;
            // A 0 followed by a digit is a leading zero; "01" fails at column 2.
            if (m_p != m_end && is_digit(*m_p)) return error_here("invalid number");
        } else if (is_digit(*m_p)) {
            while (m_p != m_end && is_digit(*m_p)) ++m_p;
        } else {
            return error_here("invalid number");
        }
        bool is_float = false;
        if (m_p != m_end && *m_p == '.') {
            is_float = true;
            ++m_p;
            if (m_p == m_end) return error_eof("EOF while parsing a value");
            if (!is_digit(*m_p)) return error_here("invalid number");
            while (m_p != m_end && is_digit(*m_p)) ++m_p;
        }
        if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
            is_float = true;
            ++m_p;
            if (m_p != m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
            if (m_p == m_end) return error_eof("EOF while parsing a value");
            if (!is_digit(*m_p)) return error_here("invalid number");
            while (m_p != m_end && is_digit(*m_p)) ++m_p;
        }
        std::string_view text(start, static_cast<std::size_t>(m_p - start));
        // Integers of up to 19 digits always fit a double's range; longer ones
        // and every float are checked so that 1e400 is refused here.
        if (is_float || text.size() > 19) {
            // d serves only to detect the range; the Value keeps the text.
            double d = 0;
            auto r = std::from_chars(text.data(), text.data() + text.size(), d);
            // Underflow is accepted, so "1e-400" parses and reads as zero; overflow fails at the
            // number's first byte, column 1 for "1e400".
            if (r.ec == std::errc::result_out_of_range && !is_underflow(text)) {
                error_at(start, "number out of range", false);
                return false;
            }
        }
        // from_text gets the exact source text, so "1.50" stays "1.50".
        out = Value(Number::from_text(std::string(text)));
        return true;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool read_hex4(unsigned& out) {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            if (m_p == m_end) return error_eof("EOF while parsing a string");
            int d = hex_digit(*m_p);
            if (d < 0) return error_here("invalid escape");
            v = v * 16 + static_cast<unsigned>(d);
            ++m_p;
        }
        out = v;
        return true;
    }

    // Encodes cp as UTF-8 in 1 to 4 bytes; 0xE9 gives 0xC3 0xA9 (0xC0 | 3, then 0x80 | 0x29).
    // Callers pass at most 0x10FFFF and never a surrogate.
    static void append_utf8(std::string& s, unsigned cp) {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Checks one UTF-8 sequence starting at m_p (a byte >= 0x80) and steps over it.
    bool skip_utf8() {
        const auto* u = reinterpret_cast<const unsigned char*>(m_p);
        std::size_t left = static_cast<std::size_t>(m_end - m_p);
        unsigned char b0 = u[0];
        std::size_t n;
        unsigned char lo = 0x80, hi = 0xBF;
        // Stray continuation bytes, 0xC0 and 0xC1 (which could only start overlong forms) and 0xF5
        // upward (past 0x10FFFF) all reach the else branch.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            n = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            n = 3;
            // The second byte's range is narrowed where the full range would allow overlong or
            // out-of-range sequences: at least 0xA0 after 0xE0, at least 0x90 after 0xF0, and at
            // most 0x8F after 0xF4.
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            n = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            // m_p has not moved, so every error here points at the lead byte.
            return error_here("invalid unicode code point");
        }
        if (left < n) {
            // A sequence cut by the end of the text.
            for (std::size_t i = 1; i < left; ++i) {
                unsigned char lo_i = i == 1 ? lo : 0x80, hi_i = i == 1 ? hi : 0xBF;
                if (u[i] < lo_i || u[i] > hi_i) return error_here("invalid unicode code point");
            }
            return error_eof("EOF while parsing a string");
        }
        for (std::size_t i = 1; i < n; ++i) {
            unsigned char lo_i = i == 1 ? lo : 0x80, hi_i = i == 1 ? hi : 0xBF;
            if (u[i] < lo_i || u[i] > hi_i) return error_here("invalid unicode code point");
        }
        // Nothing is copied here; parse_string later copies these bytes as part of a raw run.
        m_p += n;
        return true;
    }

    // m_p is at the opening quote.
    bool parse_string(std::string& out) {
        // Without escapes, the bytes between the quotes are copied in one piece. After an escape,
        // m_scratch collects each raw run up to a backslash followed by the decoded character, and
        // run restarts after the escape. The closing quote appends the last run and copies the
        // result into out.
        ++m_p;
        const char* run = m_p;
        bool escaped = false;
        for (;;) {
            if (m_p == m_end) return error_eof("EOF while parsing a string");
            auto c = static_cast<unsigned char>(*m_p);
            if (c == '"') {
                if (escaped) {
                    m_scratch.append(run, m_p);
                    out = m_scratch;
                } else {
                    out.assign(run, m_p);
                }
                ++m_p;
                return true;
            }
            // Raw control bytes, tab and newline included, must be written as escapes.
            if (c < 0x20) return error_here("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                if (!skip_utf8()) return false;
                continue;
            }
            if (c != '\\') {
                ++m_p;
                continue;
            }
            // Cleared only at a string's first escape, so text left from an earlier string never
            // leaks into this one.
            if (!escaped) {
                escaped = true;
                m_scratch.clear();
            }
            m_scratch.append(run, m_p);
            ++m_p;
            if (m_p == m_end) return error_eof("EOF while parsing a string");
            char e = *m_p++;
            switch (e) {
                case '"': m_scratch += '"'; break;
                case '\\': m_scratch += '\\'; break;
                case '/': m_scratch += '/'; break;
                case 'b': m_scratch += '\b'; break;
                case 'f': m_scratch += '\f'; break;
                case 'n': m_scratch += '\n'; break;
                case 'r': m_scratch += '\r'; break;
                case 't': m_scratch += '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    if (!read_hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        m_p -= 4;
                        return error_here("lone leading surrogate in hex escape");
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (m_p == m_end) return error_eof("unexpected end of hex escape");
                        if (*m_p != '\\') return error_here("lone leading surrogate in hex escape");
                        ++m_p;
                        if (m_p == m_end) return error_eof("unexpected end of hex escape");
                        if (*m_p != 'u') return error_here("lone leading surrogate in hex escape");
                        ++m_p;
                        unsigned lo = 0;
                        if (!read_hex4(lo)) return false;
                        if (lo < 0xDC00 || lo > 0xDFFF) {
                            m_p -= 4;
                            return error_here("lone leading surrogate in hex escape");
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(m_scratch, cp);
                    break;
                }
                default:
                    // Steps back so the error points at the escape letter, column 3 in "\x".
                    --m_p;
                    return error_here("invalid escape");
            }
            run = m_p;
        }
    }

    // Refuses to open another array or object once max_depth levels are open, which bounds the
    // recursion. It runs before the bracket is consumed, so under the default the 129th "[" fails
    // at column 129.
    bool enter() {
        if (m_depth_left == 0) return error_here("recursion limit exceeded");
        --m_depth_left;
        return true;
    }

    bool parse_array(Value& out) {
        if (!enter()) return false;
        ++m_p;
        Array items;
        skip_blanks();
        if (m_p == m_end) return error_eof("EOF while parsing a list");
        if (*m_p == ']') {
            ++m_p;
        } else {
            for (;;) {
                // Each element is parsed in place into a new slot at the back of items.
                items.emplace_back();
                if (!parse_value(items.back())) return false;
                skip_blanks();
                if (m_p == m_end) return error_eof("EOF while parsing a list");
                if (*m_p == ']') {
                    ++m_p;
                    break;
                }
                if (*m_p != ',') return error_here("expected `,` or `]`");
                ++m_p;
                skip_blanks();
                // A "]" right after a comma is refused at the "]". At end of text the next
                // parse_value reports the EOF instead.
                if (m_p != m_end && *m_p == ']') return error_here("trailing comma");
            }
        }
        // Returns the level taken by enter, so every sibling gets the same budget.
        ++m_depth_left;
        out = Value(std::move(items));
        return true;
    }

    bool parse_object(Value& out) {
        if (!enter()) return false;
        ++m_p;
        Object obj;
        skip_blanks();
        if (m_p == m_end) return error_eof("EOF while parsing an object");
        if (*m_p == '}') {
            ++m_p;
        } else {
            for (;;) {
                // Only a comma followed by blanks and then the end of text reaches this check.
                if (m_p == m_end) return error_eof("EOF while parsing an object");
                if (*m_p != '"') return error_here("key must be a string");
                std::string key;
                if (!parse_string(key)) return false;
                skip_blanks();
                if (m_p == m_end) return error_eof("EOF while parsing an object");
                if (*m_p != ':') return error_here("expected `:`");
                ++m_p;
                // The member is appended before its value is parsed, then filled through the
                // returned reference. obj is not touched while parse_value runs, since a nested
                // value builds its own container. Repeated keys are appended as new members.
                Value& v = obj.append(std::move(key), Value());
                if (!parse_value(v)) return false;
                skip_blanks();
                if (m_p == m_end) return error_eof("EOF while parsing an object");
                if (*m_p == '}') {
                    ++m_p;
                    break;
                }
                if (*m_p != ',') return error_here("expected `,` or `}`");
                ++m_p;
                skip_blanks();
                if (m_p != m_end && *m_p == '}') return error_here("trailing comma");
            }
        }
        ++m_depth_left;
        out = Value(std::move(obj));
        return true;
    }
};

}  // namespace

// Each call builds a fresh Parser, so no state carries over between calls.
Result<Value> parse(std::string_view text, const ParseOptions& options) {
    Parser parser(text, options);
    return parser.run();
}

}  // namespace vk::json
