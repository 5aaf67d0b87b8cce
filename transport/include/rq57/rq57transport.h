/*
 * rq57transport.h - the Linux i2c-dev transport: the core library's four
 * callbacks over /dev/i2c-N.
 *
 * The transport talks to one bus node at a time, /dev/i2c-N (N = 1 unless
 * i2c_dev_set_bus chose another). It opens a node at the first transfer after
 * the node was chosen and keeps it open for the life of the process; going
 * back to a node opened before reuses its descriptor (five nodes are kept;
 * one beyond them is closed when another is chosen). Failures go to the log
 * sink (tag "RQ57"; the Android bridge's sink is Android's log) and are
 * returned as the positive errno of the failed open or transfer; 0 is success.
 *
 * The transport itself locks nothing: one thread at a time. A caller of these
 * functions serialises its own calls (the JNI natives hold one lock for each
 * native's whole run).
 *
 * Valid C99 and C++.
 */
#ifndef RQ57_RQ57TRANSPORT_H
#define RQ57_RQ57TRANSPORT_H

#include <stdint.h>

#if defined(RQ57TRANSPORT_BUILDING_LIB)
#define RQ57TRANSPORT_API __attribute__((visibility("default")))
#else
#define RQ57TRANSPORT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Chooses /dev/i2c-<bus>. Another node than the one in use is registered at
 * the next transfer (opened, or its open descriptor taken again); the node in
 * use chosen again changes nothing. After a node failed to open, the next
 * call makes the next transfer try the open again. Allocates nothing. */
RQ57TRANSPORT_API void i2c_dev_set_bus(int bus);

/* One register write: a single I2C_RDWR message {reg, value}. Returns 0, or
 * the positive errno when the bus is not open or the transfer failed. */
RQ57TRANSPORT_API int i2c_write_byte(uint8_t addr, uint8_t reg, uint8_t value);

/* One register read: a combined write-then-read I2C_RDWR request, then a
 * 1 ms sleep. *value gets the byte read, or 0 after a failed request.
 * Returns 0, or the positive errno of the failure. */
RQ57TRANSPORT_API int i2c_read_byte(uint8_t addr, uint8_t reg, uint8_t *value);

/* Sleeps count x 1000 us / count x 10 us (unsigned 32-bit product). */
RQ57TRANSPORT_API void delay_1ms(uint32_t count);
RQ57TRANSPORT_API void delay_10us(uint32_t count);

#ifdef __cplusplus
}
#endif

#endif /* RQ57_RQ57TRANSPORT_H */
