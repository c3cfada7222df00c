// Type construction and the parser of type texts.
#include "clickhouse/types.h"

#include <cctype>

#include "clickhouse/exceptions.h"
#include "limits.h"

namespace clickhouse {

// Builds the immutable objects that describe column types, and parses type texts into them. Each
// factory composes the type's text name along with the object, and a compound type takes its name
// from that of its element, so GetName gives one normal spelling whatever blanks the parsed text
// had. Types without parameters are made once and shared, while those with a size, a time zone or
// an element are made on each call. The parser creates no Type itself: it goes through the same
// factories, innermost type first, so their checks hold for parsed types too.
Type::Type(Code code, std::string name, size_t fixed_size, std::string timezone, TypeRef item)
    : code_(code), name_(std::move(name)), fixed_size_(fixed_size), timezone_(std::move(timezone)),
      item_(std::move(item)) {}

namespace {

// The size 0, the empty time zone and the null element mean that the type has no such parameter.
TypeRef MakeSimple(Type::Code code, const char* name) {
    return std::make_shared<const Type>(code, name, 0, std::string(), nullptr);
}

// The inverse of TypeParser::Quoted: a quote or backslash gets a backslash before it, so the name
// can be parsed again. The zone a'b becomes 'a\'b' and is read back as a'b.
std::string QuoteTimezone(const std::string& tz) {
    std::string out = "'";
    for (char c : tz) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

// Keeps error messages short when the type text is huge: 250 bytes come out as the first 200 and
// three dots.
std::string Shorten(std::string_view text) {
    if (text.size() <= 200) return std::string(text);
    return std::string(text.substr(0, 200)) + "...";
}

}  // namespace

TypeRef Type::CreateNothing() {
    // A local static is initialized once even when threads race to it, and later calls hand out
    // the same object.
    static const TypeRef t = MakeSimple(Nothing, "Nothing");
    return t;
}

// The enumerator is also turned into the type's name by #CODE, so it must be spelled exactly as
// the type is in a type text.
#define QVX_CH_SIMPLE_TYPE(CPP, CODE)                     \
    template <>                                           \
    TypeRef Type::CreateSimple<CPP>() {                   \
        static const TypeRef t = MakeSimple(CODE, #CODE); \
        return t;                                         \
    }
QVX_CH_SIMPLE_TYPE(int8_t, Int8)
QVX_CH_SIMPLE_TYPE(int16_t, Int16)
QVX_CH_SIMPLE_TYPE(int32_t, Int32)
QVX_CH_SIMPLE_TYPE(int64_t, Int64)
QVX_CH_SIMPLE_TYPE(uint8_t, UInt8)
QVX_CH_SIMPLE_TYPE(uint16_t, UInt16)
QVX_CH_SIMPLE_TYPE(uint32_t, UInt32)
QVX_CH_SIMPLE_TYPE(uint64_t, UInt64)
QVX_CH_SIMPLE_TYPE(float, Float32)
QVX_CH_SIMPLE_TYPE(double, Float64)
#undef QVX_CH_SIMPLE_TYPE

TypeRef Type::CreateString() {
    static const TypeRef t = MakeSimple(String, "String");
    return t;
}

TypeRef Type::CreateFixedString(size_t n) {
    // Callers may come here without the parser, so the range is checked here as well as in Number.
    if (n == 0 || n > limits::kMaxFixedStringSize) {
        throw ValidationError("FixedString size " + std::to_string(n) + " is out of range");
    }
    return std::make_shared<const Type>(FixedString, "FixedString(" + std::to_string(n) + ")", n,
                                        std::string(), nullptr);
}

TypeRef Type::CreateDate() {
    static const TypeRef t = MakeSimple(Date, "Date");
    return t;
}

TypeRef Type::CreateDateTime(std::string timezone) {
    if (timezone.empty()) {
        static const TypeRef t = MakeSimple(DateTime, "DateTime");
        return t;
    }
    // Must be built before the time zone is moved into the object below. The zone UTC gives the
    // name DateTime('UTC').
    std::string name = "DateTime(" + QuoteTimezone(timezone) + ")";
    return std::make_shared<const Type>(DateTime, std::move(name), 0, std::move(timezone), nullptr);
}

TypeRef Type::CreateNullable(TypeRef item) {
    // The name is taken from the element on the next line, so a null one has to be stopped here.
    if (!item) throw ValidationError("Nullable needs an element type");
    std::string name = "Nullable(" + item->GetName() + ")";
    return std::make_shared<const Type>(Nullable, std::move(name), 0, std::string(),
                                        std::move(item));
}

TypeRef Type::CreateArray(TypeRef item) {
    if (!item) throw ValidationError("Array needs an element type");
    std::string name = "Array(" + item->GetName() + ")";
    return std::make_shared<const Type>(Array, std::move(name), 0, std::string(), std::move(item));
}

namespace {

// A recursive descent over one text with a single position that only moves forward. Each reader
// skips the blanks before its token, so blanks may stand between tokens, and the first error ends
// the parse with an exception.
class TypeParser {
public:
    explicit TypeParser(std::string_view text) : text_(text) {}

    TypeRef ParseAll() {
        TypeRef t = ParseType(0);
        SkipBlanks();
        // ParseType stops after one complete type, so a rest such as the bracket in "UInt8)" shows
        // up only here.
        if (pos_ != text_.size()) Malformed("unexpected text after the type");
        return t;
    }

private:
    [[noreturn]] void Malformed(const char* why) const {
        // Quotes the text from its start, not from the position of the error, so a nested type is
        // reported with all that surrounds it.
        throw ValidationError(std::string("malformed type '") + Shorten(text_) + "': " + why);
    }

    void SkipBlanks() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    }

    // Blanks stay skipped even when the character does not match; that does no harm, as the next
    // reader would skip them too.
    bool Consume(char c) {
        SkipBlanks();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    void Expect(char c) {
        if (!Consume(c)) {
            char msg[] = "expected 'x'";
            // Index 10 is the x between the quotes. The local array may be passed on, because
            // Malformed copies it into the message before the throw leaves this frame.
            msg[10] = c;
            Malformed(msg);
        }
    }

    std::string_view Identifier() {
        SkipBlanks();
        size_t b = pos_;
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can have for bytes above 127.
        while (pos_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
            ++pos_;
        }
        if (b == pos_) Malformed("expected a type name");
        return text_.substr(b, pos_ - b);
    }

    size_t Number() {
        SkipBlanks();
        size_t b = pos_;
        uint64_t v = 0;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
            v = v * 10 + static_cast<uint64_t>(text_[pos_] - '0');
            // Tested after each digit, so a long run of digits stops at the first one that passes
            // the limit instead of growing until it wraps. Leading zeros are accepted: 0016 is 16.
            if (v > limits::kMaxFixedStringSize) Malformed("size out of range");
            ++pos_;
        }
        if (b == pos_) Malformed("expected a number");
        return static_cast<size_t>(v);
    }

    // A backslash makes the next character literal, whatever it is, so \n gives the letter n and
    // not a line break.
    std::string Quoted() {
        SkipBlanks();
        if (pos_ >= text_.size() || text_[pos_] != '\'') Malformed("expected a quoted string");
        ++pos_;
        std::string out;
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '\\') {
                // A backslash as the last character has nothing to escape; the loop ends and the
                // text counts as unterminated.
                if (pos_ >= text_.size()) break;
                out += text_[pos_++];
            } else if (c == '\'') {
                return out;
            } else {
                out += c;
            }
        }
        Malformed("unterminated quoted string");
    }

    TypeRef ParseType(size_t depth) {
        // Each Nullable or Array adds a level, so this bounds the recursion and the stack it
        // takes. In Array(Nullable(String)) the String is read at depth 2.
        if (depth > limits::kMaxTypeDepth) Malformed("nested too deeply");
        std::string_view name = Identifier();
        struct Simple {
            const char* name;
            TypeRef (*make)();
        };
        static const Simple kSimple[] = {
            {"UInt8", &Type::CreateSimple<uint8_t>},   {"UInt16", &Type::CreateSimple<uint16_t>},
            {"UInt32", &Type::CreateSimple<uint32_t>}, {"UInt64", &Type::CreateSimple<uint64_t>},
            {"Int8", &Type::CreateSimple<int8_t>},     {"Int16", &Type::CreateSimple<int16_t>},
            {"Int32", &Type::CreateSimple<int32_t>},   {"Int64", &Type::CreateSimple<int64_t>},
            {"Float32", &Type::CreateSimple<float>},   {"Float64", &Type::CreateSimple<double>},
            {"String", &Type::CreateString},           {"Date", &Type::CreateDate},
            {"Nothing", &Type::CreateNothing},
        };
        for (const auto& s : kSimple) {
            if (name == s.name) return s.make();
        }
        if (name == "DateTime") {
            // The brackets are optional for this type alone; blanks before the opening one are
            // allowed.
            if (!Consume('(')) return Type::CreateDateTime();
            std::string tz = Quoted();
            Expect(')');
            if (tz.empty()) return Type::CreateDateTime();
            return Type::CreateDateTime(std::move(tz));
        }
        if (name == "FixedString") {
            Expect('(');
            size_t n = Number();
            Expect(')');
            // Number accepts 0, so it is refused here, where the message can quote the whole type
            // text.
            if (n == 0) Malformed("FixedString needs a size of at least 1");
            return Type::CreateFixedString(n);
        }
        if (name == "Nullable" || name == "Array") {
            Expect('(');
            // The inner call stops right after its own type, which leaves this level's closing
            // bracket for Expect.
            TypeRef item = ParseType(depth + 1);
            Expect(')');
            return name == "Nullable" ? Type::CreateNullable(std::move(item))
                                      : Type::CreateArray(std::move(item));
        }
        // A readable name outside the known ones is a different error from a malformed text. What
        // follows the name is not parsed: Map(String, UInt8) is reported with the family Map.
        // Names are case-sensitive, so uint8 ends here too.
        throw UnimplementedError("column type '" + Shorten(text_) +
                                 "' is not supported (type family '" + std::string(name) + "')");
    }

    // Only a view: the caller's text must outlive the parser, which holds in Type::Parse, where
    // the parser lives for one expression.
    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

TypeRef Type::Parse(std::string_view text) { return TypeParser(text).ParseAll(); }

}  // namespace clickhouse
