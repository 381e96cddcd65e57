// The watch on the event log directory and the LED manager calls.

#include "dbus/connection.hpp"
#include "journal/journal.hpp"
#include "lamp.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace bmc::wellnesslamp {

LedManager::LedManager(boost::asio::io_context& io) : io_(io) {}

LedManager::~LedManager() = default;

// The bus connection is opened by the first call and kept for later ones. If opening it throws,
// `bus_` stays empty and the next call tries again; a failed call is logged and reported as false.
bool LedManager::sendHealthFault(bool fault)
{
    try {
        if (!bus_) {
            bus_ = dbus::Connection::system(io_);
        }
        bus_->call(ledManagerService, ledManagerPath, ledManagerInterface, "SetHealthFault", fault);
        return true;
    } catch (const std::exception&) {
        journal::log(LOG_ERR, "Error while setting health fault status");
        return false;
    }
}

std::shared_ptr<Monitor> Monitor::create(boost::asio::io_context& io, std::string directory)
{
    // The object must be owned by a shared_ptr, because waitForEvents() relies on
    // weak_from_this().
    return std::make_shared<Monitor>(Private{}, io, std::move(directory));
}

Monitor::Monitor(Private, boost::asio::io_context& io, std::string directory)
    : directory_(std::move(directory)), led_(io), inotify_(io), buffer_(eventBufferSize)
{
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        journal::log(LOG_ERR, "inotify_init() failed", errno);
        throw StartError("inotify_init() failed", exitInotifyInit);
    }
    // Handing over the descriptor before the watch is added matters: the destructor does not run
    // when the constructor throws, but the member `inotify_` still closes the descriptor.
    inotify_.assign(fd);
    watch_ = ::inotify_add_watch(fd, directory_.c_str(), watchMask);
    if (watch_ < 0) {
        journal::log(LOG_ERR, "inotify_add_watch() failed", errno);
        throw StartError("inotify_add_watch() failed", exitAddWatch);
    }
}

Monitor::~Monitor()
{
    if (watch_ >= 0) {
        ::inotify_rm_watch(inotify_.native_handle(), watch_);
    }
    boost::system::error_code ignored;
    inotify_.close(ignored);
}

void Monitor::start()
{
    // The watch is already in place: a change made during this scan is
    // queued and scanned for again.
    scanAndSend();
    waitForEvents();
}

void Monitor::scanAndSend()
{
    led_.sendHealthFault(scanLogsForCritical(directory_));
}

void Monitor::waitForEvents()
{
    inotify_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                        [weak = weak_from_this()](const boost::system::error_code& ec) {
                            // The handler holds only a weak reference, so a pending wait neither
                            // keeps the monitor alive nor touches one that is gone.
                            auto self = weak.lock();
                            if (!self || ec == boost::asio::error::operation_aborted) {
                                return;
                            }
                            self->readEvents();
                        });
}

void Monitor::readEvents()
{
    std::fill(buffer_.begin(), buffer_.end(), 0);
    const ssize_t n = ::read(inotify_.native_handle(), buffer_.data(), buffer_.size());
    // EAGAIN and EINTR mean nothing was read this time; they go unlogged and the wait below is set
    // up again.
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
        journal::log(LOG_ERR, "read() failed", errno);
    }
    if (n > 0) {
        const std::size_t scans =
            scansRequested(std::span(buffer_.data(), static_cast<std::size_t>(n)));
        for (std::size_t i = 0; i < scans; ++i) {
            scanAndSend();
        }
    }
    // One async_wait() gives one callback, so it is renewed here after a failed read too; without
    // it later changes would go unnoticed.
    waitForEvents();
}

} // namespace bmc::wellnesslamp
