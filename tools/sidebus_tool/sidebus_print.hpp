#pragma once

// What sidebus_tool and sidebus_tool_c share: the request they send (Get
// Device ID: network function App, LUN 0, command 1, no data) and how they
// show it and its response, in the stream style of sidebus_tool (numbers in
// hexadecimal without leading zeros, the stream left in hexadecimal) and
// in the printf style of sidebus_tool_c. The sender thread and the handler
// of requests from the other side write to the same output, so each
// message is written whole, under one lock, never mixed into another.

#include <cstdint>
#include <cstdio>
#include <ostream>

namespace bmc::sidebus_tool {

inline constexpr uint8_t requestNetFn = 0x06;
inline constexpr uint8_t requestLun = 0;
inline constexpr uint8_t requestCommand = 0x01;
inline constexpr uint8_t requestLength = 0;
inline constexpr std::size_t responseBufferSize = 256;

// One request's outcome, as the IPMB library gave it.
struct Response
{
    int status = 0; // 0: a response arrived
    uint8_t completionCode = 0;
    uint8_t length = 0;
    uint8_t data[responseBufferSize] = {};
};

// Sends the request and waits for its response.
Response sendRequest();

void printRequest(std::ostream& out);
void printResponse(std::ostream& out, const Response& response);
void printRequest(std::FILE* out);
void printResponse(std::FILE* out, const Response& response);

// The handler's line: the status of its answer to a request from the
// other side.
void printAnswerStatus(std::ostream& out, int status);
void printAnswerStatus(std::FILE* out, int status);

} // namespace bmc::sidebus_tool
