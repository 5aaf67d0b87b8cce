// adapters.h - the adapters as sysfs lists them: each emulated bus N is an entry
// "i2c-N" in every folder below, and its "name" file there says it is virtual.
// /proc/bus/i2c stays as it is (absent on current kernels): were it there,
// i2c-tools would read it alone and no longer list the machine's real adapters.
#pragma once

#include <string_view>

namespace rq57i2c {

constexpr std::string_view kAdapterFolders[] = {"/sys/class/i2c-dev", "/sys/class/i2c-adapter", "/sys/bus/i2c/devices"};

// What an emulated adapter's name file holds, the newline included.
constexpr std::string_view kAdapterName = "rq57 virtual I2C adapter\n";

// Whether `path` is `folder`, with or without one trailing '/'.
bool names_folder(const char *path, std::string_view folder);

// Whether `path` could be an adapter's name file; cheap, no lock.
bool is_sys_path(const char *path);

// If `path` is the name file of an emulated adapter, opens it as the kernel's
// read-only attribute (`result`: a descriptor, or -1 with errno) and says true.
bool open_adapter_name(const char *path, int flags, int &result);

}  // namespace rq57i2c
