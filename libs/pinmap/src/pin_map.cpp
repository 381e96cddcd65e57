#include "boardroot/boardroot.hpp"
#include "cpld_name_table.hpp"
#include "fileio/fileio.hpp"
#include "pin_map_internal.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

std::vector<PinChannelMapping> pin_channel_mapping;

namespace bmc::pinmap {

namespace {

using nlohmann::json;

// A value of the document that cannot be stored, and why.
struct ContentError
{
    std::string why;
};

// One value of an entry's key, kept only as far as the entry needs it.
struct Value
{
    enum class Kind : uint8_t
    {
        absent,
        other, // null, an array or an object
        boolean,
        integer,
        unsignedInteger,
        floating,
        text,
    };
    Kind kind = Kind::absent;
    bool boolean = false;
    int64_t integer = 0;
    uint64_t unsignedInteger = 0;
    double floating = 0;
    std::string text;

    bool present() const { return kind != Kind::absent; }
};

// The keys of an entry that are read; the others are passed over.
struct Element
{
    bool isObject = false;
    Value name, controlType, number, access, event;

    void clear()
    {
        isObject = false;
        for (Value* v : {&name, &controlType, &number, &access, &event}) {
            v->kind = Value::Kind::absent;
            v->text.clear();
        }
    }
};

// Where the value of an entry's key goes; null for a key that is not read.
Value* slotOf(Element& element, std::string_view k)
{
    if (k == "pin-name") {
        return &element.name;
    }
    if (k == "pin-control-type") {
        return &element.controlType;
    }
    if (k == "pin-num") {
        return &element.number;
    }
    if (k == "byteAccess") {
        return &element.access;
    }
    if (k == "event-type") {
        return &element.event;
    }
    return nullptr;
}

// "pin-num", "byteAccess" and "event-type" are numbers; a boolean counts as
// 0 or 1 and a fraction is cut toward zero. Values outside [lo, hi] are
// refused rather than wrapped into some other pin.
int64_t integerIn(const Value& value, const char* key, int64_t lo, int64_t hi)
{
    switch (value.kind) {
        case Value::Kind::boolean:
            return value.boolean ? 1 : 0;
        case Value::Kind::unsignedInteger:
            if (value.unsignedInteger > static_cast<uint64_t>(hi)) {
                throw ContentError{std::string("\"") + key + "\" is out of range"};
            }
            return static_cast<int64_t>(value.unsignedInteger);
        case Value::Kind::integer:
            if (value.integer < lo || value.integer > hi) {
                throw ContentError{std::string("\"") + key + "\" is out of range"};
            }
            return value.integer;
        case Value::Kind::floating: {
            const double v = std::trunc(value.floating);
            // Both bounds are exactly representable as doubles here.
            if (!std::isfinite(v) || v < static_cast<double>(lo) || v > static_cast<double>(hi)) {
                throw ContentError{std::string("\"") + key + "\" is out of range"};
            }
            return static_cast<int64_t>(v);
        }
        default:
            throw ContentError{std::string("\"") + key + "\" is not a number"};
    }
}

int32_t int32Of(const Value& value, const char* key)
{
    return static_cast<int32_t>(integerIn(value, key, std::numeric_limits<int32_t>::min(),
                                          std::numeric_limits<int32_t>::max()));
}

std::string& textOf(Value& value, const char* key)
{
    if (value.kind != Value::Kind::text) {
        throw ContentError{std::string("\"") + key + "\" is not a string"};
    }
    return value.text;
}

PinChannelMapping entryOf(Element& element)
{
    if (!element.isObject) {
        throw ContentError{"not an object"};
    }
    if (!element.name.present()) {
        throw ContentError{"\"pin-name\" is missing"};
    }
    if (!element.controlType.present()) {
        throw ContentError{"\"pin-control-type\" is missing"};
    }
    if (!element.number.present()) {
        throw ContentError{"\"pin-num\" is missing"};
    }
    PinChannelMapping entry;
    const std::string_view name = normalise(textOf(element.name, "pin-name"));
    if (name.empty()) {
        // No lookup could ever find it: every query names something.
        throw ContentError{"the name is empty without \"MM_\" and \"_N\""};
    }
    entry.pin_name.assign(name);
    entry.pin_control_type = std::move(textOf(element.controlType, "pin-control-type"));
    entry.pin_num = int32Of(element.number, "pin-num");
    entry.access_type = element.access.present() ? int32Of(element.access, "byteAccess") : -1;
    if (element.event.present()) {
        // Only the low 8 bits of the event type are kept.
        const int64_t type =
            integerIn(element.event, "event-type", std::numeric_limits<int32_t>::min(),
                      std::numeric_limits<uint32_t>::max());
        entry.event_type = static_cast<uint8_t>(static_cast<uint64_t>(type) & 0xffU);
    }
    return entry;
}

// "entry 3 (\"MM_CPU1_PRES_N\")" or "entry \"key\"": where a content error
// is, for the message.
std::string entryLabel(const std::string& position, const Element& element)
{
    std::string label = "entry " + position;
    if (element.isObject && element.name.kind == Value::Kind::text) {
        label += " (" + json(element.name.text).dump() + ")";
    }
    return label;
}

// Reads the document as the parser walks it, straight into entries: no
// document tree is built. The elements are those of an array, the member
// values of an object in key order (the last of a repeated key), a null
// document has none and any other value is the only one. An entry that
// cannot be stored ends the reading of entries; the rest of the text is
// still checked, so that text that is not JSON is reported as such.
class MapReader
{
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    explicit MapReader(std::vector<PinChannelMapping>& entries) : entries_(entries) {}

    bool null()
    {
        return scalar([](Value& v) { v.kind = Value::Kind::other; }, true);
    }
    bool boolean(bool b)
    {
        return scalar([b](Value& v) {
            v.kind = Value::Kind::boolean;
            v.boolean = b;
        });
    }
    bool number_integer(number_integer_t n)
    {
        return scalar([n](Value& v) {
            v.kind = Value::Kind::integer;
            v.integer = n;
        });
    }
    bool number_unsigned(number_unsigned_t n)
    {
        return scalar([n](Value& v) {
            v.kind = Value::Kind::unsignedInteger;
            v.unsignedInteger = n;
        });
    }
    bool number_float(number_float_t n, const string_t& /*text*/)
    {
        return scalar([n](Value& v) {
            v.kind = Value::Kind::floating;
            v.floating = n;
        });
    }
    bool string(string_t& s)
    {
        return scalar([&s](Value& v) {
            v.kind = Value::Kind::text;
            v.text.swap(s);
        });
    }
    bool binary(binary_t& /*data*/)
    {
        return scalar([](Value& v) { v.kind = Value::Kind::other; });
    }

    bool start_object(std::size_t /*size*/) { return open(true); }
    bool start_array(std::size_t /*size*/) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k)
    {
        if (depth_ == 1 && rootIsObject_) {
            memberKey_.swap(k);
        } else if (depth_ == 2) {
            slot_ = slotOf(element_, k);
        }
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const nlohmann::detail::exception& e)
    {
        notJson_ = std::string("not JSON: ") + e.what();
        return false;
    }

    // After the parse: the error, or empty when every element was stored.
    std::string finish()
    {
        if (!notJson_.empty()) {
            return notJson_;
        }
        if (!problem_.empty()) {
            return problem_;
        }
        for (auto& [memberKey, element] : members_) {
            if (const std::string why = store(json(memberKey).dump(), element); !why.empty()) {
                return why;
            }
        }
        return {};
    }

private:
    // A value where an element starts (depth 0 or 1) is a whole element;
    // one at depth 2 is the value of the current key of an entry.
    template <class Set>
    bool scalar(Set set, bool isNull = false)
    {
        if (depth_ == 0) {
            if (!isNull) {
                element_.clear();
                elementDone();
            }
        } else if (depth_ == 1) {
            element_.clear();
            elementDone();
        } else if (depth_ == 2 && slot_ != nullptr) {
            set(*slot_);
            if (slot_->kind != Value::Kind::text) {
                slot_->text.clear();
            }
        }
        return true;
    }

    bool open(bool object)
    {
        if (depth_ == 0) {
            rootIsObject_ = object;
        } else if (depth_ == 1) {
            element_.clear();
            element_.isObject = object;
            slot_ = nullptr;
        } else if (depth_ == 2 && slot_ != nullptr) {
            slot_->kind = Value::Kind::other;
            slot_->text.clear();
        }
        ++depth_;
        return true;
    }

    bool close()
    {
        --depth_;
        if (depth_ == 1) {
            elementDone();
        } else if (depth_ == 2) {
            slot_ = nullptr;
        }
        return true;
    }

    // One element has been read whole.
    void elementDone()
    {
        if (depth_ == 1 && rootIsObject_) {
            // Kept until the end: the member values go in key order, and a
            // repeated key counts with its last value.
            members_.insert_or_assign(std::move(memberKey_), element_);
            memberKey_.clear();
        } else if (problem_.empty()) {
            problem_ = store(std::to_string(index_), element_);
        }
        ++index_;
    }

    std::string store(const std::string& position, Element& element)
    {
        try {
            entries_.push_back(entryOf(element));
            return {};
        } catch (const ContentError& e) {
            return entryLabel(position, element) + ": " + e.why;
        }
    }

    std::vector<PinChannelMapping>& entries_;
    Element element_;
    Value* slot_ = nullptr;
    std::size_t depth_ = 0;
    std::size_t index_ = 0;
    bool rootIsObject_ = false;
    std::string memberKey_;
    std::map<std::string, Element> members_;
    std::string problem_;
    std::string notJson_;
};

// The first non-gpio entry of each name. Numbering changes no name, so it
// serves both passes.
NameIndex firstOtherIndex(const std::vector<PinChannelMapping>& map)
{
    NameIndex index;
    index.build(map, [](const PinChannelMapping& e) { return e.pin_control_type != "gpio"; });
    return index;
}

// Steps of one numbering pass, given the first non-gpio entry of each name:
// the same effect as numberingStep for each row, without the scans.
void numberRows(std::vector<PinChannelMapping>& map, const NameIndex& firstOther, int firstRow,
                int lastRow)
{
    // Every gpio entry before the furthest point a scan reached is flagged.
    std::size_t reach = 0;
    for (int row = firstRow; row <= lastRow; ++row) {
        const std::size_t i =
            firstOther.indexed(map, normalise(cpldName(static_cast<std::size_t>(row))));
        if (i == NameIndex::npos) {
            reach = map.size();
            continue;
        }
        PinChannelMapping& entry = map[i];
        if (entry.pin_num == row) {
            entry.pin_match = true;
        } else {
            entry.pin_num = row;
        }
        entry.name_match = true;
        reach = std::max(reach, i);
    }
    for (std::size_t i = 0; i < reach; ++i) {
        if (map[i].pin_control_type == "gpio") {
            map[i].name_match = true;
            map[i].pin_match = true;
        }
    }
}

std::atomic<bool> loaded{false};
// Serialises the first load and the numbering functions that write the map.
std::mutex writeMutex;

NameIndex& lookupIndex()
{
    // Never destroyed: a detached event or callback thread may still look a
    // name up while the process exits.
    static NameIndex& index = *new NameIndex;
    return index;
}

} // namespace

std::string_view normalise(std::string_view name)
{
    if (name.starts_with("MM_")) {
        name.remove_prefix(3);
    }
    if (name.ends_with("_N")) {
        name.remove_suffix(2);
    }
    return name;
}

namespace {

// The common file read without the general parser: an array of flat entry
// objects whose strings are plain ASCII and whose numbers are integers of
// up to 18 digits, whitespace around. Whatever else the text holds, and any
// entry that cannot be stored, leaves the text to the general parser, so
// that every document reads as it would there and every error carries the
// same message.
class PlainMapReader
{
public:
    PlainMapReader(std::string_view text, std::vector<PinChannelMapping>& entries)
        : p_(text.data()), end_(text.data() + text.size()), entries_(entries)
    {}

    // True when the whole text was read into entries.
    bool read()
    {
        skipSpace();
        if (!take('[')) {
            return false;
        }
        skipSpace();
        if (take(']')) {
            return atEnd();
        }
        for (;;) {
            if (!entry()) {
                return false;
            }
            skipSpace();
            if (take(']')) {
                return atEnd();
            }
            if (!take(',')) {
                return false;
            }
            skipSpace();
        }
    }

private:
    bool atEnd()
    {
        skipSpace();
        return p_ == end_;
    }

    [[gnu::always_inline]] void skipSpace()
    {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }

    [[gnu::always_inline]] bool take(char c)
    {
        if (p_ != end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }

    bool entry()
    {
        element_.clear();
        element_.isObject = true;
        if (!take('{')) {
            return false;
        }
        skipSpace();
        if (!take('}')) {
            for (;;) {
                std::string_view key;
                if (!knownKey(key) && !text(key_, key)) {
                    return false;
                }
                skipSpace();
                if (!take(':')) {
                    return false;
                }
                skipSpace();
                if (!value(slotOf(element_, key))) {
                    return false;
                }
                skipSpace();
                if (take('}')) {
                    break;
                }
                if (!take(',')) {
                    return false;
                }
                skipSpace();
            }
        }
        try {
            entries_.push_back(entryOf(element_));
        } catch (const ContentError&) {
            return false;
        }
        return true;
    }

    // One of the keys that are read, written plainly: taken whole without
    // a scan of its characters.
    bool knownKey(std::string_view& key)
    {
        if (end_ - p_ < 10) {
            return false;
        }
        std::string_view quoted;
        switch (p_[1]) {
            case 'p':
                quoted = p_[5] == 'c'   ? R"("pin-control-type")"
                         : p_[6] == 'a' ? R"("pin-name")"
                                        : R"("pin-num")";
                break;
            case 'b':
                quoted = R"("byteAccess")";
                break;
            case 'e':
                quoted = R"("event-type")";
                break;
            default:
                return false;
        }
        if (static_cast<std::size_t>(end_ - p_) < quoted.size() ||
            std::memcmp(p_, quoted.data(), quoted.size()) != 0) {
            return false;
        }
        key = quoted.substr(1, quoted.size() - 2);
        p_ += quoted.size();
        return true;
    }

    // A string of printable ASCII with the short escapes. Without escapes
    // `view` is the text itself and `out` is left alone; with them `out`
    // holds the text and `view` shows it.
    bool text(std::string& out, std::string_view& view)
    {
        if (!take('"')) {
            return false;
        }
        const char* start = p_;
        while (p_ != end_ && plain[static_cast<unsigned char>(*p_)]) {
            ++p_;
        }
        if (p_ != end_ && *p_ == '"') {
            view = std::string_view(start, static_cast<std::size_t>(p_ - start));
            ++p_;
            return true;
        }
        out.assign(start, p_);
        for (;;) {
            if (p_ == end_ || *p_ != '\\' || ++p_ == end_) {
                return false;
            }
            switch (*p_) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                default:
                    return false;
            }
            start = ++p_;
            while (p_ != end_ && plain[static_cast<unsigned char>(*p_)]) {
                ++p_;
            }
            out.append(start, p_);
            if (p_ != end_ && *p_ == '"') {
                view = out;
                ++p_;
                return true;
            }
        }
    }

    // The characters that stand for themselves in a string: printable
    // ASCII but the quote and the backslash.
    static constexpr std::array<bool, 256> plain = [] {
        std::array<bool, 256> table{};
        for (int c = 0x20; c < 0x80; ++c) {
            table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
        }
        return table;
    }();

    bool literal(std::string_view word)
    {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    bool value(Value* slot)
    {
        Value ignored;
        Value& v = slot != nullptr ? *slot : ignored;
        if (p_ == end_) {
            return false;
        }
        switch (*p_) {
            case '"': {
                std::string_view view;
                if (!text(scratch_, view)) {
                    return false;
                }
                v.kind = Value::Kind::text;
                v.text.assign(view);
                return true;
            }
            case 't':
                v.kind = Value::Kind::boolean;
                v.boolean = true;
                return literal("true");
            case 'f':
                v.kind = Value::Kind::boolean;
                v.boolean = false;
                return literal("false");
            case 'n':
                v.kind = Value::Kind::other;
                return literal("null");
            default:
                return integer(v);
        }
    }

    // -?(0|[1-9][0-9]*), at most 18 digits, not followed by a fraction or
    // an exponent.
    bool integer(Value& v)
    {
        const bool negative = take('-');
        const char* digits = p_;
        uint64_t n = 0;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
            n = n * 10 + static_cast<uint64_t>(*p_ - '0');
            ++p_;
        }
        const auto count = p_ - digits;
        if (count == 0 || count > 18 || (*digits == '0' && count > 1) ||
            (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E'))) {
            return false;
        }
        if (negative) {
            v.kind = Value::Kind::integer;
            v.integer = -static_cast<int64_t>(n);
        } else {
            v.kind = Value::Kind::unsignedInteger;
            v.unsignedInteger = n;
        }
        return true;
    }

    const char* p_;
    const char* end_;
    std::vector<PinChannelMapping>& entries_;
    Element element_;
    std::string key_;
    std::string scratch_;
};

} // namespace

ReadResult parsePinMapping(std::string_view text, std::vector<PinChannelMapping>& entries,
                           std::string* why)
{
    std::vector<PinChannelMapping> read;
    // No entry that can be stored takes fewer than 48 bytes of text, so the
    // table never grows while it is read (and leaves no freed copies of
    // itself behind); pages of it that are never written stay untouched.
    read.reserve(text.size() / 48 + 1);
    if (!PlainMapReader{text, read}.read()) {
        read.clear();
        MapReader reader{read};
        json::sax_parse(text.begin(), text.end(), &reader);
        if (std::string problem = reader.finish(); !problem.empty()) {
            if (why != nullptr) {
                *why = std::move(problem);
            }
            return ReadResult::parseFailed;
        }
    }
    if (entries.empty()) {
        entries.swap(read);
    } else {
        entries.insert(entries.end(), std::make_move_iterator(read.begin()),
                       std::make_move_iterator(read.end()));
    }
    // The table stays for the life of the process: no room kept for growth.
    entries.shrink_to_fit();
    return ReadResult::ok;
}

namespace {

// The file's text in pages of its own, returned to the system as soon as
// the map is read instead of staying behind as freed heap.
class TextPages
{
public:
    TextPages() = default;
    TextPages(const TextPages&) = delete;
    TextPages& operator=(const TextPages&) = delete;
    ~TextPages()
    {
        if (data_ != nullptr) {
            ::munmap(data_, capacity_);
        }
    }

    // Room for at least `more` further bytes; false when there is no memory.
    bool reserve(std::size_t more)
    {
        if (size_ + more <= capacity_) {
            return true;
        }
        const std::size_t page = 4096;
        const std::size_t wanted = (std::max(size_ + more, capacity_ * 2) + page - 1) / page * page;
        void* p = data_ == nullptr ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) {
            return false;
        }
        data_ = static_cast<char*>(p);
        capacity_ = wanted;
        return true;
    }

    char* end() { return data_ + size_; }
    std::size_t room() const { return capacity_ - size_; }
    void grow(std::size_t n) { size_ += n; }
    std::string_view text() const { return {data_, size_}; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace

ReadResult readPinMapping(const std::string& path, std::vector<PinChannelMapping>& entries,
                          std::string* why)
{
    // Only a regular file is read: a FIFO would block the first pin
    // operation for ever, a directory or a device is no pin map.
    const bmc::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        return ReadResult::openFailed;
    }
    struct stat st
    {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return ReadResult::openFailed;
    }
    TextPages text;
    // The size is only a hint: the file may still grow while it is read.
    if (!text.reserve(static_cast<std::size_t>(st.st_size) + 1)) {
        throw std::bad_alloc();
    }
    for (;;) {
        if (text.room() == 0 && !text.reserve(65536)) {
            throw std::bad_alloc();
        }
        const ssize_t n = ::read(fd.get(), text.end(), text.room());
        if (n > 0) {
            text.grow(static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            if (why != nullptr) {
                *why = std::string("cannot read: ") + std::strerror(errno);
            }
            return ReadResult::parseFailed;
        }
    }
    return parsePinMapping(text.text(), entries, why);
}

bool numberingStep(std::vector<PinChannelMapping>& map, std::string_view name, int number)
{
    for (PinChannelMapping& entry : map) {
        if (entry.pin_control_type == "gpio") {
            entry.name_match = true;
            entry.pin_match = true;
            continue;
        }
        if (entry.pin_name == name) {
            if (entry.pin_num == number) {
                entry.pin_match = true;
            } else {
                entry.pin_num = number;
            }
            entry.name_match = true;
            return true;
        }
    }
    return false;
}

void numberPinRows(std::vector<PinChannelMapping>& map)
{
    numberRows(map, firstOtherIndex(map), firstPinRow, lastPinRow);
}

void numberGroupRows(std::vector<PinChannelMapping>& map)
{
    numberRows(map, firstOtherIndex(map), firstGroupRow, lastGroupRow);
}

void NameIndex::build(const std::vector<PinChannelMapping>& map,
                      bool (*keep)(const PinChannelMapping&))
{
    std::size_t slots = 16;
    while (slots < map.size() * 2) {
        slots *= 2;
    }
    slots_.assign(slots, 0);
    slots_.shrink_to_fit();
    const std::size_t mask = slots - 1;
    for (std::size_t i = 0; i < map.size(); ++i) {
        if (keep != nullptr && !keep(map[i])) {
            continue;
        }
        const std::string& name = map[i].pin_name;
        for (std::size_t s = std::hash<std::string_view>{}(name)&mask;; s = (s + 1) & mask) {
            if (slots_[s] == 0) {
                slots_[s] = static_cast<uint32_t>(i + 1);
                break;
            }
            if (map[slots_[s] - 1].pin_name == name) {
                break; // an earlier entry holds the name
            }
        }
    }
    size_ = map.size();
}

std::size_t NameIndex::indexed(const std::vector<PinChannelMapping>& map,
                               std::string_view normalisedName) const
{
    if (map.size() != size_ || slots_.empty()) {
        return npos;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = std::hash<std::string_view>{}(normalisedName)&mask;; s = (s + 1) & mask) {
        const uint32_t slot = slots_[s];
        if (slot == 0) {
            return npos;
        }
        if (map[slot - 1].pin_name == normalisedName) {
            return slot - 1;
        }
    }
}

std::size_t NameIndex::find(const std::vector<PinChannelMapping>& map,
                            std::string_view normalisedName) const
{
    // A hit is checked against the map; a miss, rare and reported by every
    // caller, is confirmed by the scan.
    if (const std::size_t i = indexed(map, normalisedName); i != npos) {
        return i;
    }
    for (std::size_t i = 0; i < map.size(); ++i) {
        if (map[i].pin_name == normalisedName) {
            return i;
        }
    }
    return npos;
}

int loadPinMapping()
{
    if (loaded.load(std::memory_order_acquire)) {
        return 0;
    }
    std::lock_guard lock{writeMutex};
    if (loaded.load(std::memory_order_relaxed)) {
        return 0;
    }
    const std::size_t before = pin_channel_mapping.size();
    try {
        std::vector<PinChannelMapping> entries;
        std::string why;
        switch (readPinMapping(bmc::rooted(pinMappingFile), entries, &why)) {
            case ReadResult::openFailed:
                std::fputs("gpiochannelFile open failed \n", stderr);
                return -1;
            case ReadResult::parseFailed:
                std::fputs("Error parsing config file\n", stderr);
                std::fprintf(stderr, "%s: %s\n", pinMappingFile, why.c_str());
                return -1;
            case ReadResult::ok:
                break;
        }
        if (pin_channel_mapping.empty()) {
            pin_channel_mapping.swap(entries);
        } else {
            pin_channel_mapping.insert(pin_channel_mapping.end(),
                                       std::make_move_iterator(entries.begin()),
                                       std::make_move_iterator(entries.end()));
        }
        {
            const NameIndex firstOther = firstOtherIndex(pin_channel_mapping);
            numberRows(pin_channel_mapping, firstOther, firstPinRow, lastPinRow);
            numberRows(pin_channel_mapping, firstOther, firstGroupRow, lastGroupRow);
        }
        lookupIndex().build(pin_channel_mapping);
        // What the reading freed goes back to the system rather than stay
        // resident for the life of the process.
        ::malloc_trim(0);
    } catch (const std::exception&) {
        // Out of memory while reading: the document could not be read, and
        // what was appended goes again so that a retry does not add twice.
        pin_channel_mapping.erase(pin_channel_mapping.begin() + static_cast<std::ptrdiff_t>(before),
                                  pin_channel_mapping.end());
        std::fputs("Error parsing config file\n", stderr);
        return -1;
    }
    loaded.store(true, std::memory_order_release);
    return 0;
}

const PinChannelMapping* findPinMapping(const char* name)
{
    if (loadPinMapping() != 0 || name == nullptr) {
        return nullptr;
    }
    const std::size_t i = lookupIndex().find(pin_channel_mapping, normalise(name));
    return i == NameIndex::npos ? nullptr : &pin_channel_mapping[i];
}

} // namespace bmc::pinmap

bool validate_pin_mapping(std::string& name, int number)
{
    if (bmc::pinmap::loadPinMapping() != 0) {
        return false;
    }
    std::lock_guard lock{bmc::pinmap::writeMutex};
    return bmc::pinmap::numberingStep(pin_channel_mapping, name, number);
}

void cpld_pin_number_mapping()
{
    if (bmc::pinmap::loadPinMapping() != 0) {
        return;
    }
    std::lock_guard lock{bmc::pinmap::writeMutex};
    bmc::pinmap::numberPinRows(pin_channel_mapping);
}

void cpld_group_number_mapping()
{
    if (bmc::pinmap::loadPinMapping() != 0) {
        return;
    }
    std::lock_guard lock{bmc::pinmap::writeMutex};
    bmc::pinmap::numberGroupRows(pin_channel_mapping);
}

extern "C" void displayGPIOChannelFile(void)
{
    if (bmc::pinmap::loadPinMapping() != 0) {
        std::fputs("parsing failed\n", stdout);
        return;
    }
    for (const PinChannelMapping& e : pin_channel_mapping) {
        std::fputs("pin-name: ", stdout);
        std::fwrite(e.pin_name.data(), 1, e.pin_name.size(), stdout);
        std::fputs(" pin-control-type: ", stdout);
        std::fwrite(e.pin_control_type.data(), 1, e.pin_control_type.size(), stdout);
        std::printf(" pin-num: %d EventType: %u AccessType: %d NameMatch: %d PinMatch: %d\n",
                    static_cast<int>(e.pin_num), static_cast<unsigned>(e.event_type),
                    static_cast<int>(e.access_type), e.name_match ? 1 : 0, e.pin_match ? 1 : 0);
    }
}
