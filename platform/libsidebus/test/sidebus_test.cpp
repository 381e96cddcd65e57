// The IPMB library stand-in: answers of the node manager by its state,
// requests from the other side through the receiver, the call record.

#include "platformtest/power.hpp"
#include "sidebus.h"
#include "testing/wait.hpp"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bmc::platformtest::PowerBoard;
using bmc::testing::waitFor;

// Each test gets its own board, on which it sets the node manager's state, the hold file or the
// FIFO, then calls the library and compares return values and the call log. The handler and the
// receiver belong to the process rather than the fixture, so only the last test starts the
// receiver, and it needs a process where no handler was registered before.
class SidebusTest : public ::testing::Test
{
protected:
    // The library's waits follow this variable, so the small scale keeps the time-out tests short.
    // It is removed afterwards so that it does not reach other tests in the process.
    void SetUp() override { ::setenv("BMC_TIME_SCALE", "0.01", 1); }
    void TearDown() override { ::unsetenv("BMC_TIME_SCALE"); }

    // Reads the log afresh on each call, which lets a test poll it while the receiver thread is
    // still appending. The order of the records is kept.
    std::vector<nlohmann::json> calls(const std::string& name) const
    {
        std::istringstream lines(board.read("/run/bmcsim/ipmb/calls.jsonl"));
        std::vector<nlohmann::json> out;
        for (std::string line; std::getline(lines, line);) {
            auto call = nlohmann::json::parse(line);
            if (call["call"] == name) {
                out.push_back(std::move(call));
            }
        }
        return out;
    }

    PowerBoard board;
};

// The starting values differ from what a reply would write: -1 is no status of the library, and a
// cc or length still at 0xEE shows the output was left alone.
struct Response
{
    int status = -1;
    uint8_t netFn = 0;
    uint8_t cc = 0xEE;
    uint8_t length = 0xEE;
    std::vector<uint8_t> data;
};

Response send(uint8_t netFn, uint8_t cmd)
{
    Response r;
    uint8_t buffer[SIDEBUS_DATA_MAX] = {};
    // A valid pointer although the request length is 0, so a refusal cannot come from the request
    // data.
    const uint8_t request[1] = {};
    r.status =
        obmc_NMSendReqReceiveResp(netFn, 0, cmd, 0, request, &r.netFn, &r.cc, &r.length, buffer);
    // Data is copied only on success, because length still holds 0xEE after a time-out and would
    // count 238 bytes that were not received.
    if (r.status == 0) {
        r.data.assign(buffer, buffer + r.length);
    }
    return r;
}

TEST_F(SidebusTest, ThePresentNodeManagerAnswersGetDeviceId)
{
    board.nodeManager(true);
    const Response id = send(6, 1);
    EXPECT_EQ(id.status, SIDEBUS_STATUS_OK);
    // The response function is the request's plus one, above two LUN bits: (6 + 1) << 2 | 0 = 28.
    EXPECT_EQ(id.netFn, 7 << 2);
    EXPECT_EQ(id.cc, 0);
    EXPECT_EQ(id.data.size(), 15u);

    const Response other = send(0x2E, 0x40);
    EXPECT_EQ(other.status, SIDEBUS_STATUS_OK);
    EXPECT_EQ(other.cc, 0xC1);
    EXPECT_EQ(other.length, 0);
}

TEST_F(SidebusTest, WithoutANodeManagerRequestsTimeOut)
{
    EXPECT_EQ(send(6, 1).status, SIDEBUS_STATUS_TIMEOUT); // no state at all
    board.nodeManager(false);
    const Response r = send(6, 1);
    EXPECT_EQ(r.status, SIDEBUS_STATUS_TIMEOUT);
    EXPECT_EQ(r.cc, 0xEE); // nothing written
    // The number 1 is not the boolean true, so this state counts as no node manager.
    board.write("/run/bmcsim/nodemgr/state.json", "{\"present\": 1}");
    EXPECT_EQ(send(6, 1).status, SIDEBUS_STATUS_TIMEOUT);
}

TEST_F(SidebusTest, MissingBuffersAreRefused)
{
    board.nodeManager(true);
    uint8_t cc = 0, length = 0, data[SIDEBUS_DATA_MAX];
    // The three calls each lack one thing: the completion code, the response buffer, then the data
    // of a request that claims 2 bytes. The node manager is present, so a time-out cannot stand in
    // for the refusal.
    EXPECT_EQ(obmc_NMSendReqReceiveResp(6, 0, 1, 0, nullptr, nullptr, nullptr, &length, data),
              SIDEBUS_STATUS_BAD_REQUEST);
    EXPECT_EQ(obmc_NMSendReqReceiveResp(6, 0, 1, 0, nullptr, nullptr, &cc, &length, nullptr),
              SIDEBUS_STATUS_BAD_REQUEST);
    EXPECT_EQ(obmc_NMSendReqReceiveResp(6, 0, 1, 2, nullptr, nullptr, &cc, &length, data),
              SIDEBUS_STATUS_BAD_REQUEST);
    // No response network function wanted.
    EXPECT_EQ(obmc_NMSendReqReceiveResp(6, 0, 1, 0, nullptr, nullptr, &cc, &length, data),
              SIDEBUS_STATUS_OK);
}

TEST_F(SidebusTest, AHeldLinkAnswersOnceReleased)
{
    board.nodeManager(true);
    board.write("/run/bmcsim/ipmb/hold", "");
    std::atomic<int> status{-1};
    std::thread sender([&status] { status = send(6, 1).status; });
    // Real time, not scaled, and longer than an unheld send should take at this scale. A status
    // still at -1 afterwards means that the sender has not returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(status.load(), -1);
    std::filesystem::remove(board.at("/run/bmcsim/ipmb/hold"));
    sender.join();
    EXPECT_EQ(status.load(), SIDEBUS_STATUS_OK);
}

// Atomic because the receiver thread writes them in answer() while the test's thread reads them.
std::atomic<int> handled{0};
std::atomic<int> secondAnswer{0};

// Answers twice to show that the second try is refused. It returns the sequence number, which the
// log then shows as the handler's result; -100 differs from the -1 recorded when a handler throws.
int answer(NMRequest* request)
{
    int sequence = -1;
    const uint8_t data[2] = {0xAB, 0xCD};
    const int first = obmc_NMSendResponse(request, request->length > 0 ? data : nullptr,
                                          request->length > 0 ? 2 : 0, &sequence);
    secondAnswer = obmc_NMSendResponse(request, nullptr, 0, &sequence);
    ++handled;
    return first == 0 ? sequence : -100;
}

void deliver(const std::string& fifo, const std::string& line)
{
    // Opening a FIFO for writing without blocking fails when nobody has it open for reading, so a
    // missing receiver fails the test at once instead of hanging it.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << fifo;
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
}

TEST_F(SidebusTest, RequestsFromTheOtherSideReachTheHandler)
{
    // This must come before obmc_NMInit: a handler stays registered for the life of the process,
    // and there is no call to remove it.
    EXPECT_EQ(obmc_NMStart(), -1); // no handler yet
    EXPECT_EQ(obmc_NMInit(nullptr), -1);
    ASSERT_EQ(obmc_NMInit(answer), 0);
    // What an earlier process of the same id left, killed while it listened
    // or while it made its FIFO.
    const std::string clients = board.at("/run/bmcsim/ipmb/clients");
    const std::string pid = std::to_string(::getpid());
    std::filesystem::create_directories(clients);
    ASSERT_EQ(::mkfifo((clients + "/" + pid).c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((clients + "/." + pid).c_str(), 0600), 0);

    ASSERT_EQ(obmc_NMStart(), 0);
    EXPECT_EQ(obmc_NMStart(), -1); // once per process
    const std::string fifo = clients + "/" + pid;
    ASSERT_TRUE(std::filesystem::is_fifo(fifo));
    // Only the listening FIFO is left, under the pid's name.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(clients)) {
        names.push_back(entry.path().filename());
    }
    // The stale dotted FIFO was unlinked and its successor renamed over the stale one under the
    // pid, so a single entry remains.
    EXPECT_EQ(names, std::vector<std::string>{pid});

    // Two requests in one write, a line that is no request between them,
    // and one split over two writes.
    deliver(fifo, "{\"seq\": 7, \"netfn\": 6, \"lun\": 0, \"cmd\": 1, \"data\": \"\"}\n"
                  "not json\n"
                  "{\"seq\": 8, \"netfn\": 48, \"lun\": 2, \"cmd\": 3, \"data\": \"0a0B\"}\n"
                  "{\"seq\": 9, \"netfn\": 64, \"lun\": 0, \"cmd\": 1, \"data\": \"\"}\n"
                  "{\"seq\": 10, \"netfn\": 6,");
    // Completes the request with sequence 10, whose first half had no newline and so stayed
    // pending in the receiver. Of the five lines, "not json" and the one with netfn 64, above the
    // limit of 63, are dropped, which leaves 7, 8 and 10.
    deliver(fifo, " \"lun\": 0, \"cmd\": 2, \"data\": \"\"}\n");
    // The library records a request once its handler has returned.
    ASSERT_TRUE(waitFor([this] { return calls("handler").size() >= 3; }));
    EXPECT_EQ(handled.load(), 3);
    EXPECT_EQ(secondAnswer.load(), -1);

    const auto requests = calls("handler");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["seq"], 7);
    EXPECT_EQ(requests[0]["result"], 7);
    EXPECT_EQ(requests[0]["answered"], true);
    EXPECT_EQ(requests[1]["netfn"], 48);
    EXPECT_EQ(requests[1]["lun"], 2);
    // Sent as "0a0B" and logged in lowercase, so the bytes went through parsing and were formatted
    // again.
    EXPECT_EQ(requests[1]["data"], "0a0b");
    EXPECT_EQ(requests[2]["seq"], 10);
    // No second wait is needed: each answer is logged inside the handler, before the handler's own
    // record, so three handler records imply three answers.
    const auto responses = calls("obmc_NMSendResponse");
    ASSERT_EQ(responses.size(), 3u);
    // Request 7 carried no data, so answer() passed a null pointer with length 0. Request 8
    // carried two bytes and got 0xAB 0xCD back.
    EXPECT_EQ(responses[0]["response"], "");
    EXPECT_EQ(responses[1]["response"], "abcd");
    EXPECT_EQ(responses[1]["pid"], static_cast<int>(::getpid()));
    EXPECT_EQ(obmc_NMSendResponse(nullptr, nullptr, 0, nullptr), -1);
}

} // namespace
