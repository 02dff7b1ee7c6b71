#include "screen/compound_text.h"

#include "screen/utf8_text.h"

#include <iconv.h>

#include <cctype>
#include <cstdint>

namespace kelvra {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kCsi = 0x9B;
constexpr unsigned char kStx = 0x02;

// How the characters of one set become Unicode: a few by arithmetic, the rest through iconv.
enum class Decoding { Ascii, Latin1, JisRoman, JisKatakana, Iconv };

struct Charset {
    Decoding decoding;
    bool set96 = false;              // 96 graphic characters (0xA0 and 0xFF included), else 94
    std::size_t width = 1;           // bytes per character
    const char* iconvName = nullptr; // Decoding::Iconv: iconv's name of the set in its 8-bit form
    std::string_view prefix = {};    // put before each character for iconv (an EUC single shift)
};

constexpr Charset kAscii{Decoding::Ascii};
constexpr Charset kLatin1{Decoding::Latin1, true};
constexpr Charset kJisRoman{Decoding::JisRoman};
constexpr Charset kJisKatakana{Decoding::JisKatakana};

// ESC ( F into GL, ESC ) F into GR.
const Charset* charset94(int final) {
    switch (final) {
    case 'B': return &kAscii;
    case 'J': return &kJisRoman;
    case 'I': return &kJisKatakana;
    default: return nullptr;
    }
}

// ESC - F into GR: the right halves of ISO 8859 and TIS-620.
const Charset* charset96(int final) {
    static constexpr struct {
        char final;
        Charset set;
    } sets[] = {
        {'A', kLatin1},
        {'B', {Decoding::Iconv, true, 1, "ISO-8859-2"}},
        {'C', {Decoding::Iconv, true, 1, "ISO-8859-3"}},
        {'D', {Decoding::Iconv, true, 1, "ISO-8859-4"}},
        {'L', {Decoding::Iconv, true, 1, "ISO-8859-5"}},
        {'G', {Decoding::Iconv, true, 1, "ISO-8859-6"}},
        {'F', {Decoding::Iconv, true, 1, "ISO-8859-7"}},
        {'H', {Decoding::Iconv, true, 1, "ISO-8859-8"}},
        {'M', {Decoding::Iconv, true, 1, "ISO-8859-9"}},
        {'V', {Decoding::Iconv, true, 1, "ISO-8859-10"}},
        {'T', {Decoding::Iconv, true, 1, "TIS-620"}},
        {'Y', {Decoding::Iconv, true, 1, "ISO-8859-13"}},
        {'_', {Decoding::Iconv, true, 1, "ISO-8859-14"}},
        {'b', {Decoding::Iconv, true, 1, "ISO-8859-15"}},
        {'f', {Decoding::Iconv, true, 1, "ISO-8859-16"}},
    };
    for (const auto& entry : sets) {
        if (entry.final == final) return &entry.set;
    }
    return nullptr;
}

// ESC $ ( F into GL, ESC $ ) F into GR: the two-byte sets, decoded in their EUC form.
const Charset* charset94x2(int final) {
    static constexpr struct {
        char final;
        Charset set;
    } sets[] = {
        {'A', {Decoding::Iconv, false, 2, "EUC-CN"}},               // GB 2312
        {'B', {Decoding::Iconv, false, 2, "EUC-JP"}},               // JIS X0208
        {'C', {Decoding::Iconv, false, 2, "EUC-KR"}},               // KS C 5601
        {'D', {Decoding::Iconv, false, 2, "EUC-JP", "\x8F"}},       // JIS X0212
        {'G', {Decoding::Iconv, false, 2, "EUC-TW"}},               // CNS 11643 plane 1
        {'H', {Decoding::Iconv, false, 2, "EUC-TW", "\x8E\xA2"}}, // CNS 11643 plane 2
    };
    for (const auto& entry : sets) {
        if (entry.final == final) return &entry.set;
    }
    return nullptr;
}

// Encodings that Compound Text carries in extended segments (ESC % / …), by their segment name.
const char* extendedSegmentCharset(std::string_view name) {
    static constexpr struct {
        std::string_view name;
        const char* iconvName;
    } encodings[] = {
        {"koi8-r", "KOI8-R"},
        {"koi8-u", "KOI8-U"},
        {"big5-0", "BIG5"},
        {"armscii-8", "ARMSCII-8"},
        {"georgian-academy", "GEORGIAN-ACADEMY"},
        {"georgian-ps", "GEORGIAN-PS"},
        {"ibm-cp1133", "IBM1133"},
        {"viscii1.1-1", "VISCII"},
        {"tcvn-5712", "TCVN5712-1"},
        {"iso8859-14", "ISO-8859-14"},
        {"iso8859-15", "ISO-8859-15"},
    };
    for (const auto& entry : encodings) {
        if (entry.name.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(name[i])) == static_cast<unsigned char>(entry.name[i]);
        if (same) return entry.iconvName;
    }
    return nullptr;
}

class IconvDescriptor {
public:
    IconvDescriptor(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
    ~IconvDescriptor() {
        if (valid()) ::iconv_close(cd_);
    }
    IconvDescriptor(const IconvDescriptor&) = delete;
    IconvDescriptor& operator=(const IconvDescriptor&) = delete;

    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

// `text` in `charset` as UTF-8; nothing when iconv lacks the set or the text is not valid in it.
std::optional<std::string> iconvToUtf8(const char* charset, std::string_view text) {
    const IconvDescriptor cd("UTF-8", charset);
    if (!cd.valid()) return std::nullopt;
    std::string in(text);
    std::string out(in.size() * 4 + 4, '\0'); // no byte of these sets grows beyond four
    char* inPtr = in.data();
    std::size_t inLeft = in.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    if (::iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0)
        return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

class CompoundTextDecoder {
public:
    explicit CompoundTextDecoder(std::string_view text) : text_(text.substr(0, text.find('\0'))) {}

    std::optional<std::string> run() {
        while (at_ < text_.size()) {
            const unsigned char b = byte(0);
            const bool step = b == kEsc ? escape() : b == kCsi ? direction() : character(b);
            if (!step) return std::nullopt;
        }
        if (!flush()) return std::nullopt;
        return std::move(out_);
    }

private:
    // The byte `ahead` places on, or -1 past the end.
    int peek(std::size_t ahead) const { return at_ + ahead < text_.size() ? byte(ahead) : -1; }
    unsigned char byte(std::size_t ahead) const { return static_cast<unsigned char>(text_[at_ + ahead]); }

    // Characters of an iconv set wait in `pending_` so that a run of them is converted at once.
    bool flush() {
        if (pending_.empty()) return true;
        const auto converted = iconvToUtf8(pendingSet_->iconvName, pending_);
        pending_.clear();
        if (!converted) return false;
        out_ += *converted;
        return true;
    }

    bool emit(char32_t c) {
        if (!flush()) return false;
        appendUtf8(out_, c);
        return true;
    }

    bool designate(const Charset* set, const Charset*& half, std::size_t length) {
        if (set == nullptr) return false;
        half = set;
        at_ += length;
        return true;
    }

    bool escape() {
        const int c1 = peek(1);
        if (c1 == '(') return designate(charset94(peek(2)), gl_, 3);
        if (c1 == ')') return designate(charset94(peek(2)), gr_, 3);
        if (c1 == '-') return designate(charset96(peek(2)), gr_, 3);
        if (c1 == '$' && peek(2) == '(') return designate(charset94x2(peek(3)), gl_, 4);
        if (c1 == '$' && peek(2) == ')') return designate(charset94x2(peek(3)), gr_, 4);
        if (c1 == '%' && peek(2) == 'G') return utf8Segment();
        if (c1 == '%' && peek(2) == '/') return extendedSegment();
        return false;
    }

    // ESC % G, UTF-8 up to ESC % @ (or the end).
    bool utf8Segment() {
        const std::size_t begin = at_ + 3;
        const std::size_t end = text_.find("\x1B%@", begin);
        const std::string_view segment = text_.substr(begin, end == std::string_view::npos ? end : end - begin);
        if (!isValidUtf8(segment) || !flush()) return false;
        out_ += segment;
        at_ = end == std::string_view::npos ? text_.size() : end + 3;
        return true;
    }

    // ESC % / F M L, then M L counts the bytes of the encoding's name, STX and its text.
    bool extendedSegment() {
        const int octets = peek(3), m = peek(4), l = peek(5);
        if (octets < '0' || octets > '4' || m < 0x80 || l < 0x80) return false;
        const std::size_t length = (static_cast<std::size_t>(m - 0x80) << 7) | static_cast<std::size_t>(l - 0x80);
        if (at_ + 6 + length > text_.size()) return false;
        const std::string_view segment = text_.substr(at_ + 6, length);
        const std::size_t stx = segment.find(static_cast<char>(kStx));
        if (stx == std::string_view::npos) return false;
        const char* charset = extendedSegmentCharset(segment.substr(0, stx));
        if (charset == nullptr || !flush()) return false;
        const auto converted = iconvToUtf8(charset, segment.substr(stx + 1));
        if (!converted) return false;
        out_ += *converted;
        at_ += 6 + length;
        return true;
    }

    // CSI 1 ] and CSI 2 ] start a left-to-right or right-to-left run, CSI ] ends it; a title has no
    // use for them.
    bool direction() {
        if ((peek(1) == '1' || peek(1) == '2') && peek(2) == ']') {
            at_ += 3;
            return true;
        }
        if (peek(1) == ']') {
            at_ += 2;
            return true;
        }
        return false;
    }

    bool character(unsigned char b) {
        if (b == '\t' || b == '\n' || b == ' ') {
            ++at_;
            return emit(b);
        }
        const bool left = b >= 0x21 && b <= 0x7E;
        if (!left && b < 0xA0) return false; // other controls, DEL and C1
        const Charset& set = left ? *gl_ : *gr_;
        if (at_ + set.width > text_.size()) return false;
        std::string bytes; // the character with the high bit set on every byte, as in EUC
        for (std::size_t k = 0; k < set.width; ++k) {
            const unsigned char part = byte(k);
            const bool graphic = left ? part >= 0x21 && part <= 0x7E
                                      : part >= 0xA0 && (set.set96 || (part != 0xA0 && part != 0xFF));
            if (!graphic) return false;
            bytes += static_cast<char>(part | 0x80);
        }
        at_ += set.width;
        const unsigned char low = b & 0x7F;
        switch (set.decoding) {
        case Decoding::Ascii: return emit(low);
        case Decoding::Latin1: return emit(0x80U | low);
        case Decoding::JisRoman: return emit(low == 0x5C ? U'\u00A5' : low == 0x7E ? U'\u203E' : char32_t{low});
        case Decoding::JisKatakana:
            if (low > 0x5F) return false;
            return emit(U'\uFF61' + (low - 0x21));
        case Decoding::Iconv:
            if (pendingSet_ != &set && !flush()) return false;
            pendingSet_ = &set;
            pending_ += set.prefix;
            pending_ += bytes;
            return true;
        }
        return false;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    const Charset* gl_ = &kAscii;  // the initial state: ISO 8859-1 in both halves
    const Charset* gr_ = &kLatin1;
    const Charset* pendingSet_ = nullptr;
    std::string pending_;
    std::string out_;
};

} // namespace

std::optional<std::string> compoundTextToUtf8(std::string_view text) { return CompoundTextDecoder(text).run(); }

} // namespace kelvra
