// Little-endian byte building for the object writers: records are appended
// field by field, never copied from host structures, so the files do not
// depend on the compiler's layout or the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexa::codegen {

class ByteWriter {
public:
  explicit ByteWriter(std::vector<uint8_t> &bytes) : bytes_(bytes) {}

  size_t size() const { return bytes_.size(); }
  void u8(uint8_t value) { bytes_.push_back(value); }
  void u16(uint16_t value) { little(value, 2); }
  void u32(uint32_t value) { little(value, 4); }
  void u64(uint64_t value) { little(value, 8); }
  void text(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
  }
  void bytes(const std::vector<uint8_t> &data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }
  void zeros(size_t count) { bytes_.resize(bytes_.size() + count, 0); }
  void alignTo(size_t alignment, uint8_t fill = 0) {
    while (bytes_.size() % alignment != 0)
      bytes_.push_back(fill);
  }
  void uleb(uint64_t value) {
    do {
      uint8_t byte = value & 0x7f;
      value >>= 7;
      u8(value ? byte | 0x80 : byte);
    } while (value);
  }
  void sleb(int64_t value) {
    bool more = true;
    while (more) {
      uint8_t byte = value & 0x7f;
      value >>= 7;
      more = !((value == 0 && !(byte & 0x40)) || (value == -1 && (byte & 0x40)));
      u8(more ? byte | 0x80 : byte);
    }
  }
  // Overwrites `count` bytes at `offset`.
  void patch(size_t offset, uint64_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      bytes_[offset + i] = uint8_t(value >> (8 * i));
  }

private:
  void little(uint64_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      bytes_.push_back(uint8_t(value >> (8 * i)));
  }

  std::vector<uint8_t> &bytes_;
};

// A string table that hands out the offset of each text it holds; equal
// texts share one entry.
class StringTableBuilder {
public:
  // `prefix` zero bytes come first: the empty name at offset 0 for ELF, the
  // table's size field for COFF.
  explicit StringTableBuilder(size_t prefix) : data_(prefix, 0) {}

  uint32_t add(std::string_view text) {
    auto [entry, added] =
        offsets_.try_emplace(std::string(text), uint32_t(data_.size()));
    if (added) {
      data_.insert(data_.end(), text.begin(), text.end());
      data_.push_back(0);
    }
    return entry->second;
  }
  std::vector<uint8_t> &data() { return data_; }

private:
  std::vector<uint8_t> data_;
  std::unordered_map<std::string, uint32_t> offsets_;
};

} // namespace vexa::codegen
