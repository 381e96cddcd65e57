// How the two tools show a response, and that the sender's and the
// handler's messages never mix when both threads write at once.

#include "sidebus_print.hpp"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>

namespace {

using bmc::sidebus_tool::Response;

Response deviceId(uint8_t length)
{
    Response r;
    r.length = length;
    for (uint8_t i = 0; i < length; ++i) {
        r.data[i] = static_cast<uint8_t>(0x10 + i);
    }
    return r;
}

std::string readAll(std::FILE* f)
{
    std::rewind(f);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) {
        text.append(buffer, n);
    }
    return text;
}

// Removes every occurrence of `whole` from `text` and says how many there were.
std::size_t takeOut(std::string& text, const std::string& whole)
{
    std::size_t count = 0;
    for (std::size_t at; (at = text.find(whole)) != std::string::npos; ++count) {
        text.erase(at, whole.size());
    }
    return count;
}

struct ShapeCase
{
    Response response;
    const char* stream;
    const char* printf;
};

TEST(SidebusPrint, ResponsesInBothStyles)
{
    Response failed;
    failed.status = 0x1f;
    const ShapeCase cases[] = {
        {deviceId(3),
         "\n IPMB Response \n    Status :0x0, ccode :0x0, Response Length :0x3, "
         "Response Data :0x10, 0x11, 0x12\n",
         "\n IPMB Response \n    Status :0x0, ccode :0x0, Response Length :0x3, "
         "Response Data :0x10, 0x11, 0x12\n"},
        {deviceId(0), "\n IPMB Response \n    Status :0x0, ccode :0x0, Response Length :0x0\n",
         "\n IPMB Response \n    Status :0x0, ccode :0x0, Response Length :0x0\n"},
        {failed, "\nIPMB request/response failed : 0x1f",
         "\nIPMB request/response failed : 0x1f\n"},
    };
    for (const ShapeCase& c : cases) {
        std::ostringstream stream;
        bmc::sidebus_tool::printResponse(stream, c.response);
        EXPECT_EQ(stream.str(), c.stream);
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        bmc::sidebus_tool::printResponse(f, c.response);
        EXPECT_EQ(readAll(f), c.printf);
        std::fclose(f);
    }
}

constexpr int rounds = 2000;

// The sender's responses and the handler's status lines written to `out`
// at once from two threads, `rounds` of each.
template <typename Out>
void writeFromBothThreads(Out& out, const Response& response)
{
    std::thread sender([&] {
        for (int i = 0; i < rounds; ++i) {
            bmc::sidebus_tool::printResponse(out, response);
        }
    });
    for (int i = 0; i < rounds; ++i) {
        bmc::sidebus_tool::printAnswerStatus(out, 0);
    }
    sender.join();
}

// `text` is made of whole messages only: `rounds` of each.
void expectWholeMessages(std::string text, const std::string& response, const std::string& status)
{
    EXPECT_EQ(takeOut(text, response), static_cast<std::size_t>(rounds));
    EXPECT_EQ(takeOut(text, status), static_cast<std::size_t>(rounds));
    EXPECT_EQ(text, "");
}

// The sender prints responses back to back while the handler answers
// requests from the other side: the output is whole messages only, in both
// styles.
TEST(SidebusPrint, TheSenderAndTheHandlerNeverMix)
{
    const Response response = deviceId(15);

    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    writeFromBothThreads(f, response);
    std::FILE* one = std::tmpfile();
    ASSERT_NE(one, nullptr);
    bmc::sidebus_tool::printResponse(one, response);
    expectWholeMessages(readAll(f), readAll(one), "\n status 0");
    std::fclose(one);
    std::fclose(f);

    const std::string path = ::testing::TempDir() + "sidebus_print_stream";
    {
        std::ofstream out(path);
        writeFromBothThreads(out, response);
    }
    std::ifstream in(path);
    std::ostringstream single;
    bmc::sidebus_tool::printResponse(single, response);
    expectWholeMessages(
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
        single.str(), "\n Status 0\n");
    std::remove(path.c_str());
}

} // namespace
