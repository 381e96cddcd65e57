#pragma once

// The FRU device service on the private bus, as far as sundryprobe calls
// it: ReadOcpFru and ReadKavoFru, each noting the size of its dump file
// (-1 when there is none) when the call came.

#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "harness.hpp"

#include <memory>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace bmc::sundryprobe::testing {

class FakeFruDevice
{
public:
    FakeFruDevice()
    {
        loop_.conn->requestName("xyz.openbmc_project.FruDevice");
        object_ = sdbus::createObject(loop_.conn->bus(), "/xyz/openbmc_project/FruDevice");
        serve("ReadOcpFru", "/etc/fru/ocp0_fru.bin");
        serve("ReadKavoFru", "/etc/fru/kavo_fru.bin");
        object_->finishRegistration();
        loop_.start();
    }
    ~FakeFruDevice()
    {
        loop_.onLoop([this] {
            object_.reset();
            return 0;
        });
        loop_.stop();
    }

    // (method, size of its dump) of each call so far.
    std::vector<std::pair<std::string, long>> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void serve(const std::string& method, const std::string& dump)
    {
        object_->registerMethod(method)
            .onInterface("xyz.openbmc_project.FruDeviceManager")
            .implementedAs([this, method, dump] {
                struct stat st
                {};
                const long size = ::stat(bmc::rooted(dump).c_str(), &st) == 0
                                      ? static_cast<long>(st.st_size)
                                      : -1;
                std::lock_guard lock(mutex_);
                calls_.emplace_back(method, size);
            });
    }

    discrete::testing::Loop loop_;
    std::unique_ptr<sdbus::IObject> object_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, long>> calls_;
};

} // namespace bmc::sundryprobe::testing
