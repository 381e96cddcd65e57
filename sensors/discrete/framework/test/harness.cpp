#include "harness.hpp"

#include "dbus/connection.hpp"
#include "testing/wait.hpp"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace bmc::discrete::testing {

Loop::Loop() : conn(bmc::dbus::Connection::system(io)) {}

// Owners such as FakeConfigManager have already called stop() by this point, so it has to bear
// being called twice.
Loop::~Loop()
{
    stop();
}

struct FakeConfigManager::Object
{
    std::unique_ptr<sdbus::IObject> object;
    std::string path;
    std::string interface;
    std::vector<std::string> names;
    // When false, the object answers on the bus but GetSubTree leaves it out.
    bool listed = true;
};

FakeConfigManager::FakeConfigManager()
{
    // Names and mapper are in place before the loop starts, so a client is not served by a
    // half-built manager.
    loop_.conn->requestName("xyz.openbmc_project.EntityManager");
    loop_.conn->requestName("xyz.openbmc_project.ObjectMapper");
    serveMapper();
    loop_.start();
}

FakeConfigManager::~FakeConfigManager()
{
    // The bus objects are released on the loop while it still runs; the order against stop()
    // matters.
    loop_.onLoop([this] {
        objects_.clear();
        mapper_.reset();
        return 0;
    });
    loop_.stop();
}

void FakeConfigManager::serveMapper()
{
    using SubTree = std::map<std::string, std::map<std::string, std::vector<std::string>>>;
    mapper_ = sdbus::createObject(loop_.conn->bus(), "/xyz/openbmc_project/object_mapper");
    mapper_->registerMethod("GetSubTree")
        .onInterface("xyz.openbmc_project.ObjectMapper")
        .implementedAs(
            [this](const std::string& subtree, int32_t, const std::vector<std::string>& wanted) {
                ++lookups_;
                SubTree tree;
                // The added slash limits matches to real descendants: "/a/b" finds "/a/b/c", but
                // neither "/a/bc" nor "/a/b" itself. The depth argument is ignored.
                const std::string prefix = subtree == "/" ? "/" : subtree + "/";
                for (const auto& [key, o] : objects_) {
                    if (!o->listed || o->path.compare(0, prefix.size(), prefix) != 0) {
                        continue;
                    }
                    // An empty list of wanted interfaces matches everything; otherwise one name
                    // must match exactly.
                    bool match = wanted.empty();
                    for (const auto& w : wanted) {
                        match = match || w == o->interface;
                    }
                    if (match) {
                        tree[o->path]["xyz.openbmc_project.EntityManager"].push_back(o->interface);
                    }
                }
                return tree;
            });
    mapper_->finishRegistration();
}

void FakeConfigManager::addInterface(const std::string& path, const std::string& interface,
                                     const FakeProperties& properties, bool listed)
{
    loop_.onLoop([&] {
        auto o = std::make_unique<Object>();
        o->listed = listed;
        o->path = path;
        o->interface = interface;
        o->object = sdbus::createObject(loop_.conn->bus(), path);
        for (const auto& [name, value] : properties) {
            o->names.push_back(name);
            // The getter keeps its own copy of the value, because it is called long after the
            // caller's property map may be gone.
            std::visit(
                [&, member = name](const auto& v) {
                    o->object->registerProperty(member).onInterface(interface).withGetter(
                        [v] { return v; });
                },
                value);
        }
        o->object->finishRegistration();
        // Keyed by path and interface together, since each interface is a separate Object even
        // where several share a path.
        objects_[path + "|" + interface] = std::move(o);
        return 0;
    });
}

void FakeConfigManager::addIndexed(const std::string& path, const std::string& interface,
                                   const std::string& name, const std::string& sub,
                                   const std::vector<std::optional<FakeProperties>>& indexes,
                                   bool listed)
{
    addInterface(path, interface, {{"Name", name}}, listed);
    // An empty element leaves a gap in the numbering. With interface X, sub ".S" and a list of
    // set, empty, set, the result is X, X.S0 and X.S2.
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        if (indexes[i]) {
            addInterface(path, interface + sub + std::to_string(i), *indexes[i], listed);
        }
    }
}

void FakeConfigManager::emitChanged(const std::string& path, const std::string& interface)
{
    loop_.onLoop([&] {
        // Throws std::out_of_range for a pair that was not added. The signal names every property
        // of the interface, although the values stay as they were.
        auto& o = objects_.at(path + "|" + interface);
        o->object->emitPropertiesChangedSignal(interface, o->names);
        loop_.conn->kick();
        return 0;
    });
}

void FakeConfigManager::clear()
{
    // The mapper stays, so later lookups get an empty tree instead of an error.
    loop_.onLoop([this] {
        objects_.clear();
        return 0;
    });
}

namespace {

// A file that cannot be opened reads as empty text.
std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts without overlap, so "aa" occurs twice in "aaaa". The searched text must not be empty,
// because the position would then never advance.
size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + what.size())) {
        ++n;
    }
    return n;
}

} // namespace

// The log file is opened before the fork, so the child can point its standard output and error at
// it. The given variables are added to the inherited environment. If the program cannot be run,
// the child exits with 127, which waitExit then returns.
DaemonProcess::DaemonProcess(const std::string& executable,
                             const std::map<std::string, std::string>& env)
{
    char tmpl[] = "/tmp/bmc-daemon-log-XXXXXX";
    const int log = ::mkstemp(tmpl);
    if (log < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    logPath_ = tmpl;
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        for (const auto& [key, value] : env) {
            ::setenv(key.c_str(), value.c_str(), 1);
        }
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(log);
}

DaemonProcess::~DaemonProcess()
{
    stop();
    ::unlink(logPath_.c_str());
}

// Returns the raw wait status, not the exit code as waitExit does, and -1 if there is no child
// left. Waits without a limit for the child to end after SIGTERM.
int DaemonProcess::stop()
{
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

int DaemonProcess::waitExit(std::chrono::milliseconds limit)
{
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs, so only its own pid ends the wait.
    if (pid_ <= 0 ||
        !bmc::testing::waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) {
        return -1;
    }
    pid_ = -1;
    // -1 can mean no child, a timeout or death by a signal. After a timeout pid_ is kept, so
    // stop() still works.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string DaemonProcess::output() const
{
    return readAll(logPath_);
}

// Counts over the whole output since the start, so a test waiting for a repeat has to ask for the
// total.
bool DaemonProcess::waitOutput(const std::string& text, int count,
                               std::chrono::milliseconds limit) const
{
    return bmc::testing::waitFor(
        [&] { return occurrences(output(), text) >= static_cast<size_t>(count); }, limit);
}

TempDir::TempDir()
{
    char tmpl[] = "/tmp/bmc-root-XXXXXX";
    // mkdtemp creates the directory for its owner alone; the mode is then widened so that other
    // users can read in it.
    if (::mkdtemp(tmpl) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    ::chmod(tmpl, 0755);
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which matters in a destructor.
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& relative, const std::string& content) const
{
    const std::filesystem::path file = path_ + "/" + relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::trunc);
    out << content;
}

std::string TempDir::read(const std::string& relative) const
{
    return readAll(path_ + "/" + relative);
}

void failCpldNumber(const std::string& root, int number, bool failing)
{
    // The file's full size: one mark per CPLD number.
    constexpr off_t marks = 2048;
    const std::string file = root + "/run/bmcsim/cpld/fail";
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + file);
    }
    ::flock(fd, LOCK_EX);
    struct stat st = {};
    const uint8_t mark = failing ? 1 : 0;
    // A new file is first stretched to its full size with zero bytes, so the other numbers read as
    // not failing. The mark is the byte at the number's own offset: number 5 failing sets byte 5
    // to 1. The lock is held until the close, which comes before any throw.
    const bool written = ::fstat(fd, &st) == 0 &&
                         (st.st_size >= marks || ::ftruncate(fd, marks) == 0) &&
                         ::pwrite(fd, &mark, 1, number) == 1;
    ::close(fd);
    if (!written) {
        throw std::runtime_error("cannot write " + file);
    }
}

BoardRoot::BoardRoot(const std::string& pinMap)
{
    // With an empty map no file is written, so the root has no pin mapping at all.
    if (!pinMap.empty()) {
        root_.write("usr/share/libpinmap/configurations/pin-mapping.json", pinMap);
    }
    ::setenv("BMC_SYSROOT", root_.path().c_str(), 1);
}

BoardRoot::~BoardRoot()
{
    ::unsetenv("BMC_SYSROOT");
}

void BoardRoot::fail(int number, bool failing) const
{
    failCpldNumber(root_.path(), number, failing);
}

bool waitForSensor(const std::function<bool()>& holds, std::chrono::milliseconds limit)
{
    // A bus error counts as not yet, since the sensor may still be missing from the bus. Other
    // exceptions pass through.
    return bmc::testing::waitFor(
        [&] {
            try {
                return holds();
            } catch (const sdbus::Error&) {
                return false;
            }
        },
        limit);
}

SensorTest::SensorTest(std::string service, std::string sensorPathPrefix, const char* timeScale)
    : service_(std::move(service)), sensorPathPrefix_(std::move(sensorPathPrefix)),
      scaled_(timeScale != nullptr)
{
    // scaled_ records that the variable was set here, so the destructor leaves it alone otherwise.
    if (scaled_) {
        ::setenv("BMC_TIME_SCALE", timeScale, 1);
    }
}

SensorTest::~SensorTest()
{
    if (scaled_) {
        ::unsetenv("BMC_TIME_SCALE");
    }
}

double SensorTest::valueAt(const std::string& path)
{
    return client.get<double>(service_, path, "xyz.openbmc_project.Sensor.Value", "Value");
}

uint8_t SensorTest::enabledAt(const std::string& path)
{
    return client.get<uint8_t>(service_, path, "xyz.openbmc_project.Sensor.DiscreteState",
                               "Enabled");
}

uint16_t SensorTest::assertedAt(const std::string& path)
{
    return client.get<uint16_t>(service_, path, "xyz.openbmc_project.Sensor.DiscreteState",
                                "Asserted");
}

DaemonProcess& BuiltDaemon::start(const std::map<std::string, std::string>& env)
{
    const char* exe = std::getenv(variable_);
    // A failed EXPECT does not end the function, hence the fallback for a null pointer below.
    EXPECT_NE(exe, nullptr) << variable_;
    // The new daemon is started before the assignment destroys, and so stops, an earlier one.
    process = std::make_unique<DaemonProcess>(exe != nullptr ? exe : "", env);
    return *process;
}

void BuiltDaemon::finish()
{
    if (!process) {
        return;
    }
    // Reaps a daemon that has already exited and stops one that still runs. The output is read
    // only afterwards, so that reports written on exit are included.
    if (process->waitExit(0ms) == -1) {
        process->stop();
    }
    EXPECT_EQ(process->output().find("Sanitizer"), std::string::npos) << process->output();
}

} // namespace bmc::discrete::testing
