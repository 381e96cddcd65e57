// Drives the C++ stand-ins from a test script, so that the simulator's
// Python side and the libraries are checked against each other:
//   probe gpio-watch CHIP OFFSET TYPE COUNT   request for edges (TYPE 4, 5, 6),
//                                             print "ready", then one line per
//                                             event ("rising"/"falling"), COUNT
//                                             events, then release
//   probe gpio-set CHIP OFFSET VALUE          context-less set
//   probe gpio-get CHIP OFFSET                context-less get, printed
//   probe gpio-hold CHIP OFFSET VALUE         request as output, print "held",
//                                             wait for a line on stdin
//   probe sel HEX32 NAME PATH                 addSEL
//   probe event CODE [ARG]...                 addEventLog

#include "bmcgpio/sim.hpp"
#include "evtrecord.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <string>
#include <vector>

namespace {

unsigned num(const char* s)
{
    return static_cast<unsigned>(std::strtoul(s, nullptr, 0));
}

int gpioWatch(unsigned chip, unsigned offset, int type, int count)
{
    auto line = bmc::gpio::sim::openLine(chip, offset);
    if (!line ||
        line->request(static_cast<bmc::gpio::RequestType>(type), 0, 0, "probe-watch") < 0) {
        std::perror("request");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (int i = 0; i < count; ++i) {
        pollfd p{line->eventFd(), POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) {
            std::printf("timeout\n");
            return 1;
        }
        bmc::gpio::Event e;
        if (line->readEvent(e) < 0) {
            std::perror("readEvent");
            return 1;
        }
        std::printf("%s\n", e.edge == bmc::gpio::Edge::Rising ? "rising" : "falling");
        std::fflush(stdout);
    }
    return 0;
}

int gpioHold(unsigned chip, unsigned offset, int value)
{
    auto line = bmc::gpio::sim::openLine(chip, offset);
    if (!line || line->request(bmc::gpio::RequestType::Output, 0, value, "probe-hold") < 0) {
        std::perror("request");
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    std::string ignored;
    std::getline(std::cin, ignored);
    return 0;
}

int sel(const std::string& hex, const std::string& name, const std::string& path)
{
    _IPMISEL record{};
    auto* bytes = reinterpret_cast<unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof record && 2 * i + 1 < hex.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return addSEL(record, {name, path, 0, 0, 0, 0});
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 5 && a[0] == "gpio-watch") {
        return gpioWatch(num(argv[2]), num(argv[3]), static_cast<int>(num(argv[4])),
                         static_cast<int>(num(argv[5])));
    }
    if (a.size() == 4 && a[0] == "gpio-set") {
        return bmcgpio_sim_set_value(num(argv[2]), num(argv[3]), static_cast<int>(num(argv[4])),
                                     false, "probe-set", nullptr, nullptr) == 0
                   ? 0
                   : 1;
    }
    if (a.size() == 3 && a[0] == "gpio-get") {
        const int v = bmcgpio_sim_get_value(num(argv[2]), num(argv[3]), false, "probe-get");
        std::printf("%d\n", v);
        return v < 0 ? 1 : 0;
    }
    if (a.size() == 4 && a[0] == "gpio-hold") {
        return gpioHold(num(argv[2]), num(argv[3]), static_cast<int>(num(argv[4])));
    }
    if (a.size() == 4 && a[0] == "sel") {
        return sel(a[1], a[2], a[3]);
    }
    if (a.size() >= 2 && a[0] == "event") {
        return addEventLog(1, "TEST.EVENT.1", a[1], {a.begin() + 2, a.end()});
    }
    std::fprintf(stderr, "usage: see the head of probe.cpp\n");
    return 2;
}
