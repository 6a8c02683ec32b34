// The text (or bytes) a writer builds before it goes out: a buffer that grows
// as needed, written to through inline calls, so that a row of small cells
// costs a few stores rather than a library call per cell.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace velk::tool {

class TextOut {
 public:
  TextOut() = default;
  TextOut(const TextOut &) = delete;
  TextOut &operator=(const TextOut &) = delete;

  void Append(std::string_view text) {
    if (text.empty()) return;  // memcpy takes no null pointer, even for no bytes
    std::memcpy(Room(text.size()), text.data(), text.size());
    size_ += text.size();
  }
  void Append(char c) {
    *Room(1) = c;
    ++size_;
  }
  // Appends count copies of c.
  void Append(size_t count, char c) {
    std::memset(Room(count), c, count);
    size_ += count;
  }
  TextOut &operator+=(std::string_view text) {
    Append(text);
    return *this;
  }
  TextOut &operator+=(char c) {
    Append(c);
    return *this;
  }

  // Where at least count more bytes may be written; Advance then takes them.
  char *Room(size_t count) {
    if (capacity_ - size_ < count) Grow(count);
    return data_.get() + size_;
  }
  void Advance(const char *end) { size_ = static_cast<size_t>(end - data_.get()); }

  // Makes room for count more bytes at once.
  void Reserve(size_t count) { Room(count); }

  const char *data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }

 private:
  void Grow(size_t count) {
    size_t capacity = capacity_ < 4096 ? 4096 : capacity_;
    while (capacity - size_ < count)
      capacity *= 2;
    std::unique_ptr<char[]> data(new char[capacity]);
    if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace velk::tool
