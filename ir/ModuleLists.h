// The ordered lists a module keeps its functions and global variables in, a
// function its blocks and a block its instructions.
//
// The links live inside the elements (an IrListLinks member reached through
// listLinks()), so linking, unlinking and moving an element never allocates
// and an element knows its neighbours without a search. A list does not own
// in the C++ sense: the container that holds it unlinks and destroys its
// elements, because each kind of element has its own way to be destroyed.
#pragma once

#include <cstddef>
#include <iterator>

namespace vexa {

template <class T> class IrList;

template <class T> struct IrListLinks {
  T *prev = nullptr;
  T *next = nullptr;
};

template <class T> class IrListIterator {
public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = T *;
  using reference = T &;

  IrListIterator() = default;
  IrListIterator(const IrList<T> *list, T *node) : list_(list), node_(node) {}

  T &operator*() const { return *node_; }
  T *operator->() const { return node_; }
  // The element, or null at the end.
  T *get() const { return node_; }

  IrListIterator &operator++() {
    node_ = node_->listLinks().next;
    return *this;
  }
  IrListIterator operator++(int) {
    IrListIterator old = *this;
    ++*this;
    return old;
  }
  // Stepping back from the end reaches the last element.
  IrListIterator &operator--() {
    node_ = node_ ? node_->listLinks().prev : list_->back();
    return *this;
  }
  IrListIterator operator--(int) {
    IrListIterator old = *this;
    --*this;
    return old;
  }
  friend bool operator==(const IrListIterator &a, const IrListIterator &b) {
    return a.node_ == b.node_;
  }

private:
  const IrList<T> *list_ = nullptr;
  T *node_ = nullptr;
};

template <class T> class IrList {
public:
  using iterator = IrListIterator<T>;

  IrList() = default;
  IrList(const IrList &) = delete;
  IrList &operator=(const IrList &) = delete;

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  T *front() const { return head_; }
  T *back() const { return tail_; }

  iterator begin() const { return iterator(this, head_); }
  iterator end() const { return iterator(this, nullptr); }

  // Links `element` in front of `position`; a null position is the end.
  void insertBefore(T *position, T *element) {
    auto &links = element->listLinks();
    links.next = position;
    links.prev = position ? position->listLinks().prev : tail_;
    if (links.prev)
      links.prev->listLinks().next = element;
    else
      head_ = element;
    if (position)
      position->listLinks().prev = element;
    else
      tail_ = element;
    ++size_;
  }
  void pushBack(T *element) { insertBefore(nullptr, element); }

  // Unlinks `element`, which must be in this list.
  void remove(T *element) {
    auto &links = element->listLinks();
    if (links.prev)
      links.prev->listLinks().next = links.next;
    else
      head_ = links.next;
    if (links.next)
      links.next->listLinks().prev = links.prev;
    else
      tail_ = links.prev;
    links.prev = links.next = nullptr;
    --size_;
  }

  static T *next(const T *element) { return element->listLinks().next; }
  static T *prev(const T *element) { return element->listLinks().prev; }

private:
  T *head_ = nullptr;
  T *tail_ = nullptr;
  std::size_t size_ = 0;
};

} // namespace vexa
