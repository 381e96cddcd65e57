// The entry point of a fuzz target in a build without libFuzzer (the plain
// GCC build and its sanitized twin): the tests run every target through it.
//
//     target [-runs=N] [-seed=S] [-max_len=L] [-artifact_prefix=P] [-close_fd_mask=M] PATH...
//
// Every file given, and every regular file of every directory given, is run
// once, in name order. Then N inputs of its own are made from them with a
// pseudo-random generator seeded with S (the same N and S give the same
// inputs on every machine) and run. The flags are libFuzzer's, so the same
// command line serves both builds; libFuzzer's other flags are ignored.
//
// An input that ends the process (a failed check, a sanitizer report, a
// signal) is written to P + "crash-<run>" first, so it can be replayed with
// `target FILE`. With -close_fd_mask, as with libFuzzer, the target's
// standard output (1), standard error (2) or both (3) go to /dev/null, while
// the driver's own lines and the sanitizers' reports keep the real ones.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace {

using Input = std::vector<uint8_t>;

struct Options
{
    unsigned long runs = 0;
    unsigned long seed = 1;
    std::size_t maxLength = 4096;
    std::string artifactPrefix = "./";
    unsigned long closeFdMask = 0;
    std::vector<std::string> paths;
};

// What is running now, for the crash handlers. Set before each run.
const Input* current = nullptr;
char crashPath[4096] = "";
// Where the driver's own lines go.
int reportFd = STDERR_FILENO;
FILE* summaryOut = stdout;

void saveCurrent()
{
    if (current == nullptr || crashPath[0] == '\0') {
        return;
    }
    const int fd = ::open(crashPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    std::size_t done = 0;
    while (done < current->size()) {
        const ssize_t n = ::write(fd, current->data() + done, current->size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    static const char note[] = "fuzz driver: the input is saved in ";
    (void)!::write(reportFd, note, sizeof note - 1);
    (void)!::write(reportFd, crashPath, std::strlen(crashPath));
    (void)!::write(reportFd, "\n", 1);
}

void onFatalSignal(int signal)
{
    saveCurrent();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

bool flag(std::string_view arg, std::string_view name, std::string_view& value)
{
    if (!arg.starts_with(name)) {
        return false;
    }
    value = arg.substr(name.size());
    return true;
}

unsigned long number(std::string_view text, const char* what)
{
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(copy.c_str(), &end, 10);
    if (copy.empty() || *end != '\0' || errno != 0) {
        std::fprintf(stderr, "fuzz driver: %s is not a number: %s\n", what, copy.c_str());
        std::exit(2);
    }
    return v;
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::string_view v;
        if (flag(arg, "-runs=", v)) {
            o.runs = number(v, "-runs");
        } else if (flag(arg, "-seed=", v)) {
            o.seed = number(v, "-seed");
        } else if (flag(arg, "-max_len=", v)) {
            o.maxLength = std::max<std::size_t>(1, number(v, "-max_len"));
        } else if (flag(arg, "-artifact_prefix=", v)) {
            o.artifactPrefix = v;
        } else if (flag(arg, "-close_fd_mask=", v)) {
            o.closeFdMask = number(v, "-close_fd_mask");
        } else if (arg.starts_with("-")) {
            // A libFuzzer flag this driver has no use for.
        } else {
            o.paths.emplace_back(arg);
        }
    }
    return o;
}

// A copy of descriptor FD for the driver, then /dev/null in its place.
int keepAndSilence(int fd, int null)
{
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0 || ::dup2(null, fd) < 0) {
        std::fprintf(stderr, "fuzz driver: cannot silence descriptor %d: %s\n", fd,
                     std::strerror(errno));
        std::exit(2);
    }
    return copy;
}

void closeTargetOutput(unsigned long mask)
{
    if ((mask & 3) == 0) {
        return;
    }
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) {
        std::fprintf(stderr, "fuzz driver: cannot open /dev/null: %s\n", std::strerror(errno));
        std::exit(2);
    }
    std::fflush(nullptr);
    if ((mask & 1) != 0) {
        summaryOut = ::fdopen(keepAndSilence(STDOUT_FILENO, null), "w");
    }
    if ((mask & 2) != 0) {
        reportFd = keepAndSilence(STDERR_FILENO, null);
        if (__sanitizer_set_report_fd != nullptr) {
            __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(reportFd)));
        }
    }
    ::close(null);
}

Input readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "fuzz driver: cannot read %s\n", path.c_str());
        std::exit(2);
    }
    return Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Input> readInputs(const std::vector<std::string>& paths)
{
    std::vector<Input> inputs;
    for (const auto& p : paths) {
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(p)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
            std::sort(files.begin(), files.end());
            for (const auto& f : files) {
                inputs.push_back(readFile(f));
            }
        } else {
            inputs.push_back(readFile(p));
        }
    }
    return inputs;
}

// Byte values and lengths that parsers tend to treat specially.
constexpr uint8_t interesting[] = {0x00, 0x01, 0x02, 0x07, 0x0a, 0x10, 0x1f, 0x20, 0x22,
                                   0x2c, 0x2d, 0x2e, 0x30, 0x39, 0x3a, 0x5b, 0x5c, 0x5d,
                                   0x5f, 0x7b, 0x7d, 0x7f, 0x80, 0xc0, 0xef, 0xfe, 0xff};

class Mutator
{
public:
    explicit Mutator(unsigned long seed) : random_(seed) {}

    Input mutate(const std::vector<Input>& pool, std::size_t maxLength)
    {
        Input out = pool.empty() ? Input{} : pool[below(pool.size())];
        const std::size_t steps = 1 + below(6);
        for (std::size_t i = 0; i < steps; ++i) {
            step(out, pool);
        }
        if (out.size() > maxLength) {
            out.resize(maxLength);
        }
        return out;
    }

private:
    std::size_t below(std::size_t n) { return n == 0 ? 0 : random_() % n; }

    uint8_t anyByte()
    {
        return below(2) == 0 ? interesting[below(sizeof interesting)]
                             : static_cast<uint8_t>(random_());
    }

    void step(Input& out, const std::vector<Input>& pool)
    {
        switch (below(8)) {
            case 0: // flip a bit
                if (!out.empty()) {
                    out[below(out.size())] ^= static_cast<uint8_t>(1U << below(8));
                }
                break;
            case 1: // replace a byte
                if (!out.empty()) {
                    out[below(out.size())] = anyByte();
                }
                break;
            case 2: // insert bytes
            {
                const std::size_t at = below(out.size() + 1);
                const std::size_t count = 1 + below(4);
                for (std::size_t i = 0; i < count; ++i) {
                    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), anyByte());
                }
                break;
            }
            case 3: // erase a range
                if (!out.empty()) {
                    const std::size_t at = below(out.size());
                    const std::size_t count = 1 + below(std::min<std::size_t>(8, out.size() - at));
                    out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                              out.begin() + static_cast<std::ptrdiff_t>(at + count));
                }
                break;
            case 4: // repeat a range
                if (!out.empty()) {
                    const std::size_t at = below(out.size());
                    const std::size_t count = 1 + below(std::min<std::size_t>(16, out.size() - at));
                    const Input piece(out.begin() + static_cast<std::ptrdiff_t>(at),
                                      out.begin() + static_cast<std::ptrdiff_t>(at + count));
                    out.insert(out.begin() + static_cast<std::ptrdiff_t>(below(out.size() + 1)),
                               piece.begin(), piece.end());
                }
                break;
            case 5: // splice in a piece of another input
                if (!pool.empty()) {
                    const Input& other = pool[below(pool.size())];
                    if (!other.empty()) {
                        const std::size_t from = below(other.size());
                        const std::size_t count = 1 + below(other.size() - from);
                        out.insert(out.begin() + static_cast<std::ptrdiff_t>(below(out.size() + 1)),
                                   other.begin() + static_cast<std::ptrdiff_t>(from),
                                   other.begin() + static_cast<std::ptrdiff_t>(from + count));
                    }
                }
                break;
            case 6: // cut the end off
                if (!out.empty()) {
                    out.resize(below(out.size()));
                }
                break;
            default: // swap two bytes
                if (out.size() > 1) {
                    std::swap(out[below(out.size())], out[below(out.size())]);
                }
                break;
        }
    }

    std::mt19937_64 random_;
};

void runOne(const Input& input, unsigned long run, const Options& options)
{
    current = &input;
    std::snprintf(crashPath, sizeof crashPath, "%scrash-%lu", options.artifactPrefix.c_str(), run);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    current = nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    const Options options = parse(argc, argv);
    for (const int s : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) {
        std::signal(s, onFatalSignal);
    }
    if (__sanitizer_set_death_callback != nullptr) {
        __sanitizer_set_death_callback(saveCurrent);
    }

    std::vector<Input> pool = readInputs(options.paths);
    closeTargetOutput(options.closeFdMask);
    unsigned long run = 0;
    for (const Input& input : pool) {
        runOne(input, run++, options);
    }
    const std::size_t replayed = pool.size();

    // Every 16th input made joins the pool, so later ones go further from
    // the corpus; the pool stays small.
    constexpr std::size_t poolLimit = 512;
    Mutator mutator(options.seed);
    for (unsigned long i = 0; i < options.runs; ++i) {
        Input input = mutator.mutate(pool, options.maxLength);
        runOne(input, run++, options);
        if (i % 16 == 0 && pool.size() < poolLimit) {
            pool.push_back(std::move(input));
        }
    }
    std::fprintf(summaryOut != nullptr ? summaryOut : stderr,
                 "fuzz driver: %zu inputs replayed, %lu made (seed %lu)\n", replayed, options.runs,
                 options.seed);
    return 0;
}
