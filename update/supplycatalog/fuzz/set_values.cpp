// Writes of ComponentID and Version to the supplies, with the values as
// another component sends them and a library that refuses or fails now and
// then: the record and the registrations follow the write as they must, and
// the properties reported changed are exactly those that did.

#include "fuzz_input.hpp"
#include "supply_catalog.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace bmc::supplycatalog;

// One call as the registrar received it: registration is true for a register and false for a
// deregister, which leaves version empty.
struct Call
{
    bool registration;
    std::string componentId;
    std::string path;
    std::string version;
};

// Stands in for the library: it notes the calls in order and fails those it is told to. A call is
// noted before it throws, so failed calls count in the checks too.
class Recorder : public Registrar
{
public:
    void registerInventory(const std::string& componentId, const std::string& path,
                           const std::string& version) override
    {
        calls.push_back({true, componentId, path, version});
        maybeThrow(failRegister);
    }
    void deregisterInventory(const std::string& componentId, const std::string& path) override
    {
        calls.push_back({false, componentId, path, ""});
        maybeThrow(failDeregister);
    }
    // refuse only selects the kind of exception, logic_error or runtime_error, and has no effect
    // unless the call is set to fail. Both derive from std::exception, which the write functions
    // catch.
    void maybeThrow(bool fail) const
    {
        if (fail && refuse) {
            throw std::logic_error("refused");
        }
        if (fail) {
            throw std::runtime_error("failed");
        }
    }
    std::vector<Call> calls;
    bool failDeregister = false;
    bool failRegister = false;
    bool refuse = false;
};

// Compares the text of the names, not the pointers.
bool lists(const std::vector<const char*>& changed, const std::string& name)
{
    for (const char* c : changed) {
        if (name == c) {
            return true;
        }
    }
    return false;
}

} // namespace

// The handlers write a line or more for each request, which is not what is
// looked at here.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    bmc::fuzz::silenceTargetOutput(argc, argv);
    return 0;
}

// Plays up to 16 writes against two records that keep their state between steps, so later writes
// meet whatever earlier ones left. Each step has a fresh recorder, and its expectations are worked
// out from a copy of the record taken before the write.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    SupplyRecord records[2];
    for (int step = 0; step < 16 && !in.empty(); ++step) {
        // Only the first two paths have a record; psu3 and the empty path exercise the rejection
        // in supplyIndex.
        static const char* const paths[] = {"/xyz/openbmc_project/inventory/system/psu1",
                                            "/xyz/openbmc_project/inventory/system/psu2",
                                            "/xyz/openbmc_project/inventory/system/psu3", ""};
        const std::string path = in.pick(paths);
        const bool version = (in.byte() & 1) != 0;
        Recorder registrar;
        // The three low bits are independent: 5, for example, makes the deregistration fail with a
        // logic_error and leaves the registration working.
        const uint8_t failures = in.byte();
        registrar.failDeregister = (failures & 1) != 0;
        registrar.failRegister = (failures & 2) != 0;
        registrar.refuse = (failures & 4) != 0;
        const std::string text = bmc::fuzz::busText(in, 40);

        const int index = supplyIndex(path.c_str());
        const char last = path.empty() ? '\0' : path.back();
        bmc::fuzz::check(index == (last == '1' ? 0 : last == '2' ? 1 : -1));
        if (index < 0) {
            continue;
        }
        SupplyRecord& r = records[index];
        // This copy is what the checks below compare the written record with.
        const SupplyRecord before = r;
        const auto changed = version ? writeVersion(r, path, text, registrar)
                                     : writeComponentId(r, path, text, registrar);

        // The old registration goes first, whatever follows.
        bmc::fuzz::check(!registrar.calls.empty() && !registrar.calls[0].registration);
        // The deregistration must carry the component ID from before the write, since that is the
        // one that was registered.
        bmc::fuzz::check(registrar.calls[0].componentId == before.componentId);
        bmc::fuzz::check(registrar.calls[0].path == path);
        const bool deregistered = !registrar.failDeregister;
        if (version) {
            bmc::fuzz::check(r.present == before.present && r.componentId == before.componentId);
            // A version is stored only for a present supply whose deregistration went through. A
            // failing registration plays no part, because the value is stored before that call.
            const bool stored = before.present != 0 && deregistered;
            bmc::fuzz::check(r.version == (stored ? text : before.version));
            bmc::fuzz::check(registrar.calls.size() == (stored ? 2u : 1u));
            if (stored) {
                bmc::fuzz::check(registrar.calls[1].registration &&
                                 registrar.calls[1].componentId == r.componentId &&
                                 registrar.calls[1].version == text);
            }
        } else {
            // Presence follows the text even when the deregistration fails, unlike the component
            // ID.
            bmc::fuzz::check(r.present == (text.empty() ? 0 : 1));
            bmc::fuzz::check(r.version == before.version);
            // An empty text ends the registration but leaves the old component ID in the record,
            // so just the one call is expected.
            const bool stored = !text.empty() && deregistered;
            bmc::fuzz::check(r.componentId == (stored ? text : before.componentId));
            bmc::fuzz::check(registrar.calls.size() == (stored ? 2u : 1u));
            if (stored) {
                // A write of ComponentID registers with the fixed registrationVersion, not with
                // the version held in the record.
                bmc::fuzz::check(registrar.calls[1].registration &&
                                 registrar.calls[1].componentId == text &&
                                 registrar.calls[1].version == registrationVersion);
            }
        }
        // Each name must be listed exactly when its value differs. Clearing the ID of a present
        // supply, for example, lists Present alone.
        bmc::fuzz::check(lists(changed, "Present") == (r.present != before.present));
        bmc::fuzz::check(lists(changed, "ComponentID") == (r.componentId != before.componentId));
        bmc::fuzz::check(lists(changed, "Version") == (r.version != before.version));
    }
    return 0;
}
