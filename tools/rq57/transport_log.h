// transport_log.h - the i2c-dev transport's log lines, summarised.
//
// A bus that stopped answering makes the transport log every failed transfer,
// thousands in a few seconds. The tool keeps one entry per distinct line with
// how often it came and prints them once, at the end of the command:
//   rq57: /dev/i2c-1: i2c_dev_read, rq57's iic ioctl failed(errno=Remote I/O error). (2000 times)
// Memory stays bounded: past a few distinct lines the rest are only counted.
#pragma once

#include <string>

namespace rq57tool {

// Sends the transport's log to the summary; `node` prefixes each line.
void install_transport_log(const std::string &node);

// Prints the summary on stderr and forgets it. Lines that name the text of
// `covered_errno` are left out: the command's own last line names that cause
// and the host's count of failed accesses already.
void flush_transport_log(int covered_errno);

}  // namespace rq57tool
