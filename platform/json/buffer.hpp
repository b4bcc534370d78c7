// Room for text being written or decoded: it grows without clearing the bytes it is about to
// be written over, and keeps its room from one use to the next.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace pellumbrax::json {

class Buffer {
public:
    Buffer() = default;
    Buffer(Buffer&&) noexcept = default;
    Buffer& operator=(Buffer&&) noexcept = default;

    char* data() { return data_.get(); }
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::string_view view() const { return {data_.get(), size_}; }

    void clear() { size_ = 0; }
    // At least n bytes of room in all, the text kept; the bytes beyond it are left as they are.
    void reserve(std::size_t n) {
        if (n > capacity_) grow_to(std::max(n, 2 * capacity_));
    }
    // Lets a large room go, keeping none.
    void release_room() {
        data_.reset();
        size_ = capacity_ = 0;
    }

    // What the writer writes through (write.hpp): appends, and direct writes into claimed room.
    void push_back(char c) {
        if (size_ == capacity_) reserve(size_ + 256);
        data_[size_++] = c;
    }
    void append(const char* p, std::size_t n) {
        if (capacity_ - size_ < n) reserve(size_ + n + 256);
        if (n) std::memcpy(data_.get() + size_, p, n);
        size_ += n;
    }
    char* claim(std::size_t n) {
        if (capacity_ - size_ < n) reserve(size_ + n + 256);
        return data_.get() + size_;
    }
    void release(char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }

private:
    void grow_to(std::size_t n) {
        std::unique_ptr<char[]> more(new char[n]);  // uninitialised: it is written before it is read
        if (size_) std::memcpy(more.get(), data_.get(), size_);
        data_ = std::move(more);
        capacity_ = n;
    }

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace pellumbrax::json
