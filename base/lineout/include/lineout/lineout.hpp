#pragma once

// Lines written to standard output or error without the C++ streams.
//
// `bmc::out() << "name " << value << std::endl;` writes what the same
// expression written to std::cout would (the same text, through the same
// stdio stream, flushed where std::endl or std::flush ask), but it builds
// the text itself: a program that uses no stream never sets up the C++
// locale and the eight standard streams, about half a megabyte resident in
// every daemon. Each expression is written with one call when it ends, so
// that lines from one process do not interleave.

#include <charconv>
#include <concepts>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace bmc {

class LineOut
{
public:
    explicit LineOut(std::FILE* to) : to_(to) {}
    LineOut(const LineOut&) = delete;
    LineOut& operator=(const LineOut&) = delete;
    ~LineOut()
    {
        if (!text_.empty()) {
            std::fwrite(text_.data(), 1, text_.size(), to_);
        }
        if (flush_) {
            std::fflush(to_);
        }
    }

    LineOut& operator<<(std::string_view text)
    {
        text_.append(text);
        return *this;
    }
    LineOut& operator<<(const std::string& text)
    {
        text_.append(text);
        return *this;
    }
    // A null pointer writes nothing, as it leaves a stream failed.
    LineOut& operator<<(const char* text)
    {
        if (text != nullptr) {
            text_.append(text);
        }
        return *this;
    }
    // Characters of every kind are written as characters, as by a stream.
    LineOut& operator<<(char c)
    {
        text_.push_back(c);
        return *this;
    }
    LineOut& operator<<(signed char c) { return *this << static_cast<char>(c); }
    LineOut& operator<<(unsigned char c) { return *this << static_cast<char>(c); }
    // Only a bool itself: a pointer or a stream manipulator is not taken
    // for one.
    template <std::same_as<bool> B>
    LineOut& operator<<(B value)
    {
        return *this << (value ? '1' : '0');
    }

    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, signed char> &&
             !std::same_as<T, unsigned char>) LineOut&
    operator<<(T value)
    {
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        text_.append(buffer, end);
        return *this;
    }

    // A stream's default: six significant digits, "%g".
    LineOut& operator<<(double value)
    {
        char buffer[32];
        const int n = std::snprintf(buffer, sizeof buffer, "%g", value);
        if (n > 0) {
            text_.append(buffer, static_cast<std::size_t>(n));
        }
        return *this;
    }
    LineOut& operator<<(float value) { return *this << static_cast<double>(value); }

    LineOut& operator<<(const std::error_code& code)
    {
        return *this << code.category().name() << ':' << code.value();
    }

    // std::endl and std::flush.
    LineOut& operator<<(std::ostream& (*manipulator)(std::ostream&))
    {
        if (manipulator == static_cast<std::ostream& (*)(std::ostream&)>(std::endl)) {
            text_.push_back('\n');
        }
        flush_ = true;
        return *this;
    }

private:
    std::FILE* to_;
    std::string text_;
    bool flush_ = false;
};

// What std::cout would write, through stdout.
inline LineOut out()
{
    return LineOut(stdout);
}
// What std::cerr would write, through stderr.
inline LineOut err()
{
    return LineOut(stderr);
}

} // namespace bmc
