#include "norvane/support/json_read.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/support/unicode.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// How the reader builds a document (see bench/README.md, "JSON reader and writers"):
// - one pass over the text, without recursion: the children of every open array or object wait on
//   a shared stack (items_ or members_) and move, when it closes, into a vector reserved to their
//   final number, so no member vector grows one at a time; a value is built in its place on the
//   stack, and the moved-from places are forgotten without running their destructors;
// - a key is a view of the text (or of its decoded form) until its member is built; it moves from
//   the stack into the object (no copy); repeated keys are found when an object closes, by
//   comparing the keys pairwise in a small object and through a transient hash table (one table
//   reused for every large object) in a large one, or by sorting them should they collide in the
//   table too often for linear time;
// - strings without escapes are cut straight from the text; number text goes to std::from_chars
//   (exact; integers of up to 19 digits are read directly).
// What remains is the value type's own allocations: the object or array, its member vector, and
// each string (its object, and its buffer beyond 15 bytes): 8 for a record of five members with
// two long strings.

namespace norvane::support {

namespace {

using Member = std::pair<std::string, Value>;

// Objects with more members than this find repeated keys through the hash table.
constexpr std::size_t SMALL_OBJECT = 16;

bool is_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at p as a code unit, or -1.
long hex4(const char* p) {
    long unit = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_value(static_cast<unsigned char>(p[i]));
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// The position suffix of a message for a byte offset into well-formed UTF-8 text.
std::string position_suffix(std::string_view text, std::size_t offset) {
    std::size_t chars = 0;
    std::size_t line = 1;
    std::size_t last_newline_chars = 0;  // char index of the last newline + 1; 0 when none
    for (std::size_t i = 0; i < offset; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;
        if (byte == '\n') {
            ++line;
            last_newline_chars = chars + 1;
        }
        ++chars;
    }
    // column = pos - rfind('\n'), with rfind = -1 when there is none.
    const std::size_t column = chars + 1 - last_newline_chars;
    return ": line " + std::to_string(line) + " column " + std::to_string(column) + " (char " + std::to_string(chars) +
           ")";
}

// Values waiting on the reader's stack for their array or object to close. They move out when it
// closes and are then forgotten without their destructors, as a moved-from string or value owns
// nothing; the reader's destruction (after a failure) destroys those still waiting.
template <class T>
class Waiting {
public:
    Waiting() = default;
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() {
        std::destroy(data_, data_ + size_);
        if (data_ != nullptr) std::allocator<T>().deallocate(data_, capacity_);
    }

    template <class... Args>
    void emplace_back(Args&&... args) {
        if (size_ == capacity_) grow();
        std::construct_at(data_ + size_, std::forward<Args>(args)...);
        ++size_;
    }
    T& back() { return data_[size_ - 1]; }
    T* data() { return data_; }
    std::size_t size() const { return size_; }
    // Forgets the elements from `start` on, all moved from.
    void forget_from(std::size_t start) { size_ = start; }

private:
    void grow() {
        const std::size_t capacity = capacity_ == 0 ? 256 : 2 * capacity_;
        T* data = std::allocator<T>().allocate(capacity);
        for (std::size_t i = 0; i < size_; ++i) std::construct_at(data + i, std::move(data_[i]));
        if (data_ != nullptr) std::allocator<T>().deallocate(data_, capacity_);
        data_ = data;
        capacity_ = capacity;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The value of number text beyond the range of a double: an infinity when its magnitude is at
// least 1, else zero. The digits (and fraction) run from `digits` to `mantissa_end`, the exponent
// (if any: e, sign, digits) from there to `end`.
double beyond_range(const char* digits, const char* mantissa_end, const char* end, bool negative) {
    bool large = false;
    const char* first = digits;  // first significant digit
    while (first < mantissa_end && (*first == '0' || *first == '.')) ++first;
    if (first < mantissa_end) {
        // Decimal exponent of the first significant digit: its place plus the exponent written.
        const char* point = std::find(digits, mantissa_end, '.');
        const std::ptrdiff_t place = first < point ? point - first - 1 : -(first - point);
        // The place is smaller than the text, so an exponent beyond the text's length decides
        // alone: reading it stops there, long before it could overflow.
        const std::ptrdiff_t bound = end - digits;
        std::ptrdiff_t exponent = 0;
        bool minus = false;
        if (mantissa_end < end) {
            const char* x = mantissa_end + 1;
            minus = *x == '-';
            if (*x == '-' || *x == '+') ++x;
            for (; x < end && exponent <= bound; ++x) exponent = exponent * 10 + (*x - '0');
        }
        large = place + (minus ? -exponent : exponent) >= 0;
    }
    const double value = large ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
}

class Reader {
public:
    Reader(std::string_view text, bool keep_lone_surrogates)
        : text_(text),
          begin_(text.data()),
          end_(text.data() + text.size()),
          p_(begin_),
          keep_lone_surrogates_(keep_lone_surrogates) {}

    Value read();

private:
    struct Frame {
        bool object;
        std::size_t start;  // first child on items_ or members_
    };

    // Throws Failure (JSONDecodeError or a kind derived from it) with `message` at `at`.
    template <class Failure = JSONDecodeError>
    [[noreturn]] void fail(std::string_view message, const char* at) const;
    void skip_space() {
        while (p_ < end_ && is_space(static_cast<unsigned char>(*p_))) ++p_;
    }
    bool next_is(char c) const { return p_ < end_ && *p_ == c; }
    bool literal(std::string_view word) const {
        return static_cast<std::size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0;
    }

    // The string's text: a view of the document, or of `decoded` when it holds escapes.
    std::string_view read_string(std::string& decoded);
    void read_number();
    void open(bool object);
    Value close_array();
    Value close_object();

    // A scalar built in its place: the next member (under key_) or item of the open container, or
    // the document.
    template <class T>
    void place(T&& value) {
        if (frames_.empty()) {
            result_ = Value(std::forward<T>(value));
        } else if (frames_.back().object) {
            members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key_),
                                  std::forward_as_tuple(std::forward<T>(value)));
        } else {
            items_.emplace_back(std::forward<T>(value));
        }
    }
    // A container that just closed: into the member that open() made for it in an object.
    void place_container(Value&& container) {
        if (frames_.empty())
            result_ = std::move(container);
        else if (frames_.back().object)
            members_.back().second = std::move(container);
        else
            items_.emplace_back(std::move(container));
    }
    enum class KeyScan { unique, repeated, too_many_collisions };
    bool has_repeated_keys(Member* first, std::size_t n);
    KeyScan hash_keys(const Member* first, std::size_t n, std::uint32_t* first_of);
    static bool sort_keys(const Member* first, std::size_t n, std::uint32_t* first_of);
    Value build_object_with_repeats(Member* first, std::size_t n);

    std::string_view text_;
    const char* begin_;
    const char* end_;
    const char* p_;
    bool keep_lone_surrogates_;
    std::vector<Frame> frames_;
    Waiting<Value> items_;
    Waiting<Member> members_;
    std::string_view key_;     // key of the member being read
    std::string key_scratch_;  // a key with escapes, decoded
    std::string scratch_;      // a string value with escapes, decoded
    std::vector<std::uint32_t> table_;
    Value result_;
    const char* lone_surrogate_ = nullptr;  // first lone surrogate escape refused: reported once the rest reads
};

template <class Failure>
void Reader::fail(std::string_view message, const char* at) const {
    // The whole text is checked before it is read: ill-formed UTF-8 fails first.
    if (const std::size_t bad = first_invalid_utf8(text_); bad != std::string_view::npos) {
        static constexpr char HEX[] = "0123456789abcdef";
        const auto byte = static_cast<unsigned char>(text_[bad]);
        std::string utf8_message = "Invalid UTF-8 byte 0x";
        utf8_message += HEX[byte >> 4];
        utf8_message += HEX[byte & 0xF];
        utf8_message += " at";
        throw JSONDecodeError(utf8_message + position_suffix(text_, bad));
    }
    throw Failure(std::string(message) + position_suffix(text_, static_cast<std::size_t>(at - begin_)));
}

Value Reader::read() {
    if (text_.starts_with("\xEF\xBB\xBF")) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", begin_);
    skip_space();
    for (;;) {
        // ---- a value starts at p_ ----
        if (p_ == end_) fail("Expecting value", p_);
        switch (*p_) {
            case '"': {
                ++p_;
                place(read_string(scratch_));
                break;
            }
            case '{':
                open(true);
                ++p_;
                skip_space();
                if (next_is('}')) {
                    ++p_;
                    place_container(close_object());
                    break;
                }
                goto key;
            case '[':
                open(false);
                ++p_;
                skip_space();
                if (next_is(']')) {
                    ++p_;
                    place_container(close_array());
                    break;
                }
                continue;
            case 'n':
                if (!literal("null")) fail("Expecting value", p_);
                p_ += 4;
                place(nullptr);
                break;
            case 't':
                if (!literal("true")) fail("Expecting value", p_);
                p_ += 4;
                place(true);
                break;
            case 'f':
                if (!literal("false")) fail("Expecting value", p_);
                p_ += 5;
                place(false);
                break;
            case 'N':
                if (!literal("NaN")) fail("Expecting value", p_);
                p_ += 3;
                place(std::numeric_limits<double>::quiet_NaN());
                break;
            case 'I':
                if (!literal("Infinity")) fail("Expecting value", p_);
                p_ += 8;
                place(std::numeric_limits<double>::infinity());
                break;
            case '-':
                if (literal("-Infinity")) {
                    p_ += 9;
                    place(-std::numeric_limits<double>::infinity());
                    break;
                }
                read_number();
                break;
            default:
                read_number();
                break;
        }

        // ---- a value is complete: what follows it, closing the containers that end ----
        for (;;) {
            if (frames_.empty()) {
                skip_space();
                if (p_ != end_) fail("Extra data", p_);
                if (lone_surrogate_ != nullptr) {
                    std::string message = "Lone surrogate ";
                    message.append(lone_surrogate_, 6);
                    fail(message, lone_surrogate_);
                }
                return std::move(result_);
            }
            skip_space();
            if (frames_.back().object) {
                if (next_is('}')) {
                    ++p_;
                    place_container(close_object());
                    continue;
                }
                if (!next_is(',')) fail("Expecting ',' delimiter", p_);
                ++p_;
                skip_space();
                goto key;
            }
            if (next_is(']')) {
                ++p_;
                place_container(close_array());
                continue;
            }
            if (!next_is(',')) fail("Expecting ',' delimiter", p_);
            ++p_;
            skip_space();
            break;  // the next item
        }
        continue;

    key:
        // ---- a key starts at p_, inside an open object ----
        if (!next_is('"')) fail("Expecting property name enclosed in double quotes", p_);
        ++p_;
        key_ = read_string(key_scratch_);
        skip_space();
        if (!next_is(':')) fail("Expecting ':' delimiter", p_);
        ++p_;
        skip_space();
    }
}

void Reader::open(bool object) {
    if (frames_.size() == MAX_JSON_DEPTH)
        fail<JSONNestingError>("Document nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels", p_);
    // In an object, the member (under key_) that the container fills when it closes.
    if (!frames_.empty() && frames_.back().object)
        members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key_), std::forward_as_tuple());
    frames_.push_back(Frame{object, object ? members_.size() : items_.size()});
}

Value Reader::close_array() {
    const std::size_t start = frames_.back().start;
    frames_.pop_back();
    Value array(Value::value_t::array);
    auto& items = array.get_ref<Value::array_t&>();
    items.reserve(items_.size() - start);
    items.insert(items.end(), std::make_move_iterator(items_.data() + start),
                 std::make_move_iterator(items_.data() + items_.size()));
    items_.forget_from(start);
    return array;
}

Value Reader::close_object() {
    const std::size_t start = frames_.back().start;
    frames_.pop_back();
    Member* first = members_.data() + start;
    const std::size_t n = members_.size() - start;
    Value object(Value::value_t::object);
    if (n > 1 && has_repeated_keys(first, n)) {
        object = build_object_with_repeats(first, n);
    } else if (n > 0) {
        auto& members = members_of(object);
        members.reserve(n);
        for (std::size_t i = 0; i < n; ++i) members.emplace_back(std::move(first[i].first), std::move(first[i].second));
    }
    members_.forget_from(start);
    return object;
}

bool Reader::has_repeated_keys(Member* first, std::size_t n) {
    if (n <= SMALL_OBJECT) {
        // Most keys of a record differ in length or in their last byte: test those first.
        for (std::size_t i = 1; i < n; ++i) {
            const std::string& key = first[i].first;
            for (std::size_t j = 0; j < i; ++j) {
                const std::string& other = first[j].first;
                if (other.size() == key.size() &&
                    (key.empty() ||
                     (other.back() == key.back() && std::memcmp(other.data(), key.data(), key.size()) == 0)))
                    return true;
            }
        }
        return false;
    }
    const KeyScan scan = hash_keys(first, n, nullptr);
    if (scan == KeyScan::too_many_collisions) return sort_keys(first, n, nullptr);
    return scan == KeyScan::repeated;
}

// One pass of the hash table over the keys. With `first_of`, stores for every member the place of
// the first member with its key; without, stops at the first repeated key. Gives up once the keys
// have collided so often that the pass would no longer be linear (keys made to collide).
Reader::KeyScan Reader::hash_keys(const Member* first, std::size_t n, std::uint32_t* first_of) {
    std::size_t size = 64;
    while (size < 2 * n) size *= 2;
    table_.assign(size, UINT32_MAX);
    const std::size_t mask = size - 1;
    std::size_t probes = 0;
    const std::size_t budget = 8 * n + 1024;
    bool repeated = false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& key = first[i].first;
        std::size_t slot = std::hash<std::string_view>{}(key)&mask;
        while (table_[slot] != UINT32_MAX && first[table_[slot]].first != key) {
            if (++probes > budget) return KeyScan::too_many_collisions;
            slot = (slot + 1) & mask;
        }
        if (table_[slot] == UINT32_MAX) {
            table_[slot] = static_cast<std::uint32_t>(i);
            if (first_of != nullptr) first_of[i] = static_cast<std::uint32_t>(i);
        } else {
            repeated = true;
            if (first_of == nullptr) return KeyScan::repeated;
            first_of[i] = table_[slot];
        }
    }
    return repeated ? KeyScan::repeated : KeyScan::unique;
}

// The same by sorting the keys, in O(n log n) whatever they are; true when a key repeats.
bool Reader::sort_keys(const Member* first, std::size_t n, std::uint32_t* first_of) {
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [first](std::uint32_t a, std::uint32_t b) {
        return std::string_view(first[a].first) < std::string_view(first[b].first);
    });
    bool repeated = false;
    for (std::size_t k = 0; k < n;) {
        std::size_t end = k + 1;
        while (end < n && first[order[end]].first == first[order[k]].first) ++end;
        if (end - k > 1) repeated = true;
        if (first_of != nullptr)
            for (std::size_t j = k; j < end; ++j) first_of[order[j]] = order[k];  // stable: order[k] comes first
        k = end;
    }
    return repeated;
}

// Rare: one entry per distinct key, in order of first appearance, holding the key's last value.
Value Reader::build_object_with_repeats(Member* first, std::size_t n) {
    std::vector<std::uint32_t> first_of(n);  // first member with the same key
    if (hash_keys(first, n, first_of.data()) == KeyScan::too_many_collisions) sort_keys(first, n, first_of.data());
    std::vector<std::uint32_t> target(n);  // place of each member's key in the object
    std::uint32_t distinct = 0;
    for (std::size_t i = 0; i < n; ++i) target[i] = first_of[i] == i ? distinct++ : target[first_of[i]];

    Value object(Value::value_t::object);
    auto& members = members_of(object);
    members.reserve(distinct);
    for (std::size_t i = 0; i < n; ++i) {
        if (target[i] == members.size()) {
            members.emplace_back(std::move(first[i].first), std::move(first[i].second));
        } else {
            members[target[i]].second = std::move(first[i].second);
            std::string().swap(first[i].first);  // the repeated key's text, freed (see Waiting)
        }
    }
    return object;
}

// p_ is just after the opening quote. The checks come in a fixed order, so the first failure met
// is the one reported.
std::string_view Reader::read_string(std::string& decoded) {
    const char* const quote = p_ - 1;
    const char* run = p_;  // start of the bytes not yet copied to `decoded`
    bool escaped = false;
    const auto* end = reinterpret_cast<const unsigned char*>(end_);
    for (;;) {
        // Find the next '"', '\\', control character or non-ASCII byte.
        auto* s = reinterpret_cast<const unsigned char*>(p_);
#if defined(__SSE2__)
        const __m128i quote_v = _mm_set1_epi8('"');
        const __m128i backslash_v = _mm_set1_epi8('\\');
        const __m128i space_v = _mm_set1_epi8(0x20);
        while (end - s >= 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            // Signed comparison: bytes 0x80..0xFF are negative, so below 0x20 as well.
            const __m128i special =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote_v), _mm_cmpeq_epi8(chunk, backslash_v)),
                             _mm_cmplt_epi8(chunk, space_v));
            const int mask = _mm_movemask_epi8(special);
            if (mask != 0) {
                s += __builtin_ctz(static_cast<unsigned>(mask));
                goto found;
            }
            s += 16;
        }
#endif
        while (s < end && *s != '"' && *s != '\\' && *s >= 0x20 && *s < 0x80) ++s;
#if defined(__SSE2__)
    found:
#endif
        p_ = reinterpret_cast<const char*>(s);
        if (s == end) fail("Unterminated string starting at", quote);
        const unsigned char c = *s;
        if (c == '"') {
            const char* last = p_++;
            if (!escaped) return {run, static_cast<std::size_t>(last - run)};
            decoded.append(run, last);
            return decoded;
        }
        if (c < 0x20) fail("Invalid control character at", p_);
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(s, end);
            if (length == 0) fail("Invalid UTF-8", p_);  // reported as the UTF-8 failure
            p_ += length;
            continue;
        }
        // A backslash escape.
        if (!escaped) {
            escaped = true;
            decoded.clear();
        }
        decoded.append(run, p_);
        const char* backslash = p_++;
        if (p_ == end_) fail("Unterminated string starting at", quote);
        const char e = *p_;
        if (e != 'u') {
            char unescaped;
            switch (e) {
                case '"':
                    unescaped = '"';
                    break;
                case '\\':
                    unescaped = '\\';
                    break;
                case '/':
                    unescaped = '/';
                    break;
                case 'b':
                    unescaped = '\b';
                    break;
                case 'f':
                    unescaped = '\f';
                    break;
                case 'n':
                    unescaped = '\n';
                    break;
                case 'r':
                    unescaped = '\r';
                    break;
                case 't':
                    unescaped = '\t';
                    break;
                default:
                    fail("Invalid \\escape", backslash);
            }
            decoded += unescaped;
            run = ++p_;
            continue;
        }
        // \uXXXX: a character must follow the four digits (at least the closing quote).
        const char* u = p_;
        if (end_ - (u + 1) <= 4) fail("Invalid \\uXXXX escape", u);
        long unit = hex4(u + 1);
        if (unit < 0) fail("Invalid \\uXXXX escape", u);
        p_ = u + 5;
        char32_t cp = static_cast<char32_t>(unit);
        bool lone = false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A low surrogate escape must follow, with a character after it.
            if (end_ - p_ > 6 && p_[0] == '\\' && p_[1] == 'u') {
                const long low = hex4(p_ + 2);
                if (low < 0) fail("Invalid \\uXXXX escape", p_ + 1);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                         (static_cast<char32_t>(low) - 0xDC00);
                    p_ += 6;
                } else {
                    lone = true;
                }
            } else {
                lone = true;
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            lone = true;
        }
        if (lone && !keep_lone_surrogates_) {
            if (lone_surrogate_ == nullptr) lone_surrogate_ = backslash;
            cp = REPLACEMENT_CHARACTER;
        }
        append_utf8(decoded, cp);  // a kept lone surrogate in its generalized UTF-8 form
        run = p_;
    }
}

// Number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?; a '.' or an exponent
// without digits after it is left for the caller (and then fails as "Extra data").
void Reader::read_number() {
    const char* start = p_;
    const char* s = p_;
    const bool negative = *s == '-';
    if (negative) ++s;
    if (s == end_ || *s < '0' || *s > '9') fail("Expecting value", start);
    const char* digits = s;
    if (*s == '0') {
        ++s;
    } else {
        while (s < end_ && *s >= '0' && *s <= '9') ++s;
    }
    const char* digits_end = s;
    bool is_float = false;
    if (end_ - s >= 2 && *s == '.' && s[1] >= '0' && s[1] <= '9') {
        is_float = true;
        s += 2;
        while (s < end_ && *s >= '0' && *s <= '9') ++s;
    }
    const char* mantissa_end = s;
    if (s < end_ && (*s == 'e' || *s == 'E')) {
        const char* e = s++;
        if (s < end_ && (*s == '-' || *s == '+')) ++s;
        const char* exponent_digits = s;
        while (s < end_ && *s >= '0' && *s <= '9') ++s;
        if (s > exponent_digits)
            is_float = true;
        else
            s = e;
    }
    p_ = s;

    if (!is_float) {
        const auto count = static_cast<std::size_t>(digits_end - digits);
        if (count <= 19) {  // below 10^19: no overflow of 64 bits
            std::uint64_t value = 0;
            for (const char* d = digits; d < digits_end; ++d) value = value * 10 + static_cast<std::uint64_t>(*d - '0');
            if (!negative) return place(value);
            if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return place(-static_cast<std::int64_t>(value));
            if (value == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
                return place(std::numeric_limits<std::int64_t>::min());
        } else if (count == 20 && !negative) {
            std::uint64_t value = 0;
            const auto [end, ec] = std::from_chars(digits, digits_end, value);
            if (ec == std::errc()) return place(value);
        }
        // Beyond 64 bits: the nearest double, below.
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(start, s, value);
    if (ec == std::errc::result_out_of_range) value = beyond_range(digits, mantissa_end, s, negative);
    place(value);
}

}  // namespace

Value parse_json(std::string_view text, const JsonReadOptions& options) {
    if (options.skip_byte_order_mark && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return Reader(text, options.keep_lone_surrogates).read();
}

}  // namespace norvane::support
