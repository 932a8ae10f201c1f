// Host queries on Windows: native system information for the page size,
// the logical-processor records for processor groups and cores, and the
// process and system affinity masks.
#include "support/HostPlatformInternal.h"

#include <windows.h>

#include <bit>
#include <cstddef>

namespace vexa::sys {

const char *builtInHostTriple() { return "x86_64-pc-windows-msvc"; }

// Windows builds run on x86-64 only.
Aarch64CpuSnapshot readAarch64Cpu() { return {}; }

std::uint32_t queryPageSize() {
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  return std::uint32_t(info.dwPageSize);
}

namespace {

// The system's records of one relationship kind, or an empty buffer.
std::vector<unsigned char> logicalProcessorRecords(LOGICAL_PROCESSOR_RELATIONSHIP kind) {
  DWORD length = 0;
  if (GetLogicalProcessorInformationEx(kind, nullptr, &length) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || length == 0)
    return {};
  std::vector<unsigned char> buffer(length);
  if (!GetLogicalProcessorInformationEx(
          kind, reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer.data()),
          &length))
    return {};
  buffer.resize(length);
  return buffer;
}

// Calls `visit` on each record; records are of variable size, and a size
// that would run past the buffer ends the walk.
template <class Visit>
void forEachRecord(const std::vector<unsigned char> &buffer, Visit visit) {
  std::size_t offset = 0;
  // Every record starts with its relationship and size.
  constexpr std::size_t header = offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor);
  while (offset + header <= buffer.size()) {
    auto *record = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX *>(
        buffer.data() + offset);
    if (record->Size == 0 || offset + record->Size > buffer.size())
      break;
    visit(*record);
    offset += record->Size;
  }
}

} // namespace

std::vector<ProcessorGroup> queryProcessorGroups() {
  std::vector<ProcessorGroup> groups;
  std::vector<unsigned char> groupRecords = logicalProcessorRecords(RelationGroup);
  if (groupRecords.empty())
    return groups;
  forEachRecord(groupRecords, [&](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX &record) {
    if (record.Relationship != RelationGroup)
      return;
    const std::size_t infoOffset =
        offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Group) +
        offsetof(GROUP_RELATIONSHIP, GroupInfo);
    for (WORD i = 0; i < record.Group.ActiveGroupCount; ++i) {
      // The record says how many groups follow; never read past its size.
      if (infoOffset + (std::size_t(i) + 1) * sizeof(PROCESSOR_GROUP_INFO) > record.Size)
        break;
      const PROCESSOR_GROUP_INFO &info = record.Group.GroupInfo[i];
      ProcessorGroup group;
      group.index = std::uint32_t(groups.size());
      group.allThreads = info.MaximumProcessorCount;
      group.usableThreads = info.ActiveProcessorCount;
      group.threadsPerCore = 1;
      group.affinity = std::uint64_t(info.ActiveProcessorMask);
      groups.push_back(group);
    }
  });

  std::vector<unsigned char> coreRecords = logicalProcessorRecords(RelationProcessorCore);
  if (coreRecords.empty())
    return {};
  forEachRecord(coreRecords, [&](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX &record) {
    if (record.Relationship != RelationProcessorCore ||
        record.Processor.GroupCount == 0)
      return;
    const GROUP_AFFINITY &mask = record.Processor.GroupMask[0];
    if (mask.Group >= groups.size())
      return;
    unsigned threads = 1;
    if (record.Processor.Flags == LTP_PC_SMT)
      threads = unsigned(std::popcount(std::uint64_t(mask.Mask)));
    groups[mask.Group].threadsPerCore = threads ? threads : 1;
  });

  DWORD_PTR processMask = 0, systemMask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) &&
      processMask != systemMask) {
    // A restricted process runs in a single group.
    USHORT groupCount = 1;
    USHORT groupNumber = 0;
    if (!GetProcessGroupAffinity(GetCurrentProcess(), &groupCount, &groupNumber))
      groupNumber = 0;
    if (groupNumber < groups.size()) {
      ProcessorGroup only = groups[groupNumber];
      only.usableThreads = std::uint32_t(std::popcount(std::uint64_t(processMask)));
      only.affinity = std::uint64_t(processMask);
      groups.assign(1, only);
    }
  }
  return groups;
}

} // namespace vexa::sys
