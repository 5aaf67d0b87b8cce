/*
 * rq57_regs.h - the RQ57 register map by name.
 *
 * Direct registers are addressed on the sensor's I2C device; a 16-bit value
 * at n has its low byte at n and its high byte at n + 1. TOF registers
 * belong to the ranging core and are reached through the mailbox
 * (RQ57_REG_TOF_*). OTP bytes are read through the same mailbox with
 * RQ57_REG_OTP_ADDR as address register.
 */
#ifndef RQ57_RQ57_REGS_H
#define RQ57_RQ57_REGS_H

/* ---- direct registers --------------------------------------------------- */
#define RQ57_REG_TEMP_UPDATE_INV 0x00u /* temperature update interval 0..15 */
#define RQ57_REG_OTP_ADDR 0x01u        /* writing starts an OTP read */
#define RQ57_REG_SLAVE_ADDR 0x02u      /* new 7-bit I2C address */
#define RQ57_REG_POWER_MODE 0x11u      /* 0x02 = low-power mode */
#define RQ57_REG_TOF_RESET 0x12u       /* 0x01 resets the ranging core */
#define RQ57_REG_BOOT_STATUS 0x20u     /* 1 = booted */
#define RQ57_REG_THERM_COMP 0x21u      /* bit 0: thermal compensation */
#define RQ57_REG_DIST 0x22u            /* 16-bit raw phase distance */
#define RQ57_REG_DCS_DATA 0x24u        /* 0x24..0x3B: one DCS phase, 24 bytes */
#define RQ57_REG_DCS_DATA_LEN 24u
#define RQ57_REG_MEAS_STATUS 0x3Cu     /* bit 0 buffer valid, 1 DCS, 2 gray */
#define RQ57_REG_RANGE_MODE 0x3Du      /* bit 0 continuous, bit 1 mode bit */
#define RQ57_REG_MEAS_CTRL 0x3Eu       /* bit 0 run, 1 DCS request, 2 gray request */
#define RQ57_REG_OFFSET 0x3Fu          /* 16-bit offset */
#define RQ57_REG_STEPLSB 0x41u         /* 16-bit Steplsb; 0 = DRNU correction off */
#define RQ57_REG_TEMP_CALIB 0x43u      /* 16-bit TempCalib */
#define RQ57_REG_TEMPERATURE 0x47u     /* 16-bit chip temperature word */
#define RQ57_REG_FW_VERSION0 0x49u     /* firmware version byte 0 */
#define RQ57_REG_FW_VERSION1 0x4Cu     /* firmware version byte 1 */
#define RQ57_REG_GRAY 0x4Du            /* 16-bit gray value */
#define RQ57_REG_TOF_WRITE_ADDR 0x4Fu  /* mailbox: TOF register to write */
#define RQ57_REG_TOF_WRITE_DATA 0x50u  /* mailbox: value; completes the write */
#define RQ57_REG_TOF_READ_ADDR 0x51u   /* mailbox: TOF register to read */
#define RQ57_REG_READ_DATA 0x52u       /* mailbox: data of the last TOF/OTP read */
#define RQ57_REG_READ_STATUS 0x53u     /* TOF: non-zero = ready; OTP: 2 = busy */
#define RQ57_REG_TOF_BAD 0x54u         /* 16-bit bad-pixel mask */
#define RQ57_REG_AMP_TH 0x56u          /* 16-bit amplitude threshold */
#define RQ57_REG_TEMP_COE 0x58u        /* 16-bit TempCoe */
#define RQ57_REG_AMP 0x5Au             /* 16-bit amplitude */
#define RQ57_REG_BOX_LEN 0x5Cu         /* 16-bit calib_box_len */
#define RQ57_REG_DRNU 0x5Fu            /* 10 x 16-bit, entry i at 0x5F + 2 i */
#define RQ57_REG_DRNU_ENTRIES 10u
#define RQ57_REG_CT_DIST 0x79u         /* 16-bit ct_calib_dist; 0xFFFF = not set */
#define RQ57_REG_CT_AMP 0x7Bu          /* 16-bit ct_calib_amp; 0xFFFF = not set */
#define RQ57_REG_EXP3D 0x7Du           /* 16-bit 3D exposure in us */

/* Bits of RQ57_REG_MEAS_STATUS and RQ57_REG_MEAS_CTRL. */
#define RQ57_MEAS_BUF_VALID 0x01u /* status: sample ready; ctrl: run */
#define RQ57_MEAS_DCS 0x02u       /* status: DCS phase ready; ctrl: DCS request */
#define RQ57_MEAS_GRAY 0x04u      /* status: gray ready; ctrl: gray request */
#define RQ57_MEAS_RUN 0x01u

/* Bits of RQ57_REG_RANGE_MODE. */
#define RQ57_RANGE_CONTINUOUS 0x01u
#define RQ57_RANGE_MODE_BIT1 0x02u

/* Value of RQ57_REG_READ_STATUS while the OTP is busy. */
#define RQ57_OTP_BUSY 2u

/* ---- TOF registers ------------------------------------------------------ */
#define RQ57_TOF_SAMPLE_0D 0x0Du   /* sample-mode value set */
#define RQ57_TOF_SAMPLE_0E 0x0Eu
#define RQ57_TOF_SAMPLE_11 0x11u
#define RQ57_TOF_SAMPLE_2B 0x2Bu
#define RQ57_TOF_EXP2D_0 0x27u     /* 2D exposure x 4, lowest byte */
#define RQ57_TOF_EXP2D_1 0x28u
#define RQ57_TOF_EXP2D_2 0x29u     /* highest byte */
#define RQ57_TOF_MODE_SEL0 0x40u   /* 0x01 for 3D, 0x00 for 2D */
#define RQ57_TOF_MODE_SEL1 0x41u   /* 0x00 for 3D, 0x01 for 2D */
#define RQ57_TOF_TEMP_A0 0x68u     /* temperature code A, lowest byte */
#define RQ57_TOF_TEMP_A1 0x69u
#define RQ57_TOF_TEMP_A2 0x6Au     /* highest byte */
#define RQ57_TOF_TEMP_B0 0x6Bu     /* temperature code B, lowest byte */
#define RQ57_TOF_TEMP_B1 0x6Cu
#define RQ57_TOF_TEMP_B2 0x6Du     /* highest byte */
#define RQ57_TOF_EXP3D_2 0x70u     /* 3D exposure in periods, highest byte */
#define RQ57_TOF_EXP3D_1 0x71u
#define RQ57_TOF_EXP3D_0 0x72u     /* lowest byte */
#define RQ57_TOF_CORE_80 0x80u     /* bits 1..3 cleared by configuration */
#define RQ57_TOF_FREQ 0x87u        /* bits 0..6: MHz - 2; bit 7 kept */
#define RQ57_TOF_CORE_88 0x88u     /* 0x83 at configuration; bit 7 for DRNU */
#define RQ57_TOF_DLL_STEP 0x89u    /* bits 0..3: DLL step */
#define RQ57_TOF_CORE_8A 0x8Au     /* 0x9F at configuration */
#define RQ57_TOF_VCSEL 0x8Bu       /* 0x27 at configuration; bit 3 VCSEL */
#define RQ57_TOF_ACCESS 0xFFu      /* ranging-core access control */

#define RQ57_VCSEL_BIT 0x08u

/* ---- OTP bytes ---------------------------------------------------------- */
#define RQ57_OTP_WORD0 0u      /* bytes 0..3 */
#define RQ57_OTP_BYTE4 4u
#define RQ57_OTP_REVISION 5u   /* bytes 5..6 */
#define RQ57_OTP_FREQ_CODE 7u  /* 1..4 = 12, 18, 24, 36 MHz */
#define RQ57_OTP_WORD8 8u      /* bytes 8..11 */

#endif /* RQ57_RQ57_REGS_H */
