// calib_text.cpp - field by field, little-endian at the block's byte offsets.
#include "calib_text.h"

#include <bit>
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "rq57/rq57_regs.h"

#include "status_text.h"

namespace rq57tool {
namespace {

// Byte ranges of the block that the library does not interpret.
constexpr unsigned kReservedCleared = 50;  // 50..53, cleared by DRNU calibration
constexpr unsigned kReservedKept = 54;     // 54..55
// These 36 bytes fill exactly three lines of twelve in describe_block(), the last ending at byte
// 95. A size that is no multiple of twelve would make hex_bytes() read past the block.
constexpr unsigned kReservedTail = 60;     // 60..95

// Declared separately because GCC does not take this attribute on a definition. It lets the
// compiler check arguments against the format, so a std::string must go in through c_str().
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    // Text beyond 255 characters is cut off without an error. Keep each formatted piece short and
    // join longer text with +.
    char buf[256];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// " (150.0 mm)" for a raw phase distance, or nothing without a frequency.
std::string mm_of(uint32_t raw, uint8_t freq_mhz) {
    // Guards the division below; callers pass 0 when no frequency is known.
    if (freq_mhz == 0) return "";
    // The factor 5.0 makes this floating point, so tenths survive: 750 raw at 25 MHz is 750 x 5 /
    // 25 = 150.0 mm.
    return fmt(" (%.1f mm)", raw * 5.0 / freq_mhz);
}

// Both ends are inclusive, and `last` must lie inside the block because b[i] is not range-checked.
std::string hex_bytes(const CalibBlock &b, unsigned first, unsigned last) {
    std::string s;
    for (unsigned i = first; i <= last; ++i) s += fmt(i == first ? "%02x" : " %02x", b[i]);
    return s;
}

// Bit p stands for pixel p, and the count comes first: mask 0x0005 gives "2: 0 2".
std::string pixels_text(uint16_t mask) {
    if (mask == 0) return "none";
    std::string s;
    for (unsigned p = 0; p < 16; ++p)
        if (mask & (1u << p)) s += (s.empty() ? "" : " ") + std::to_string(p);
    return fmt("%d: ", std::popcount(mask)) + s;
}

// The value is padded to eight characters but not cut, so a longer one, such as a row of hex
// bytes, pushes the note to the right.
std::string field(const char *name, unsigned ofs, const std::string &value, const std::string &note = "") {
    return fmt("  %-16s %2u  %-8s%s%s\n", name, ofs, value.c_str(), note.empty() ? "" : "  ", note.c_str());
}

}  // namespace

std::string drnu_check_text(const CalibBlock &block, uint8_t freq_mhz) {
    // A block loaded from the chip has only the ten entries the chip keeps.
    bool host_entries = false;
    // One non-zero word among the entries above the chip's ten is enough to treat the table as a
    // host calibration. If all of them are zero, the check is not run, since the upper part of the
    // table is absent.
    for (unsigned i = RQ57_REG_DRNU_ENTRIES; i < 16; ++i)
        host_entries |= block_u16(block, RQ57_CALIB_OFS_DRNU + 2 * i) != 0;
    if (!host_entries) return "entries 0..9 only (10..15 come from a DRNU calibration on the host)";
    // A scratch record, because the library's check takes a device; only its frequency and
    // calibration block are filled in, and the caller's block is not touched.
    RQ57_Dev_t dev{};
    dev.freq_mhz = freq_mhz;
    std::copy(block.begin(), block.end(), dev.calib);
    const int s = RQ57_CheckDrnuData(&dev);
    return s == 0 ? "passes (the table rises strictly, its steps are even)" : "fails: " + describe_status(s);
}

// Lists the block with each field's byte offset. With freq_mhz 0 the millimetre text and the
// closing DRNU check are left out, while the raw values still appear.
std::string describe_block(const CalibBlock &b, uint8_t freq_mhz) {
    std::string out = "  field          byte  value\n";
    out += field("Steplsb", RQ57_CALIB_OFS_STEPLSB, std::to_string(block_u16(b, RQ57_CALIB_OFS_STEPLSB)),
                 "raw units per DLL step; 0 = DRNU correction off");
    out += field("TempCalib", RQ57_CALIB_OFS_TEMPCALIB, std::to_string(block_u16(b, RQ57_CALIB_OFS_TEMPCALIB)),
                 "chip temperature word at calibration");
    const uint16_t bad = block_u16(b, RQ57_CALIB_OFS_TOFBAD);
    out += field("TofBad", RQ57_CALIB_OFS_TOFBAD, fmt("0x%04x", bad), "bad pixels " + pixels_text(bad));
    const uint16_t offset = block_u16(b, RQ57_CALIB_OFS_OFFSET);
    out += field("offset", RQ57_CALIB_OFS_OFFSET, std::to_string(offset), "raw at DLL step 0");
    out += field("AmpTh", RQ57_CALIB_OFS_AMPTH, std::to_string(block_u16(b, RQ57_CALIB_OFS_AMPTH)), "amplitude threshold");
    const uint16_t box = block_u16(b, RQ57_CALIB_OFS_BOXLEN);
    out += field("calib_box_len", RQ57_CALIB_OFS_BOXLEN, std::to_string(box), "raw" + mm_of(box, freq_mhz));
    out += field("TempCoe", RQ57_CALIB_OFS_TEMPCOE, std::to_string(block_u16(b, RQ57_CALIB_OFS_TEMPCOE)),
                 "temperature coefficient");
    out += field("ct_calib_dist", RQ57_CALIB_OFS_CT_DIST, std::to_string(block_u16(b, RQ57_CALIB_OFS_CT_DIST)),
                 "chip's crosstalk phase; 65535 = take OTP's");
    out += field("ct_calib_amp", RQ57_CALIB_OFS_CT_AMP, std::to_string(block_u16(b, RQ57_CALIB_OFS_CT_AMP)),
                 "chip's crosstalk amplitude; 65535 = take OTP's");
    for (unsigned i = 0; i < 16; ++i) {
        // Entries are two bytes wide, so entry 3 starts six bytes after the table's base.
        const unsigned ofs = RQ57_CALIB_OFS_DRNU + 2 * i;
        const std::string name = fmt("drnu[%u]", i);
        out += field(name.c_str(), ofs, std::to_string(block_u16(b, ofs)),
                     std::string(i < RQ57_REG_DRNU_ENTRIES ? "" : "host only, not sent to the chip"));
    }
    // hex_bytes() includes its last index, hence the -1: the range runs from 50 to 53 and leaves
    // 54 to the next field.
    out += field("reserved", kReservedCleared, hex_bytes(b, kReservedCleared, kReservedKept - 1),
                 "cleared by DRNU calibration");
    out += field("reserved", kReservedKept, hex_bytes(b, kReservedKept, RQ57_CALIB_OFS_XT_AMP_VAL - 1));
    // A 32-bit value in hundredths, unlike the 16-bit fields above: a stored 1234 prints as 12.34.
    const uint32_t xt = block_u32(b, RQ57_CALIB_OFS_XT_AMP_VAL);
    out += field("xt_amp_val", RQ57_CALIB_OFS_XT_AMP_VAL, std::to_string(xt),
                 fmt("crosstalk amplitude %.2f at 12000 us (host-side correction)", xt / 100.0));
    // The tail, twelve bytes a line.
    for (unsigned ofs = kReservedTail; ofs < RQ57_CALIB_BLOCK_SIZE; ofs += 12)
        out += field(ofs == kReservedTail ? "reserved" : "", ofs, hex_bytes(b, ofs, ofs + 11));
    if (freq_mhz != 0) out += "  DRNU check: " + drnu_check_text(b, freq_mhz) + "\n";
    return out;
}

// The short form, without byte offsets or reserved bytes. Unlike describe_block(), it asks for the
// DRNU check even when freq_mhz is 0, so that line is always present.
std::string summarize_block(const CalibBlock &b, uint8_t freq_mhz) {
    const uint16_t steplsb = block_u16(b, RQ57_CALIB_OFS_STEPLSB);
    const uint16_t offset = block_u16(b, RQ57_CALIB_OFS_OFFSET);
    const uint16_t box = block_u16(b, RQ57_CALIB_OFS_BOXLEN);
    const uint32_t xt = block_u32(b, RQ57_CALIB_OFS_XT_AMP_VAL);
    std::string out;
    out += fmt("  step LSB        %u raw per DLL step%s\n", steplsb, steplsb == 0 ? " (DRNU correction off)" : "");
    out += fmt("  offset          %u raw at DLL step 0\n", offset);
    out += fmt("  box length      %u raw%s\n", box, mm_of(box, freq_mhz).c_str());
    out += fmt("  temperature     calibrated at word %u, coefficient %u\n", block_u16(b, RQ57_CALIB_OFS_TEMPCALIB),
               block_u16(b, RQ57_CALIB_OFS_TEMPCOE));
    out += "  bad pixels      " + pixels_text(block_u16(b, RQ57_CALIB_OFS_TOFBAD)) + "\n";
    out += fmt("  crosstalk       chip %u/%u, host %.2f at 12000 us\n", block_u16(b, RQ57_CALIB_OFS_CT_DIST),
               block_u16(b, RQ57_CALIB_OFS_CT_AMP), xt / 100.0);
    out += "  DRNU table      " + drnu_check_text(b, freq_mhz) + "\n";
    return out;
}

}  // namespace rq57tool
