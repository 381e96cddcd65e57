// Fuzz target: the backplane parameter file, read by both readers when a
// BpParms is built. A file is either refused as a whole (the integer -1,
// nothing else thrown) or gives records that are all the reader's own: a
// connector found is the one asked for, in use, with the fixed SEP and
// drive addresses; thresholds found are marked valid.

#include "bpparms.hpp"
#include "fuzz_board_root.hpp"
#include "fuzz_input.hpp"

using bmc::fuzz::check;

namespace {

void lookups(BpParms& parms, int planar)
{
    check(parms.i2c_platform_id_match(planar) == (parms.i2c_find_platform_data(planar) != nullptr));
    for (int pout = 0; pout < 256; ++pout) {
        const BpI2cCfgT* cfg = parms.i2c_get_info(planar, pout);
        if (cfg != nullptr) {
            check(cfg->pout == pout && cfg->init == 1 && cfg->sepAddr == bpSepAddr &&
                  cfg->nvmeAddr == bpNvmeAddr && cfg->offsetSize == bpOffsetSize);
            check(parms.i2c_platform_id_match(planar) == 1);
        }
    }
    if (const BpNvmeThreshT* t = parms.nvme_get_temp_thresh(planar)) {
        check(t->valid == 1 && t->reserved0 == 0 && t->reserved1 == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzzing::writeBoardFile(bpParmsFile, data, size);
    for (const uint8_t planar : {uint8_t{0}, uint8_t{44}}) {
        try {
            BpParms parms(planar);
            lookups(parms, planar);
            lookups(parms, planar + 1);
        } catch (int rc) {
            check(rc == -1);
        }
    }
    return 0;
}
