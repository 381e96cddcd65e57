// A line written with bmc::LineOut reads as the same expression written to
// a C++ stream.

#include "lineout/lineout.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>

namespace {

// Writes the same values to an ostringstream and to a LineOut over a memory stream, and returns
// both texts, the C++ stream's first.
template <typename... T>
std::pair<std::string, std::string> both(const T&... values)
{
    std::ostringstream stream;
    (stream << ... << values);
    char* text = nullptr;
    std::size_t size = 0;
    // The inner scope ends the LineOut before fclose, since its destructor is what writes. `text`
    // and `size` are settled by the close, and the buffer is then ours to free.
    std::FILE* memory = ::open_memstream(&text, &size);
    {
        bmc::LineOut line(memory);
        (line << ... << values);
    }
    std::fclose(memory);
    std::string written(text, size);
    std::free(text);
    return {stream.str(), written};
}

TEST(LineOut, WritesWhatAStreamWrites)
{
    const std::string name = "PSU1";
    const std::uint8_t byte = 'A';
    const std::error_code code(ENOENT, std::generic_category());
    // The 64-bit extremes take 20 characters each, which fit LineOut's 24-byte buffer. `byte`
    // prints as A, its cast to unsigned as 65.
    const auto cases = {
        both("text ", name, ' ', std::string_view("view")),
        both(byte, static_cast<signed char>('b'), static_cast<unsigned>(byte)),
        both(std::numeric_limits<std::int64_t>::min(), ' ',
             std::numeric_limits<std::uint64_t>::max(), ' ', short{-3}),
        both(true, false),
        both(0.1, ' ', 12.5f, ' ', 1234567.0, ' ', 1e-7, ' ', -0.0, ' ',
             std::numeric_limits<double>::infinity(), ' ', std::nan("")),
        both(code),
    };
    for (const auto& [stream, line] : cases) {
        EXPECT_EQ(line, stream);
    }
}

TEST(LineOut, EndlEndsTheLineAndFlushesANullTextWritesNothing)
{
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* memory = ::open_memstream(&text, &size);
    // Full buffering with 64 KiB keeps short writes inside stdio, so text appears in `text` early
    // only if something flushes it.
    std::setvbuf(memory, nullptr, _IOFBF, 1 << 16);
    {
        bmc::LineOut line(memory);
        line << static_cast<const char*>(nullptr) << "a" << std::endl;
    }
    // Flushed by the line itself, not by the close.
    EXPECT_EQ(std::string(text, size), "a\n");
    {
        bmc::LineOut line(memory);
        line << "b";
    }
    // Without std::endl the "b" stays in the stdio buffer: the size is still 2, and becomes 3 at
    // the close.
    EXPECT_EQ(size, 2U);
    std::fclose(memory);
    EXPECT_EQ(std::string(text, size), "a\nb");
    std::free(text);
}

} // namespace
