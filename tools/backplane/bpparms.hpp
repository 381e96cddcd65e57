#pragma once

// The backplane parameter file: for each planar (board) id, the I2C bus,
// speed and SEP of each backplane connector ("pout"), and the NVMe drive
// temperature thresholds. BpParms reads the file when it is built (the
// integer -1 is thrown when it cannot) and then answers lookups; the
// pointers it returns live as long as it does.

#include <cstdint>
#include <fstream>

inline constexpr const char* bpParmsFile = "/usr/share/backplane/QuorBpParms.json";

inline constexpr int bpMaxPlanars = 64;
inline constexpr int bpMaxPouts = 12;
inline constexpr int bpMaxNvme = 64;
inline constexpr uint8_t bpSepAddr = 0x63;
inline constexpr uint8_t bpNvmeAddr = 0x6A;
inline constexpr uint8_t bpOffsetSize = 2;

// One backplane connector.
struct BpI2cCfgT
{
    uint8_t pout;
    uint8_t sepAddr;  // 7-bit
    uint8_t nvmeAddr; // 7-bit, behind the connector's mux
    uint8_t bus;
    uint8_t speed;
    uint8_t init; // 1: record in use
    uint8_t offsetSize;
};

struct BpPlatformCfgT
{
    uint16_t planarId;
    BpI2cCfgT cfg[bpMaxPouts];
    uint8_t used;
};

struct BpNvmeThreshT
{
    int8_t criticalHigh;
    uint8_t reserved0;
    int8_t warningHigh;
    uint8_t reserved1;
    int8_t maxValue;
    int8_t minValue;
    uint8_t valid;
};

struct BpNvmeCfgT
{
    uint16_t planarId;
    uint8_t used;
    BpNvmeThreshT thresh;
};

class BpParms : public std::ifstream
{
public:
    explicit BpParms(uint8_t planarId);

    int i2c_read_info(int planarId);
    int nvme_read_temp_thresh();

    BpI2cCfgT* i2c_find_platform_data(int planarId);
    int i2c_platform_id_match(int planarId);
    BpI2cCfgT* i2c_get_info(int planarId, int pout);
    BpNvmeThreshT* nvme_get_temp_thresh(int planarId);

private:
    BpPlatformCfgT platforms_[bpMaxPlanars];
    BpI2cCfgT default_[bpMaxPouts];
    BpNvmeCfgT nvme_[bpMaxNvme];
    BpNvmeThreshT nvmeDefault_;
};
