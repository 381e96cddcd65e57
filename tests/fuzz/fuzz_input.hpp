#pragma once

// Structured values taken from a fuzz input, for targets whose parser reads
// typed values (D-Bus arguments, records) rather than text. Every read
// succeeds: once the bytes run out, reads give zeros and empty strings, so
// a target needs no length checks of its own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace bmc::fuzz {

class Input
{
public:
    Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    std::size_t left() const { return size_ - at_; }

    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    // `n` bytes (fewer when the input ends).
    std::vector<uint8_t> bytes(std::size_t n)
    {
        n = std::min(n, left());
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }

    // A value of an integral or floating type from its bytes, so that every
    // bit pattern (NaN, infinities, extremes) can come up.
    template <typename T>
    T value()
    {
        static_assert(std::is_arithmetic_v<T>);
        if constexpr (std::is_same_v<T, bool>) {
            return (byte() & 1) != 0;
        } else {
            unsigned char raw[sizeof(T)] = {};
            for (auto& b : raw) {
                b = byte();
            }
            T v;
            std::memcpy(&v, raw, sizeof v);
            return v;
        }
    }

    // A number in [0, n) (0 when n is 0).
    std::size_t below(std::size_t n) { return n == 0 ? 0 : byte() % n; }

    // A string of up to `maxLength` bytes, its length from the input.
    std::string text(std::size_t maxLength = 64)
    {
        const std::size_t n = std::min<std::size_t>(byte(), maxLength);
        const auto b = bytes(n);
        return std::string(b.begin(), b.end());
    }

    // One of `choices`, picked by the next byte.
    template <typename T, std::size_t N>
    const T& pick(const T (&choices)[N])
    {
        return choices[below(N)];
    }

    // Everything not read yet.
    std::string rest()
    {
        const auto b = bytes(left());
        return std::string(b.begin(), b.end());
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A text the bus can carry (D-Bus strings are UTF-8): printable ASCII bytes
// of the input as they are, the others made printable.
inline std::string busText(Input& in, std::size_t maxLength)
{
    std::string text = in.text(maxLength);
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) {
            c = static_cast<char>(0x20 + byte % 95);
        }
    }
    return text;
}

// A text the bus can carry: every byte of the input folded onto printable
// ASCII.
inline std::string foldedBusText(Input& in, std::size_t maxLength)
{
    std::string text = in.text(maxLength);
    for (auto& ch : text) {
        ch = static_cast<char>(' ' + static_cast<unsigned char>(ch) % 95);
    }
    return text;
}

// For a target whose code writes lines of its own for each input: asks the
// fuzzer, from LLVMFuzzerInitialize, to send the target's standard output
// and error to /dev/null (libFuzzer's -close_fd_mask=3, which the tests'
// driver honours too). The fuzzer's own lines, its statistics and every
// failure's report stay on the real standard error.
inline void silenceTargetOutput(int* argc, char*** argv)
{
    static char flag[] = "-close_fd_mask=3";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.push_back(flag);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}

inline void check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

} // namespace bmc::fuzz
