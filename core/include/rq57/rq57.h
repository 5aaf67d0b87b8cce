/*
 * rq57.h - the RQ57 ranging core library.
 *
 * The library drives one RQ57 time-of-flight sensor through four host
 * callbacks and a device record owned by the host. Every operation that
 * touches the sensor returns an int status: 0 is success, the results of
 * single accesses and sub-operations are combined by bitwise OR, and the
 * library's own failures are the negative RQ57_ERR_ codes below. Only zero
 * against non-zero is reliable when several things fail in one call.
 *
 * A null record, or a null pointer for a value an operation reads or fills,
 * makes it return -1 (getters 0, ZK_eval_poly 0.0, void operations nothing)
 * without bus traffic.
 *
 * Valid C99 and C++.
 */
#ifndef RQ57_RQ57_H
#define RQ57_RQ57_H

#include <stdint.h>

#if defined(RQ57_BUILDING_LIB)
#define RQ57_API __attribute__((visibility("default")))
#else
#define RQ57_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- constants ---------------------------------------------------------- */

#define RQ57_SDK_VERSION 20201
#define RQ57_DEFAULT_I2C_ADDR 0x55u

/* Distance words at or above this value are sentinels, not distances. */
#define RQ57_DIST_NO_TARGET 65300u /* no valid distance */
#define RQ57_DIST_SATURATED 65500u /* signal saturated */
#define RQ57_PHASE_PERIOD 30000u   /* raw phase distance of one period */

#define RQ57_CALIB_BLOCK_SIZE 96u

/* Status codes of the library's own failures (OR-ed like any other). */
#define RQ57_OK 0
#define RQ57_ERR_TIMEOUT (-1)      /* mailbox/OTP gave no data; fit failed */
#define RQ57_ERR_NO_SAMPLE (-2)    /* no sample, gray value or DCS phase */
#define RQ57_ERR_NO_FREQ (-3)      /* no valid modulation frequency known */
#define RQ57_ERR_AE (-4)           /* amplitude did not settle */
#define RQ57_ERR_DRNU_ORDER (-5)   /* DRNU table does not rise strictly */
#define RQ57_ERR_DRNU_STEP (-6)    /* DRNU steps too uneven */
#define RQ57_ERR_XTALK (-7)        /* ct_calib_amp above 50 */
#define RQ57_ERR_STEPLSB (-8)      /* step-LSB calibration did not converge */
#define RQ57_ERR_TEMP_DRIFT (-10)  /* temperature drifted in ten sweeps */

/* ---- types -------------------------------------------------------------- */

/* The device record: one per sensor, zeroed and owned by the host. */
typedef struct RQ57_Dev_t {
    uint8_t freq_mhz;          /* modulation frequency: 12, 18, 24 or 36 */
    uint16_t exp3d_us;         /* current 3D exposure in us */
    uint16_t exp2d;            /* last 2D exposure written */
    uint8_t reserved_flag;     /* set to 1 at initialisation */
    uint8_t therm_comp;        /* thermal compensation, as last set */
    uint8_t temp_update_inv;   /* temperature update interval 0..15 */
    uint8_t range_mode;        /* mirror of direct 0x3D */
    uint8_t saved_range_mode;  /* range mode when a calibration started */
    uint8_t ae_enable;         /* auto-exposure switch */
    uint8_t xtalk_enable;      /* crosstalk flag */
    uint8_t drnu_enable;       /* DRNU correction flag */
    uint32_t max_exp_us;       /* exposure ceiling for auto-exposure */
    uint8_t low_sample_mode;   /* 1 while sample mode 1 is set by AE */
    uint8_t calib[96];         /* calibration block, little-endian */
    uint8_t fw_version[2];     /* direct 0x49, 0x4C */
    uint8_t otp_byte4;         /* OTP byte 4 */
    uint8_t otp_revision[2];   /* OTP bytes 5, 6 */
    uint32_t otp_word0;        /* OTP bytes 0..3, byte 0 most significant */
    uint32_t otp_word8;        /* OTP bytes 8..11, byte 8 most significant */
    uint8_t i2c_addr;          /* 7-bit slave address */
    uint8_t boot_status;       /* last boot probe value (bridge) */
} RQ57_Dev_t;

/* The four host callbacks. Transfers return 0 on success. */
typedef struct RQ57_Func_Ptr_t {
    int (*write_byte)(uint8_t addr, uint8_t reg, uint8_t value);
    int (*read_byte)(uint8_t addr, uint8_t reg, uint8_t *value);
    void (*wait_ms)(uint32_t count);
    void (*wait_10us)(uint32_t count);
} RQ57_Func_Ptr_t;

/* The chip's calibration values; also the first 50 bytes of the block. */
typedef struct RQ57_CalibrateData_t {
    uint16_t Steplsb;
    uint16_t TempCalib;
    uint16_t TofBad;
    uint16_t offset;
    uint16_t AmpTh;
    uint16_t calib_box_len;
    uint16_t TempCoe;
    uint16_t ct_calib_dist;
    uint16_t ct_calib_amp;
    uint16_t drnu[16];
} RQ57_CalibrateData_t;

/* One sample: raw phase distance and amplitude. */
typedef struct RQ57_RangingData_t {
    uint16_t dist;
    uint16_t amp;
} RQ57_RangingData_t;

/* Byte offsets inside the calibration block. */
#define RQ57_CALIB_OFS_STEPLSB 0u
#define RQ57_CALIB_OFS_TEMPCALIB 2u
#define RQ57_CALIB_OFS_TOFBAD 4u
#define RQ57_CALIB_OFS_OFFSET 6u
#define RQ57_CALIB_OFS_AMPTH 8u
#define RQ57_CALIB_OFS_BOXLEN 10u
#define RQ57_CALIB_OFS_TEMPCOE 12u
#define RQ57_CALIB_OFS_CT_DIST 14u
#define RQ57_CALIB_OFS_CT_AMP 16u
#define RQ57_CALIB_OFS_DRNU 18u /* entry i at 18 + 2 i */
#define RQ57_CALIB_OFS_XT_AMP_VAL 56u

/* ---- host binding and version ------------------------------------------ */

/* Installed callbacks; empty at load. A host may also set them directly. */
extern RQ57_API int (*i2c_write_byte_lib)(uint8_t addr, uint8_t reg, uint8_t value);
extern RQ57_API int (*i2c_read_byte_lib)(uint8_t addr, uint8_t reg, uint8_t *value);
extern RQ57_API void (*Delay1msLib)(uint32_t count);
extern RQ57_API void (*Delay10usLib)(uint32_t count);

/* Installs the four callbacks, replacing what was installed before. */
RQ57_API void SetUserApiToRQ57Lib(RQ57_Func_Ptr_t api);
/* Waits through the installed callbacks. */
RQ57_API void RQ57_Delay1ms(uint32_t count);
RQ57_API void RQ57_Delay10us(uint32_t count);
/* Always 20201. */
RQ57_API int RQ57_GetSdkVersion(void);

/* ---- register and OTP access ------------------------------------------- */

RQ57_API int RQ57_ReadByte(RQ57_Dev_t *dev, uint8_t reg, uint8_t *value);
RQ57_API int RQ57_WriteByte(RQ57_Dev_t *dev, uint8_t reg, uint8_t value);
/* Low byte at reg, high byte at reg + 1; high byte read and written first. */
RQ57_API int RQ57_ReadHalfWord(RQ57_Dev_t *dev, uint8_t reg, uint16_t *value);
RQ57_API int RQ57_WriteHalfWord(RQ57_Dev_t *dev, uint8_t reg, uint16_t value);
/* TOF registers through the mailbox; a read gives -1 after 200 empty polls. */
RQ57_API int RQ57_TOFReadByte(RQ57_Dev_t *dev, uint8_t reg, uint8_t *value);
RQ57_API int RQ57_TOFWriteByte(RQ57_Dev_t *dev, uint8_t reg, uint8_t value);
/* One OTP byte; -1 when the OTP stays busy for 2000 polls. */
RQ57_API int RQ57_OTPReadByte(RQ57_Dev_t *dev, uint8_t addr, uint8_t *value);
/* OTP bytes first..last into buf[0..]; the OR of the byte reads. */
RQ57_API int RQ57_GetOtpData(RQ57_Dev_t *dev, uint8_t *buf, uint8_t first, uint8_t last);
/* OTP bytes 5..6, the OR of the two reads; 1 for any other range. */
RQ57_API int RQ57_GetRevisionVersionData(RQ57_Dev_t *dev, uint8_t *buf, uint8_t first, uint8_t last);
/* Direct 0x49 then 0x4C into buf[0], buf[1]. */
RQ57_API int RQ57_GetFirmwareVersion(RQ57_Dev_t *dev, uint8_t *buf);

/* ---- calibration records ------------------------------------------------ */

RQ57_API int RQ57_ReadOTPCalibData(RQ57_Dev_t *dev, RQ57_CalibrateData_t *data);
RQ57_API int RQ57_ReadCalibDataFromRQ57(RQ57_Dev_t *dev);
RQ57_API int RQ57_UpdateCalibData2RQ57(RQ57_Dev_t *dev);
/* 0, -5 (not rising), -6 (uneven), -3 (no frequency). */
RQ57_API int RQ57_CheckDrnuData(RQ57_Dev_t *dev);
/* 0 or -7. */
RQ57_API int RQ57_CheckXTalkData(RQ57_Dev_t *dev);
RQ57_API int RQ57_GetOtpXTalkData(RQ57_Dev_t *dev);
RQ57_API int RQ57_DrnuOn(RQ57_Dev_t *dev);
RQ57_API int RQ57_DrnuOff(RQ57_Dev_t *dev);
RQ57_API void RQ57_SetCalibBoxLen(uint16_t len_mm);
RQ57_API void RQ57_SetStepCalibLen(uint32_t len_mm);
RQ57_API void RQ57_PrintOtpCalibData(void);

/* ---- bring-up and power modes ------------------------------------------ */

/* Returns the status of the direct 0x3D read only. */
RQ57_API int RQ57_InitDevice(RQ57_Dev_t *dev);
RQ57_API void RQ57_GetDevInfo(RQ57_Dev_t *dev);
/* OR of the configuration steps; -3 OR-ed in without a valid frequency. */
RQ57_API int RQ57_config(RQ57_Dev_t *dev);
RQ57_API int RQ57_TofReset(RQ57_Dev_t *dev);
RQ57_API int RQ57_SetThermCompenstation(RQ57_Dev_t *dev, uint8_t on);
RQ57_API int RQ57_SetUpdateTempInv(RQ57_Dev_t *dev, uint8_t interval);
/* Above 0x7F: -1, nothing sent, i2c_addr kept. */
RQ57_API int RQ57_SetSlaveAddr(RQ57_Dev_t *dev, uint8_t addr);
RQ57_API int RQ57_set_vcsel(RQ57_Dev_t *dev);
RQ57_API int RQ57_reset_vcsel(RQ57_Dev_t *dev);
RQ57_API int RQ57_LowPowerMode(RQ57_Dev_t *dev);
RQ57_API void RQ57_SleepModePreSetup(RQ57_Dev_t *dev);
RQ57_API void RQ57_WakeupSetup(RQ57_Dev_t *dev);

/* ---- measurement control ------------------------------------------------ */

RQ57_API int RQ57_StartMeasurement(RQ57_Dev_t *dev);
RQ57_API int RQ57_StopMeasurement(RQ57_Dev_t *dev);
RQ57_API int RQ57_SetRangeMode(RQ57_Dev_t *dev, uint8_t mode);
RQ57_API uint8_t RQ57_GetRangeMode(RQ57_Dev_t *dev);
RQ57_API int RQ57_SetSampleMode(RQ57_Dev_t *dev, uint8_t mode);
/* 0 when a sample is ready, -2 after 2000 polls. */
RQ57_API int RQ57_WaitDistAmpBufReady(RQ57_Dev_t *dev);
RQ57_API int RQ57_ClearBufValidFlag(RQ57_Dev_t *dev);
RQ57_API int RQ57_GetRangingData(RQ57_Dev_t *dev, RQ57_RangingData_t *data);
RQ57_API int RQ57_Set2dMode(RQ57_Dev_t *dev);
RQ57_API int RQ57_Set3dMode(RQ57_Dev_t *dev);
RQ57_API int RQ57_Set2dExp(RQ57_Dev_t *dev, uint32_t exp);
RQ57_API int RQ57_Set3dExp(RQ57_Dev_t *dev, uint32_t exp_us);
/* -2 OR-ed in when no gray value comes within 2000 polls. */
RQ57_API int RQ57_GetGrayData(RQ57_Dev_t *dev, uint16_t *gray);
RQ57_API int RQ57_SetMaxMeasurementTimingBudgetMS(RQ57_Dev_t *dev, uint32_t budget_ms);
RQ57_API int RQ57_SetMaxExpValUS(RQ57_Dev_t *dev, uint32_t exp_us);
RQ57_API uint32_t RQ57_GetMaxExpValUS(RQ57_Dev_t *dev);
RQ57_API int RQ57_SetAmpTh(RQ57_Dev_t *dev, uint16_t threshold);
RQ57_API uint16_t RQ57_GetCurrentExp(RQ57_Dev_t *dev);
RQ57_API uint8_t RQ57_GetCurentFreq(RQ57_Dev_t *dev);
RQ57_API int RQ57_GetTemperatureFromRQ57(RQ57_Dev_t *dev, uint16_t *temp);

/* ---- auto-exposure ------------------------------------------------------ */

/* 1: a new exposure is in *proposal; 0: keep the exposure. */
RQ57_API int AE_algo_func(RQ57_Dev_t *dev, uint16_t dist, uint16_t amp, uint16_t target,
                          uint16_t tolerance, uint16_t exp_us, uint16_t *proposal);
/* Status of RQ57_Set3dExp when it wrote an exposure, else 0. */
RQ57_API int AE_MainFunc(RQ57_Dev_t *dev, uint16_t dist, uint16_t amp, uint16_t target,
                         uint16_t tolerance);
/* 0 when the amplitude came within 30 of target, -4 after 99 samples. */
RQ57_API int auto_set_exp(RQ57_Dev_t *dev, int target);
RQ57_API void RQ57_SetAeFlag(RQ57_Dev_t *dev, uint8_t on);
RQ57_API uint8_t RQ57_GetAeStatus(RQ57_Dev_t *dev);

/* ---- crosstalk ---------------------------------------------------------- */

RQ57_API int XTalk_Calibration(RQ57_Dev_t *dev);
RQ57_API void XTalk_Correction(RQ57_Dev_t *dev, RQ57_RangingData_t *data);
RQ57_API void XTalk_Main(RQ57_Dev_t *dev, uint16_t *dist, uint16_t *amp);
RQ57_API double XTalk_Dist2Phase(uint16_t dist);
RQ57_API uint16_t XTalk_Phase2Dist(double phase);
RQ57_API void RQ57_SetXTalkFlag(RQ57_Dev_t *dev, uint8_t on);
RQ57_API uint8_t RQ57_GetXtStatus(RQ57_Dev_t *dev);
RQ57_API uint16_t RQ57_GetXtAmpVal(RQ57_Dev_t *dev);

/* ---- bad pixels --------------------------------------------------------- */

RQ57_API int RQ57_FindBadPixel(RQ57_Dev_t *dev);
/* raw: at least 96 bytes; samples: at least 64 values. */
RQ57_API int Read_DCS(RQ57_Dev_t *dev, uint8_t *raw, uint16_t *samples);
RQ57_API void find_max_val(const uint16_t *values, uint32_t count, uint16_t *max);
RQ57_API int32_t power(int32_t base, uint32_t exp);

/* ---- DRNU, offset and step-LSB calibration ----------------------------- */

RQ57_API int RQ57_Calibration(RQ57_Dev_t *dev);
RQ57_API int rq57_dll_step(RQ57_Dev_t *dev, uint8_t step);
RQ57_API int RQ57_RenewDRNU(const uint16_t *values, uint8_t count);
RQ57_API int polyfit(const float *x, const float *y, uint32_t count, uint32_t degree, float *coef);
RQ57_API int RQ57_SteplsbCalibration(RQ57_Dev_t *dev);

/* ---- math helpers ------------------------------------------------------- */

RQ57_API double ZK_fabs(double x);
/* coef[0] + coef[1] x + ... + coef[degree] x^degree; 0.0 for a negative degree. */
RQ57_API double ZK_eval_poly(double x, const double *coef, int degree);
RQ57_API double ZK_atan(double x);
RQ57_API double ZK_atan2(double y, double x);
RQ57_API double ZK_sin(double x);
RQ57_API double ZK_cos(double x);
RQ57_API void BubbleSort(uint16_t *values, uint32_t count);
RQ57_API uint16_t zk_abs_sub(uint16_t a, uint16_t b);

/* ---- temperature -------------------------------------------------------- */

/* Tenths of a degree Celsius from the TOF temperature codes. */
RQ57_API int RQ57_temperature(RQ57_Dev_t *dev, uint16_t *temp);

#ifdef __cplusplus
}
#endif

#endif /* RQ57_RQ57_H */
