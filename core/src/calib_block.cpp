// calib_block.cpp - the calibration records: the OTP copy, the 96-byte block
// of the device record, their transfers to and from the chip, the checks and
// the DRNU switch.
#include <array>
#include <cstddef>
#include <cstdio>

#include "internal.h"

namespace {

// The record has the layout of the block's first 50 bytes, so one byte
// offset names a field in both.
static_assert(sizeof(RQ57_CalibrateData_t) == 50, "record must be packed");
static_assert(offsetof(RQ57_CalibrateData_t, Steplsb) == RQ57_CALIB_OFS_STEPLSB);
static_assert(offsetof(RQ57_CalibrateData_t, TempCalib) == RQ57_CALIB_OFS_TEMPCALIB);
static_assert(offsetof(RQ57_CalibrateData_t, TofBad) == RQ57_CALIB_OFS_TOFBAD);
static_assert(offsetof(RQ57_CalibrateData_t, offset) == RQ57_CALIB_OFS_OFFSET);
static_assert(offsetof(RQ57_CalibrateData_t, AmpTh) == RQ57_CALIB_OFS_AMPTH);
static_assert(offsetof(RQ57_CalibrateData_t, calib_box_len) == RQ57_CALIB_OFS_BOXLEN);
static_assert(offsetof(RQ57_CalibrateData_t, TempCoe) == RQ57_CALIB_OFS_TEMPCOE);
static_assert(offsetof(RQ57_CalibrateData_t, ct_calib_dist) == RQ57_CALIB_OFS_CT_DIST);
static_assert(offsetof(RQ57_CalibrateData_t, ct_calib_amp) == RQ57_CALIB_OFS_CT_AMP);
static_assert(offsetof(RQ57_CalibrateData_t, drnu) == RQ57_CALIB_OFS_DRNU);

constexpr unsigned kDrnuEntries = 16;

// One halfword of a transfer: the field's byte offset and its register.
struct Slot {
    uint8_t ofs;
    uint8_t reg;
};

// Every transfer visits the chip in this order: the ten DRNU entries the
// chip holds, then the nine single values.
constexpr std::array<Slot, RQ57_REG_DRNU_ENTRIES + 9> kTransferOrder = [] {
    std::array<Slot, RQ57_REG_DRNU_ENTRIES + 9> t{};
    unsigned n = 0;
    for (unsigned i = 0; i < RQ57_REG_DRNU_ENTRIES; ++i)
        t[n++] = {static_cast<uint8_t>(RQ57_CALIB_OFS_DRNU + 2 * i), static_cast<uint8_t>(RQ57_REG_DRNU + 2 * i)};
    constexpr Slot singles[] = {
        {RQ57_CALIB_OFS_TEMPCALIB, RQ57_REG_TEMP_CALIB}, {RQ57_CALIB_OFS_STEPLSB, RQ57_REG_STEPLSB},
        {RQ57_CALIB_OFS_TOFBAD, RQ57_REG_TOF_BAD},       {RQ57_CALIB_OFS_OFFSET, RQ57_REG_OFFSET},
        {RQ57_CALIB_OFS_AMPTH, RQ57_REG_AMP_TH},         {RQ57_CALIB_OFS_BOXLEN, RQ57_REG_BOX_LEN},
        {RQ57_CALIB_OFS_TEMPCOE, RQ57_REG_TEMP_COE},     {RQ57_CALIB_OFS_CT_DIST, RQ57_REG_CT_DIST},
        {RQ57_CALIB_OFS_CT_AMP, RQ57_REG_CT_AMP},
    };
    for (const Slot &s : singles) t[n++] = s;
    return t;
}();

// Reads the nineteen halfwords; store(ofs, value) puts each one away.
// Every read is made even after a failure; the result is the OR.
template <class Store>
int read_transfer(RQ57_Dev_t *dev, Store store) {
    int s = 0;
    for (const Slot &slot : kTransferOrder) {
        uint16_t v = 0;
        s |= RQ57_ReadHalfWord(dev, slot.reg, &v);
        store(slot.ofs, v);
    }
    return s;
}

// A field of the record by its byte offset (the record's own byte order).
void set_record_u16(RQ57_CalibrateData_t *data, unsigned ofs, uint16_t v) {
    std::memcpy(reinterpret_cast<unsigned char *>(data) + ofs, &v, sizeof v);
}

constexpr uint16_t kCtNotSet = 0xFFFF;
constexpr uint16_t kCtAmpMax = 50;
// The DRNU steps may differ by less than 32 x freq_mhz raw units.
constexpr int32_t kDrnuStepSpreadMax = 15;

}  // namespace

using namespace rq57;

extern "C" {

int RQ57_ReadOTPCalibData(RQ57_Dev_t *dev, RQ57_CalibrateData_t *data) {
    RQ57_REQUIRE_PTRS(RQ57_ERR_TIMEOUT, dev, data);
    // drnu[10..15] have no register and are left alone.
    return read_transfer(dev, [data](unsigned ofs, uint16_t v) { set_record_u16(data, ofs, v); });
}

int RQ57_ReadCalibDataFromRQ57(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    // Bytes 38..95 (drnu[10..15], xt_amp_val, reserved) are left alone.
    return read_transfer(dev, [dev](unsigned ofs, uint16_t v) { set_block_u16(dev, ofs, v); });
}

int RQ57_UpdateCalibData2RQ57(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    // Crosstalk values the block never had fall back to the chip's own, and
    // the block keeps them. Only the last two writes carry them, so taking
    // the fallback before the first write sends the same bytes.
    if (block_u16(dev, RQ57_CALIB_OFS_CT_AMP) == kCtNotSet || block_u16(dev, RQ57_CALIB_OFS_CT_DIST) == kCtNotSet) {
        set_block_u16(dev, RQ57_CALIB_OFS_CT_DIST, module_state.otp_calib_data.ct_calib_dist);
        set_block_u16(dev, RQ57_CALIB_OFS_CT_AMP, module_state.otp_calib_data.ct_calib_amp);
    }
    int s = 0;
    for (const Slot &slot : kTransferOrder) s |= RQ57_WriteHalfWord(dev, slot.reg, block_u16(dev, slot.ofs));
    return s;
}

int RQ57_CheckDrnuData(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    // Without a frequency the spread has no scale.
    if (dev->freq_mhz == 0) return RQ57_ERR_NO_FREQ;
    auto drnu = [dev](unsigned i) { return block_u16(dev, RQ57_CALIB_OFS_DRNU + 2 * i); };
    for (unsigned i = 0; i + 1 < kDrnuEntries; ++i)
        if (drnu(i) >= drnu(i + 1)) return RQ57_ERR_DRNU_ORDER;
    int32_t dmax = std::numeric_limits<int32_t>::min();
    int32_t dmin = std::numeric_limits<int32_t>::max();
    for (unsigned i = 0; i + 1 < kDrnuEntries; ++i) {
        int32_t d = static_cast<int32_t>(drnu(i + 1)) - static_cast<int32_t>(drnu(i));
        if (d > dmax) dmax = d;
        if (d < dmin) dmin = d;
    }
    int32_t q = (dmax - dmin) / (2 * static_cast<int32_t>(dev->freq_mhz));
    return q > kDrnuStepSpreadMax ? RQ57_ERR_DRNU_STEP : RQ57_OK;
}

int RQ57_CheckXTalkData(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    return block_u16(dev, RQ57_CALIB_OFS_CT_AMP) > kCtAmpMax ? RQ57_ERR_XTALK : RQ57_OK;
}

int RQ57_GetOtpXTalkData(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    // The chip gets them with the next RQ57_UpdateCalibData2RQ57.
    set_block_u16(dev, RQ57_CALIB_OFS_CT_DIST, module_state.otp_calib_data.ct_calib_dist);
    set_block_u16(dev, RQ57_CALIB_OFS_CT_AMP, module_state.otp_calib_data.ct_calib_amp);
    return RQ57_OK;
}

int RQ57_DrnuOff(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    // A Steplsb of 0 switches the chip's DRNU correction off.
    int s = RQ57_WriteHalfWord(dev, RQ57_REG_STEPLSB, 0);
    if (s == 0) dev->drnu_enable = 0;
    return s;
}

int RQ57_DrnuOn(RQ57_Dev_t *dev) {
    RQ57_REQUIRE_DEV(dev, RQ57_ERR_TIMEOUT);
    int s = RQ57_WriteHalfWord(dev, RQ57_REG_STEPLSB, block_u16(dev, RQ57_CALIB_OFS_STEPLSB));
    if (s == 0) dev->drnu_enable = 1;
    return s;
}

void RQ57_SetCalibBoxLen(uint16_t len_mm) { module_state.calib_box_len_mm = len_mm; }

void RQ57_SetStepCalibLen(uint32_t len_mm) { module_state.step_calib_len_mm = len_mm; }

void RQ57_PrintOtpCalibData(void) {
    const RQ57_CalibrateData_t &d = module_state.otp_calib_data;
    std::puts("\r\n\r");
    std::puts("*************OTP Data**************\r");
    std::printf(
        "pcalib_data->Steplsb = %d;\r\n"
        "pcalib_data->TempCalib = %d;\r\n"
        "pcalib_data->TofBad = %d;\r\n"
        "pcalib_data->offset = %d;\r\n"
        "pcalib_data->AmpTh = %d;\r\n"
        "pcalib_data->calib_box_len = %d;\r\n"
        "pcalib_data->TempCoe = %d;\r\n"
        "pcalib_data->ct_calib_dist = %d;\r\n"
        "pcalib_data->ct_calib_amp = %d;\r\n",
        int{d.Steplsb}, int{d.TempCalib}, int{d.TofBad}, int{d.offset}, int{d.AmpTh}, int{d.calib_box_len},
        int{d.TempCoe}, int{d.ct_calib_dist}, int{d.ct_calib_amp});
    for (unsigned i = 0; i < kDrnuEntries; ++i) std::printf("pcalib_data->drnu[%d] = %d;\r\n", int(i), int{d.drnu[i]});
    std::puts("*************OTP Data end**************\r");
    std::puts("\r\n\r");
}

}  // extern "C"
