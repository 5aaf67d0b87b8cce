// requests.cpp - what an emulated node answers: the ioctls of i2c-dev (I2C_RDWR
// and I2C_SMBUS with the kernel's checks and errors) and raw read() and write().
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <limits.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "bus.h"
#include "files.h"
#include "interpose.h"
#include "user_memory.h"
#include "virtual_time.h"

namespace rq57i2c {
namespace {

// Writes two lowercase digits per byte, high nibble first, so 0x3e becomes "3e". It appends to
// `out`, which lets rdwr add a message's bytes after its header. With a length of 0 the buffer is
// never touched.
void append_bytes(std::string &out, const uint8_t *buf, size_t len) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < len; ++i) {
        out += hex[buf[i] >> 4];
        out += hex[buf[i] & 15];
    }
}

// `err` is a positive errno here, and a nonzero one replaces the success text: 6 gives "errno=6"
// whatever `ok` holds.
std::string outcome(int err, const std::string &ok) { return err == 0 ? ok : "errno=" + std::to_string(err); }

// The number of messages, or -errno.
long rdwr(int fd, OpenFile &file, const void *arg) {
    i2c_rdwr_ioctl_data request{};
    if (!copy_in(&request, arg, sizeof request)) return -EFAULT;
    // At least one message must be present, because msgs.front() below picks the address for the
    // fault check. The upper limit also bounds the two vectors built from a count the caller
    // supplies.
    if (request.msgs == nullptr || request.nmsgs == 0 || request.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
        trace("rdwr fd=%d msgs=%u -> errno=%d", fd, request.nmsgs, EINVAL);
        return -EINVAL;
    }
    // The caller's own structs are kept beside the private copies in `msgs`, since the buf
    // pointers in them are where read bytes go once the transfer has succeeded.
    std::vector<i2c_msg> user(request.nmsgs);
    if (!copy_in(user.data(), request.msgs, user.size() * sizeof(i2c_msg))) return -EFAULT;
    std::vector<Msg> msgs;
    for (const i2c_msg &u : user) {
        if (u.len > kMaxMessageLength) return -EINVAL;
        Msg m{u.addr, u.flags, std::vector<uint8_t>(u.len)};
        // Read buffers are copied in as well: a length-prefixed read carries its count of extra
        // bytes in buf[0], which the next check needs. With buf[0] = 1 the buffer must hold at
        // least 1 + 32 = 33 bytes. A bad pointer in a later message also fails here, before any
        // message has reached the bus.
        if (!copy_in(m.buf.data(), u.buf, u.len)) return -EFAULT;
        // A length-prefixed read needs room for the longest block; the adapter refuses it after.
        if ((u.flags & I2C_M_RECV_LEN) &&
            (!(u.flags & I2C_M_RD) || u.len < 1 || m.buf[0] < 1 || u.len < m.buf[0] + I2C_SMBUS_BLOCK_MAX))
            return -EINVAL;
        msgs.push_back(std::move(m));
    }
    // Requests refused above return before this call, so they never consult the fault settings.
    // The whole request is judged by its first message's address, and an injected error skips the
    // transfer, leaving the sensors untouched.
    int err = request_fault(file.bus, msgs.front().addr, rq57sim::Request::Rdwr);
    if (err == 0) err = transfer(file.bus, msgs);
    std::string line;
    // The line is built after the transfer so that read messages can show what arrived. Written
    // bytes appear even on failure; read bytes only on success. The header takes at most 18
    // characters with 16-bit address, flags and length, so it fits `head`.
    for (const Msg &m : msgs) {
        char head[32];
        std::snprintf(head, sizeof head, " [%02x %04x %zu ", m.addr, m.flags, m.buf.size());
        line += head;
        if (!(m.flags & I2C_M_RD) || err == 0) append_bytes(line, m.buf.data(), m.buf.size());
        line += "]";
    }
    trace("rdwr fd=%d msgs=%u%s -> %s", fd, request.nmsgs, line.c_str(),
          outcome(err, std::to_string(request.nmsgs)).c_str());
    // Returning before the copy loop leaves the caller's read buffers as they were when a request
    // fails. An EFAULT from the loop itself comes too late for that: the transfer has already run,
    // and earlier messages may have been delivered.
    if (err != 0) return -err;
    for (size_t i = 0; i < msgs.size(); ++i)
        if ((msgs[i].flags & I2C_M_RD) && !copy_out(user[i].buf, msgs[i].buf.data(), msgs[i].buf.size()))
            return -EFAULT;
    return static_cast<long>(request.nmsgs);
}

// The position in the table is the I2C_SMBUS_* number, from 0 for quick to 8 for i2c_block_data,
// so the order must not change.
const char *smbus_size_name(uint32_t size) {
    static const char *const names[] = {"quick",      "byte",           "byte_data",       "word_data", "proc_call",
                                        "block_data", "i2c_block_broken", "block_proc_call", "i2c_block_data"};
    return size < std::size(names) ? names[size] : "?";
}

// Returns 0 or a positive errno, unlike rdwr; node_ioctl negates it.
int smbus(int fd, OpenFile &file, const void *arg) {
    i2c_smbus_ioctl_data request{};
    if (!copy_in(&request, arg, sizeof request)) return EFAULT;
    // `size` may be rewritten below for the old block call, while request.size keeps the number
    // the caller used, which the trace line names.
    uint32_t size = request.size;
    if (size > I2C_SMBUS_I2C_BLOCK_DATA) return EINVAL;
    if (request.read_write != I2C_SMBUS_READ && request.read_write != I2C_SMBUS_WRITE) return EINVAL;
    const bool reads = request.read_write == I2C_SMBUS_READ;
    i2c_smbus_data data{};
    size_t data_size = 0;
    // A quick transfer has only its direction bit, and a byte write sends the command byte itself,
    // so neither needs a data pointer and a null one is accepted.
    const bool no_data = size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && !reads);
    if (!no_data) {
        if (request.data == nullptr) return EINVAL;
        // Only the union member that the transfer uses is copied, in and later out, so a caller
        // that passes a single byte for byte_data does not have the memory after it read or
        // overwritten.
        data_size = size == I2C_SMBUS_BYTE || size == I2C_SMBUS_BYTE_DATA               ? sizeof data.byte
                    : size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL ? sizeof data.word
                                                                                 : sizeof data.block;
        // Some reads need input too: an I2C block read takes its wanted length from block[0], and
        // the two process calls send data before they receive any.
        const bool takes_input = size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL ||
                                 size == I2C_SMBUS_I2C_BLOCK_DATA || !reads;
        if (takes_input && !copy_in(&data, request.data, data_size)) return EFAULT;
        // The old read call had no length from the caller, and nothing was copied in for it, so
        // block[0] is set to 32 here. An old write keeps the length it came with.
        if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {  // the old I2C block calls, in the new convention
            size = I2C_SMBUS_I2C_BLOCK_DATA;
            if (reads) data.block[0] = I2C_SMBUS_BLOCK_MAX;
        }
    }
    int err = request_fault(file.bus, file.addr, rq57sim::Request::Smbus);
    if (err == 0)
        err = smbus_transfer(file.bus, file.addr, file.pec, request.read_write, request.command, size,
                             no_data ? nullptr : &data);
    std::string value;
    const bool answers = reads || size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL;
    // A word is printed high byte first, as a number: 0x1234 gives "1234", though SMBus sends 34
    // first. For blocks, block[0] is the length and the data starts at block[1]; the length can be
    // any byte up to 255, so it is cut to 32 to stay inside the union.
    if (size == I2C_SMBUS_BYTE || size == I2C_SMBUS_BYTE_DATA)
        append_bytes(value, &data.byte, 1);
    else if (size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL)
        append_bytes(value, std::array<uint8_t, 2>{uint8_t(data.word >> 8), uint8_t(data.word)}.data(), 2);
    else if (!no_data)
        append_bytes(value, data.block + 1, std::min<size_t>(data.block[0], I2C_SMBUS_BLOCK_MAX));
    // The value goes before the arrow when it was sent and after it when it was received. A
    // process call shows only its reply, because the transfer works on the same union that held
    // the input.
    const std::string sent = answers || value.empty() ? "" : " " + value;
    trace("smbus fd=%d %s %s %02x %02x%s -> %s", fd, reads ? "read" : "write", smbus_size_name(request.size),
          file.addr, request.command, sent.c_str(), outcome(err, answers ? value : "0").c_str());
    if (err != 0) return err;
    if (answers && !copy_out(request.data, &data, data_size)) return EFAULT;
    return 0;
}

// read()/write(): one message of raw bytes at the I2C_SLAVE address.
ssize_t raw_transfer(int fd, OpenFile &file, void *buf, size_t count, bool reads) {
    // A longer request is shortened, not refused, and the return value tells the caller: with the
    // limit of 8192, a read of 10000 returns 8192.
    count = std::min(count, kMaxMessageLength);
    std::vector<Msg> msgs{Msg{file.addr, static_cast<uint16_t>(reads ? I2C_M_RD : 0), std::vector<uint8_t>(count)}};
    if (!reads && !copy_in(msgs[0].buf.data(), buf, count)) return fail(EFAULT);
    int err = request_fault(file.bus, file.addr, reads ? rq57sim::Request::Read : rq57sim::Request::Write);
    if (err == 0) err = transfer(file.bus, msgs);
    std::string bytes;
    // Bytes to be written are traced even if the transfer failed; a failed read has none to show.
    if (!reads || err == 0) append_bytes(bytes, msgs[0].buf.data(), count);
    if (reads)
        trace("read fd=%d %02x %zu -> %s", fd, file.addr, count, outcome(err, bytes).c_str());
    else
        trace("write fd=%d %02x %s -> %s", fd, file.addr, bytes.c_str(), outcome(err, std::to_string(count)).c_str());
    if (err != 0) return fail(err);
    if (reads && !copy_out(buf, msgs[0].buf.data(), count)) return fail(EFAULT);
    return static_cast<ssize_t>(count);
}

// read() or write() on `fd` if it names a node: true, with the result in `result`.
bool on_node(int fd, void *buf, size_t count, bool reads, ssize_t &result) {
    // Every interposed read and write in the process comes through here, so ordinary descriptors
    // leave before taking the lock. The mark can outlive the node's descriptor, which is why
    // lookup() decides again under the lock; false sends the caller on to the real function.
    if (!marked(fd)) return false;
    bus_thread();
    std::lock_guard<std::mutex> hold(world_lock());
    OpenFile *file = lookup(fd);
    if (file == nullptr) return false;
    // Declared after the lock, so it is destroyed before the lock is released and spans the whole
    // request.
    Txn txn;
    result = raw_transfer(fd, *file, buf, count, reads);
    return true;
}

// The pieces of a vector one transfer each, up to the first that fails or moves
// less than it asked; a failure after some bytes moved gives the bytes.
bool on_node_vector(int fd, const iovec *iov, int n, bool reads, ssize_t &result) {
    if (!marked(fd)) return false;
    // True means the call was handled here, not that it succeeded; the error travels in `result`.
    // The range check must precede the vector, since a negative count cast to size_t would ask for
    // an enormous allocation.
    if (n < 0 || n > IOV_MAX) return result = fail(EINVAL), true;
    std::vector<iovec> pieces(static_cast<size_t>(n));
    {
        // The lock is confined to this block because on_node takes the same non-recursive mutex
        // for each piece; holding it across the loop would deadlock. Other threads' requests can
        // therefore run between two pieces.
        std::lock_guard<std::mutex> hold(world_lock());
        if (lookup(fd) == nullptr) return false;
        if (!copy_in(pieces.data(), iov, pieces.size() * sizeof(iovec))) return result = fail(EFAULT), true;
    }
    ssize_t total = 0;
    for (const iovec &piece : pieces) {
        ssize_t moved = 0;
        if (!on_node(fd, piece.iov_base, piece.iov_len, reads, moved)) return result = fail(EBADF), true;
        // If pieces of 4 and 4 bytes are asked for and the second fails, the result is 4. If the
        // first fails, it is -1 with the errno that raw_transfer set.
        if (moved < 0) return result = total > 0 ? total : -1, true;
        total += moved;
        // A piece over the message limit counts as short: pieces of 10000 and 4 bytes end after
        // the first with 8192, so the caller never gets a gap in the middle of its data.
        if (static_cast<size_t>(moved) < piece.iov_len) break;
    }
    result = total;
    return true;
}

// For calls that need only a yes or no and run no request; the unlocked mark is confirmed under
// the lock as in on_node.
bool node_alive(int fd) {
    if (!marked(fd)) return false;
    std::lock_guard<std::mutex> hold(world_lock());
    return lookup(fd) != nullptr;
}

// The answer of i2c-dev to `request`: a result >= 0, or -errno.
long node_ioctl(int fd, OpenFile &file, unsigned long request, unsigned long arg) {
    // `arg` is a plain number for some requests and a user pointer for others. Address and PEC
    // settings go into the OpenFile, so they also apply to duplicates of the descriptor.
    const char *name = nullptr;
    long result = 0;
    switch (request) {
    case I2C_RETRIES:
        name = "retries";
        break;
    // The value is checked for range but, like the retry count, not stored.
    case I2C_TIMEOUT:
        name = "timeout";
        if (arg > INT_MAX) result = -EINVAL;
        break;
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        name = request == I2C_SLAVE ? "slave" : "slave_force";
        // 0x7F is the last address accepted; 0x80 gives EINVAL and leaves the earlier address in
        // force.
        if (arg > 0x7F)
            result = -EINVAL;  // 7-bit addresses only
        else
            file.addr = static_cast<uint16_t>(arg);
        break;
    case I2C_TENBIT:
        name = "tenbit";
        if (arg != 0) result = -EOPNOTSUPP;  // the adapter has no 10-bit addressing
        break;
    // Any nonzero value turns it on. Only smbus() passes the flag along; rdwr and raw reads and
    // writes do not use it.
    case I2C_PEC:
        name = "pec";
        file.pec = arg != 0;
        break;
    case I2C_FUNCS: {
        name = "funcs";
        const unsigned long funcs = kFunctionality;
        if (!copy_out(reinterpret_cast<void *>(arg), &funcs, sizeof funcs)) result = -EFAULT;
        break;
    }
    // These two return directly because they write their own trace lines; the shared line below
    // serves the simple settings.
    case I2C_RDWR:
        return rdwr(fd, file, reinterpret_cast<const void *>(arg));
    case I2C_SMBUS:
        return -smbus(fd, file, reinterpret_cast<const void *>(arg));
    default:
        return -ENOTTY;
    }
    trace("ioctl fd=%d %s %lx -> %s", fd, name, arg, outcome(result < 0 ? static_cast<int>(-result) : 0, "0").c_str());
    return result;
}

}  // namespace
}  // namespace rq57i2c

using namespace rq57i2c;

EMU_EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (marked(fd)) {
        bus_thread();
        // The lock ends with the enclosing block, so a real ioctl that blocks on a reused
        // descriptor does not stall the emulation.
        std::unique_lock<std::mutex> hold(world_lock());
        if (OpenFile *file = lookup(fd)) {
            Txn txn;
            const long r = node_ioctl(fd, *file, request, reinterpret_cast<unsigned long>(arg));
            return r < 0 ? fail(static_cast<int>(-r)) : static_cast<int>(r);
        }
    }
    return real_ioctl()(fd, request, arg);
}

EMU_EXPORT ssize_t read(int fd, void *buf, size_t count) {
    ssize_t r = 0;
    return on_node(fd, buf, count, true, r) ? r : real_read()(fd, buf, count);
}

// The size check comes first and applies to nodes and ordinary descriptors alike; the call then
// takes the interposed read.
EMU_EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen) {
    if (count > buflen) abort();  // what the fortified read does: the buffer is too small
    return read(fd, buf, count);
}

// Casting away const is sound because with `reads` false the buffer is only copied from.
EMU_EXPORT ssize_t write(int fd, const void *buf, size_t count) {
    ssize_t r = 0;
    return on_node(fd, const_cast<void *>(buf), count, false, r) ? r : real_write()(fd, buf, count);
}

// Positioned and vectored calls: the node has no position, and each piece of a
// vector is a transfer of its own, as the kernel runs them on a driver that has
// only read and write.
EMU_EXPORT ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
    ssize_t r = 0;
    return on_node(fd, buf, count, true, r) ? r : real_pread()(fd, buf, count, offset);
}

EMU_EXPORT ssize_t pread64(int fd, void *buf, size_t count, off64_t offset) {
    ssize_t r = 0;
    return on_node(fd, buf, count, true, r) ? r : real_pread64()(fd, buf, count, offset);
}

EMU_EXPORT ssize_t __pread_chk(int fd, void *buf, size_t count, off_t offset, size_t buflen) {
    if (count > buflen) abort();
    return pread(fd, buf, count, offset);
}

EMU_EXPORT ssize_t __pread64_chk(int fd, void *buf, size_t count, off64_t offset, size_t buflen) {
    if (count > buflen) abort();
    return pread64(fd, buf, count, offset);
}

EMU_EXPORT ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
    ssize_t r = 0;
    return on_node(fd, const_cast<void *>(buf), count, false, r) ? r : real_pwrite()(fd, buf, count, offset);
}

EMU_EXPORT ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset) {
    ssize_t r = 0;
    return on_node(fd, const_cast<void *>(buf), count, false, r) ? r : real_pwrite64()(fd, buf, count, offset);
}

EMU_EXPORT ssize_t readv(int fd, const iovec *iov, int n) {
    ssize_t r = 0;
    return on_node_vector(fd, iov, n, true, r) ? r : real_readv()(fd, iov, n);
}

EMU_EXPORT ssize_t writev(int fd, const iovec *iov, int n) {
    ssize_t r = 0;
    return on_node_vector(fd, iov, n, false, r) ? r : real_writev()(fd, iov, n);
}

EMU_EXPORT ssize_t preadv(int fd, const iovec *iov, int n, off_t offset) {
    ssize_t r = 0;
    return on_node_vector(fd, iov, n, true, r) ? r : real_preadv()(fd, iov, n, offset);
}

EMU_EXPORT ssize_t preadv64(int fd, const iovec *iov, int n, off64_t offset) {
    ssize_t r = 0;
    return on_node_vector(fd, iov, n, true, r) ? r : real_preadv64()(fd, iov, n, offset);
}

EMU_EXPORT ssize_t pwritev(int fd, const iovec *iov, int n, off_t offset) {
    ssize_t r = 0;
    return on_node_vector(fd, iov, n, false, r) ? r : real_pwritev()(fd, iov, n, offset);
}

EMU_EXPORT ssize_t pwritev64(int fd, const iovec *iov, int n, off64_t offset) {
    ssize_t r = 0;
    return on_node_vector(fd, iov, n, false, r) ? r : real_pwritev64()(fd, iov, n, offset);
}

// For a node both the offset and the flags are dropped; they matter only when the call is passed
// on.
EMU_EXPORT ssize_t preadv2(int fd, const iovec *iov, int n, off_t offset, int flags) {
    ssize_t r = 0;
    return on_node_vector(fd, iov, n, true, r) ? r : real_preadv2()(fd, iov, n, offset, flags);
}

EMU_EXPORT ssize_t pwritev2(int fd, const iovec *iov, int n, off_t offset, int flags) {
    ssize_t r = 0;
    return on_node_vector(fd, iov, n, false, r) ? r : real_pwritev2()(fd, iov, n, offset, flags);
}

// The node cannot seek, as the kernel's i2c-dev.
EMU_EXPORT off_t lseek(int fd, off_t offset, int whence) {
    return node_alive(fd) ? fail(ESPIPE) : real_lseek()(fd, offset, whence);
}

EMU_EXPORT off64_t lseek64(int fd, off64_t offset, int whence) {
    return node_alive(fd) ? fail(ESPIPE) : real_lseek64()(fd, offset, whence);
}
