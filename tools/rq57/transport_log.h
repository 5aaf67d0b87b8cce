// transport_log.h - the i2c-dev transport's log lines, summarised.
//
// A bus that stopped answering makes the transport log every failed transfer,
// thousands in a few seconds. The link keeps one entry per distinct line with
// how often it came (kTransportLogLines of them; the rest are only counted),
// and the tool prints them once, at the end of the command:
//   rq57: /dev/i2c-1: i2c_dev_read, rq57's iic ioctl failed(errno=Remote I/O error). (2000 times)
#pragma once

#include <cstddef>
#include <string>

namespace rq57tool {

constexpr size_t kTransportLogLines = 16;

// The node that prefixes each printed line.
void set_transport_log_node(const std::string &node);

// Prints the summary on stderr and forgets it. Lines that name the text of
// `covered_errno` are left out: the command's own last line names that cause
// and the host's count of failed accesses already.
void flush_transport_log(int covered_errno);

}  // namespace rq57tool
