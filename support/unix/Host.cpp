// Host queries on Linux: the page size from the system, one processor group
// built from the process's affinity mask, threads per core from the CPU
// topology the kernel publishes under /sys, and on AArch64 the CPU's
// features and identification from the auxiliary vector.
#include "support/HostPlatformInternal.h"

#include <sched.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace vexa::sys {

// The triple of the machine code this file is compiled into.
const char *builtInHostTriple() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__i386__)
  return "i686-pc-linux-gnu";
#elif defined(__aarch64__) && defined(__AARCH64EB__)
  return "aarch64_be-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#else
#error "no host triple for this architecture"
#endif
}

Aarch64CpuSnapshot readAarch64Cpu() {
  Aarch64CpuSnapshot snapshot;
  snapshot.hwcap = getauxval(AT_HWCAP);
  snapshot.hwcap2 = getauxval(AT_HWCAP2);
#if defined(__aarch64__)
  // The kernel emulates this read for user code only when it says so.
  if (snapshot.hwcap & aarch64HwcapCpuId) {
    std::uint64_t midr = 0;
    __asm__ volatile("mrs %0, MIDR_EL1" : "=r"(midr));
    snapshot.midr = midr;
  }
#endif
  return snapshot;
}

std::uint32_t queryPageSize() {
  long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? std::uint32_t(size) : 4096u;
}

namespace {

// Counts the processors in a kernel CPU list such as "0,8" or "0-3,8-11".
unsigned countCpuList(const std::string &list) {
  unsigned count = 0;
  std::size_t pos = 0;
  while (pos < list.size()) {
    unsigned long first = 0, last = 0;
    int used = 0;
    if (std::sscanf(list.c_str() + pos, "%lu%n", &first, &used) != 1)
      break;
    pos += std::size_t(used);
    last = first;
    if (pos < list.size() && list[pos] == '-') {
      ++pos;
      if (std::sscanf(list.c_str() + pos, "%lu%n", &last, &used) != 1)
        break;
      pos += std::size_t(used);
    }
    if (last >= first && last - first < 65536)
      count += unsigned(last - first + 1);
    if (pos < list.size() && list[pos] == ',')
      ++pos;
    else
      break;
  }
  return count;
}

unsigned threadsPerCoreOf(int cpu) {
  std::string path = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                     "/topology/thread_siblings_list";
  std::FILE *file = std::fopen(path.c_str(), "r");
  if (!file)
    return 1;
  char buffer[256] = {};
  std::size_t length = std::fread(buffer, 1, sizeof(buffer) - 1, file);
  std::fclose(file);
  unsigned count = countCpuList(std::string(buffer, length));
  return count ? count : 1;
}

} // namespace

std::vector<ProcessorGroup> queryProcessorGroups() {
  long configured = sysconf(_SC_NPROCESSORS_CONF);
  if (configured < 1)
    configured = 1;
  // The kernel's mask may be larger than the configured count suggests;
  // grow the set until sched_getaffinity accepts it.
  for (long setCount = configured < CPU_SETSIZE ? CPU_SETSIZE : configured;
       setCount <= (1L << 20); setCount *= 2) {
    cpu_set_t *set = CPU_ALLOC(std::size_t(setCount));
    if (!set)
      return {};
    std::size_t setSize = CPU_ALLOC_SIZE(std::size_t(setCount));
    CPU_ZERO_S(setSize, set);
    if (sched_getaffinity(0, setSize, set) != 0) {
      CPU_FREE(set);
      continue;
    }
    ProcessorGroup group;
    group.index = 0;
    group.allThreads = std::uint32_t(configured);
    group.usableThreads = std::uint32_t(CPU_COUNT_S(setSize, set));
    int firstAllowed = -1;
    for (long cpu = 0; cpu < setCount; ++cpu) {
      if (!CPU_ISSET_S(std::size_t(cpu), setSize, set))
        continue;
      if (firstAllowed < 0)
        firstAllowed = int(cpu);
      if (cpu < 64)
        group.affinity |= std::uint64_t(1) << cpu;
    }
    CPU_FREE(set);
    group.threadsPerCore = firstAllowed >= 0 ? threadsPerCoreOf(firstAllowed) : 1;
    return {group};
  }
  return {};
}

} // namespace vexa::sys
