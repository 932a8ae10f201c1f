// A growable array with an inline buffer inside the object.
//
// SmallVector<T, N> keeps up to N elements without touching the heap; past
// that it moves to a heap buffer that grows by the rule in growCapacity below.
// SmallVectorCore<T> is the part that does not depend on N, so functions can
// take "any SmallVector of T" without being templates on N:
//
//   void fill(SmallVectorCore<char> &out);
//   SmallVector<char, 64> text;  fill(text);
//
// Sizes are 64-bit for elements smaller than 4 bytes (bytes, UTF-16 units)
// and 32-bit otherwise, which keeps the header of big-element vectors small.
#pragma once

#include "support/Error.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vexa {

void *allocateOrAbort(std::size_t size);
void *reallocateOrAbort(void *pointer, std::size_t size);

namespace detail {
// The capacity to grow to so that at least `minimum` elements fit, for a
// vector whose size type is SizeT. Ends the process when that cannot be
// represented.
template <class SizeT>
SizeT smallVectorNewCapacity(std::uint64_t minimum, std::uint64_t capacity);

// Grows a buffer of trivially copyable elements: a fresh heap block when the
// elements still live in the inline buffer, a reallocation otherwise.
void *smallVectorGrowTrivial(void *begin, void *inlineBuffer,
                             std::size_t size, std::size_t newCapacity,
                             std::size_t elementSize);
} // namespace detail

template <class T> class SmallVectorCore {
public:
  using SizeType =
      std::conditional_t<(sizeof(T) < 4), std::uint64_t, std::uint32_t>;
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T *;
  using const_iterator = const T *;
  using reference = T &;
  using const_reference = const T &;

  SmallVectorCore(const SmallVectorCore &) = delete;

  std::size_t size() const { return std::size_t(size_); }
  std::size_t capacity() const { return std::size_t(capacity_); }
  bool empty() const { return size_ == 0; }
  T *data() { return begin_; }
  const T *data() const { return begin_; }
  T *begin() { return begin_; }
  T *end() { return begin_ + size_; }
  const T *begin() const { return begin_; }
  const T *end() const { return begin_ + size_; }
  T &operator[](std::size_t index) { return begin_[index]; }
  const T &operator[](std::size_t index) const { return begin_[index]; }
  T &front() { return begin_[0]; }
  T &back() { return begin_[size_ - 1]; }
  const T &front() const { return begin_[0]; }
  const T &back() const { return begin_[size_ - 1]; }
  // True while the elements live in the inline buffer.
  bool isSmall() const { return begin_ == inline_; }

  void push_back(const T &value) {
    if (size_ == capacity_) {
      // `value` may live inside this vector; copy it before moving storage.
      T copy(value);
      grow(std::uint64_t(size_) + 1);
      new (begin_ + size_) T(std::move(copy));
    } else {
      new (begin_ + size_) T(value);
    }
    ++size_;
  }
  void push_back(T &&value) {
    if (size_ == capacity_) {
      T moved(std::move(value));
      grow(std::uint64_t(size_) + 1);
      new (begin_ + size_) T(std::move(moved));
    } else {
      new (begin_ + size_) T(std::move(value));
    }
    ++size_;
  }
  template <class... Args> T &emplace_back(Args &&...args) {
    if (size_ == capacity_) {
      T made(std::forward<Args>(args)...);
      grow(std::uint64_t(size_) + 1);
      new (begin_ + size_) T(std::move(made));
    } else {
      new (begin_ + size_) T(std::forward<Args>(args)...);
    }
    return begin_[size_++];
  }
  void pop_back() {
    --size_;
    begin_[size_].~T();
  }

  void clear() {
    std::destroy(begin_, begin_ + size_);
    size_ = 0;
  }

  void reserve(std::size_t wanted) {
    if (wanted > capacity_)
      grow(wanted);
  }

  void resize(std::size_t newSize) {
    if (newSize < size_) {
      std::destroy(begin_ + newSize, begin_ + size_);
    } else if (newSize > size_) {
      reserve(newSize);
      std::uninitialized_value_construct(begin_ + size_, begin_ + newSize);
    }
    size_ = SizeType(newSize);
  }
  void resize(std::size_t newSize, const T &fill) {
    if (newSize < size_) {
      std::destroy(begin_ + newSize, begin_ + size_);
    } else if (newSize > size_) {
      T copy(fill);
      reserve(newSize);
      std::uninitialized_fill(begin_ + size_, begin_ + newSize, copy);
    }
    size_ = SizeType(newSize);
  }

  template <class It> void append(It first, It last) {
    std::size_t count = std::size_t(std::distance(first, last));
    if constexpr (std::is_pointer_v<It>) {
      // A range inside this vector moves when the storage grows.
      if (count != 0 && size_ + count > capacity_ &&
          std::less_equal<>()(begin_, &*first) &&
          std::less<>()(&*first, begin_ + size_)) {
        std::size_t offset = std::size_t(&*first - begin_);
        reserve(size() + count);
        std::uninitialized_copy(begin_ + offset, begin_ + offset + count,
                                begin_ + size_);
        size_ += SizeType(count);
        return;
      }
    }
    reserve(size() + count);
    std::uninitialized_copy(first, last, begin_ + size_);
    size_ += SizeType(count);
  }
  void append(std::initializer_list<T> values) {
    append(values.begin(), values.end());
  }
  // Appends raw elements; the source must not lie inside this vector.
  void appendCopy(const T *values, std::size_t count) {
    append(values, values + count);
  }

  iterator erase(const_iterator position) {
    T *at = begin_ + (position - begin_);
    std::move(at + 1, end(), at);
    pop_back();
    return at;
  }

  iterator insert(const_iterator position, T value) {
    std::size_t index = std::size_t(position - begin_);
    if (index == size()) {
      push_back(std::move(value));
      return begin_ + index;
    }
    reserve(size() + 1);
    new (end()) T(std::move(back()));
    std::move_backward(begin_ + index, end() - 1, end());
    ++size_;
    begin_[index] = std::move(value);
    return begin_ + index;
  }

  // Sets the size without constructing or destroying anything: for trivially
  // copyable elements whose bytes were written into spare capacity.
  void setSizeUnchecked(std::size_t newSize) { size_ = SizeType(newSize); }

  SmallVectorCore &operator=(const SmallVectorCore &other) {
    if (this != &other)
      assign(other.begin(), other.end());
    return *this;
  }
  SmallVectorCore &operator=(SmallVectorCore &&other) {
    if (this == &other)
      return *this;
    if (!other.isSmall()) {
      // Steal the heap buffer.
      clear();
      freeHeap();
      begin_ = other.begin_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.begin_ = other.inline_;
      other.size_ = 0;
      other.capacity_ = other.inlineCapacity_;
      return *this;
    }
    clear();
    reserve(other.size());
    std::uninitialized_move(other.begin(), other.end(), begin_);
    size_ = other.size_;
    other.clear();
    return *this;
  }

  template <class It> void assign(It first, It last) {
    clear();
    append(first, last);
  }

  friend bool operator==(const SmallVectorCore &a, const SmallVectorCore &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

protected:
  SmallVectorCore(T *inlineBuffer, std::size_t inlineCapacity)
      : begin_(inlineBuffer), inline_(inlineBuffer), size_(0),
        capacity_(SizeType(inlineCapacity)),
        inlineCapacity_(SizeType(inlineCapacity)) {}
  ~SmallVectorCore() {
    std::destroy(begin_, begin_ + size_);
    freeHeap();
  }

private:
  void freeHeap() {
    if (!isSmall())
      std::free(begin_);
  }

  void grow(std::uint64_t minimum) {
    SizeType newCapacity =
        detail::smallVectorNewCapacity<SizeType>(minimum, capacity_);
    if constexpr (std::is_trivially_copyable_v<T>) {
      begin_ = static_cast<T *>(detail::smallVectorGrowTrivial(
          begin_, inline_, size(), std::size_t(newCapacity), sizeof(T)));
    } else {
      T *fresh = static_cast<T *>(
          allocateOrAbort(std::size_t(newCapacity) * sizeof(T)));
      std::uninitialized_move(begin_, begin_ + size_, fresh);
      std::destroy(begin_, begin_ + size_);
      freeHeap();
      begin_ = fresh;
    }
    capacity_ = newCapacity;
  }

  T *begin_;
  T *inline_;
  SizeType size_;
  SizeType capacity_;
  SizeType inlineCapacity_;
};

template <class T, unsigned N = 4> class SmallVector : public SmallVectorCore<T> {
  using Core = SmallVectorCore<T>;

public:
  SmallVector() : Core(inlineBuffer(), N) {}
  SmallVector(std::size_t count, const T &fill) : Core(inlineBuffer(), N) {
    this->resize(count, fill);
  }
  SmallVector(std::initializer_list<T> values) : Core(inlineBuffer(), N) {
    this->append(values);
  }
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  SmallVector(It first, It last) : Core(inlineBuffer(), N) {
    this->append(first, last);
  }
  SmallVector(const SmallVector &other) : Core(inlineBuffer(), N) {
    this->append(other.begin(), other.end());
  }
  SmallVector(SmallVector &&other) : Core(inlineBuffer(), N) {
    Core::operator=(std::move(other));
  }
  SmallVector(Core &&other) : Core(inlineBuffer(), N) {
    Core::operator=(std::move(other));
  }
  SmallVector &operator=(const SmallVector &other) {
    Core::operator=(other);
    return *this;
  }
  SmallVector &operator=(SmallVector &&other) {
    Core::operator=(std::move(other));
    return *this;
  }
  ~SmallVector() = default;

private:
  T *inlineBuffer() { return reinterpret_cast<T *>(storage_); }

  // At least one slot so that the array is never zero-sized.
  alignas(T) unsigned char storage_[sizeof(T) * (N ? N : 1)];
};

// The text of a character vector.
inline std::string_view toStringView(const SmallVectorCore<char> &text) {
  return std::string_view(text.data(), text.size());
}

} // namespace vexa
