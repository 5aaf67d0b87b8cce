// status_text.cpp - the library's codes, and the transport's errno values.
#include "status_text.h"

#include <cstring>

#include "rq57/rq57.h"

namespace rq57tool {

// Turns a status into one line of text, with the number in brackets after every text but
// "success". The library's named codes are matched first; a positive value left over is taken as
// an errno and worded by strerror, so 121 gives "a bus transfer failed: Remote I/O error (121)".
std::string describe_status(int status) {
    const std::string code = " (" + std::to_string(status) + ")";
    switch (status) {
    case RQ57_OK: return "success";
    case RQ57_ERR_TIMEOUT: return "the sensor's mailbox or OTP gave no data in time, or a fit failed" + code;
    case RQ57_ERR_NO_SAMPLE: return "the sensor delivered no sample in time" + code;
    case RQ57_ERR_NO_FREQ: return "no valid modulation frequency is known" + code;
    case RQ57_ERR_AE: return "the amplitude did not settle near the target: check the target's distance and reflectivity" + code;
    case RQ57_ERR_DRNU_ORDER: return "the DRNU table does not rise strictly from step to step" + code;
    case RQ57_ERR_DRNU_STEP: return "the DRNU steps are too uneven" + code;
    case RQ57_ERR_XTALK: return "the crosstalk amplitude is above 50" + code;
    case RQ57_ERR_STEPLSB: return "step-LSB calibration did not converge: the target is not at the expected distance" + code;
    case RQ57_ERR_TEMP_DRIFT: return "the temperature drifted too much during ten sweeps in a row" + code;
    default: break;
    }
    // The bridge's transport returns the positive errno of a failed transfer.
    if (status > 0) return std::string("a bus transfer failed: ") + std::strerror(status) + code;
    // Reached only by a value that has no case above and is not positive; the number in brackets
    // is then the only detail the reader gets.
    return "several failures at once" + code;
}

}  // namespace rq57tool
